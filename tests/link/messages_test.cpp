// Link message layouts, half-precision rows and the model fingerprint.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "cpu/f16.h"
#include "link/crypto.h"
#include "link/messages.h"
#include "support/quantize.h"

namespace orvo::test {
namespace {

TEST(LinkMessages, SetupAndForwardHeaderLayouts) {
    LinkSetup s;
    for (size_t i = 0; i < 32; ++i) s.fingerprint[i] = static_cast<uint8_t>(i);
    s.context = 4096;
    s.first_layer = 16;
    s.end_layer = 32;
    s.layer_count = 32;
    s.width = 0x01020304;
    s.f16 = 1;
    const auto b = encode_link_setup(s);
    ASSERT_EQ(b.size(), 57u);
    EXPECT_EQ(get_u32(b.data()), 1u);
    EXPECT_EQ(b[4], 0);
    EXPECT_EQ(b[35], 31);
    EXPECT_EQ(get_u32(b.data() + 36), 4096u);
    EXPECT_EQ(get_u32(b.data() + 40), 16u);
    EXPECT_EQ(get_u32(b.data() + 44), 32u);
    EXPECT_EQ(get_u32(b.data() + 48), 32u);
    EXPECT_EQ(b[52], 4);  // little-endian
    EXPECT_EQ(b[56], 1);
    auto d = decode_link_setup(b);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->fingerprint, s.fingerprint);
    EXPECT_EQ(d->width, s.width);
    std::vector<uint8_t> longer(b.begin(), b.end());
    longer.push_back(0);
    EXPECT_FALSE(decode_link_setup(longer).has_value());
    EXPECT_FALSE(decode_link_setup(std::span(b).first(56)).has_value());

    const auto h = encode_forward_header({5, 70000, 1, 6});
    ASSERT_EQ(h.size(), 10u);
    const LinkForwardHeader back = decode_forward_header(h.data());
    EXPECT_EQ(back.n, 5u);
    EXPECT_EQ(back.start, 70000u);
    EXPECT_EQ(back.mode, 1);
    EXPECT_EQ(back.flags, 6);
}

TEST(LinkMessages, HalfPrecisionRoundsToNearestEven) {
    // Every half that is a number reads back to itself.
    for (uint32_t h = 0; h < 65536; ++h) {
        if ((h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0) continue;
        ASSERT_EQ(f32_to_f16_rne(f16_to_f32(static_cast<uint16_t>(h))), h) << h;
    }
    // Halfway between neighbours goes to the even one, just above goes up; the same for
    // subnormals; 65520 and above overflow.
    struct Case {
        float v;
        uint16_t h;
    } cases[] = {
        {1.0f + 0x1p-11f, 0x3C00}, {1.0f + 3 * 0x1p-11f, 0x3C02}, {1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},
        {0x1p-25f, 0x0000},        {3 * 0x1p-25f, 0x0002},        {0x1p-25f + 0x1p-30f, 0x0001},
        {65504.0f, 0x7BFF},        {65519.99f, 0x7BFF},           {65520.0f, 0x7C00},
        {-65520.0f, 0xFC00},       {1e-10f, 0x0000},              {-0.0f, 0x8000},
        {INFINITY, 0x7C00},        {0x1p-14f - 0x1p-26f, 0x0400},
    };
    for (const Case& c : cases) EXPECT_EQ(f32_to_f16_rne(c.v), c.h) << c.v;
    EXPECT_TRUE(std::isnan(f16_to_f32(f32_to_f16_rne(NAN))));
    // Agrees with the test support's independent converter over a sweep of f32 patterns.
    for (uint64_t bits = 0; bits < (1ull << 32); bits += 65537) {
        const float v = std::bit_cast<float>(static_cast<uint32_t>(bits));
        if (std::isnan(v)) continue;
        ASSERT_EQ(f32_to_f16_rne(v), f32_to_f16(v)) << v;
    }
    // Rows on the wire.
    const float rows[3] = {1.5f, -2.0f, 0.1f};
    uint8_t wire[6];
    rows_to_wire(rows, 3, true, wire);
    float back[3];
    rows_from_wire(wire, 3, true, back);
    EXPECT_EQ(back[0], 1.5f);
    EXPECT_EQ(back[1], -2.0f);
    EXPECT_EQ(back[2], f16_to_f32(f32_to_f16(0.1f)));
    // No rows: an empty buffer may have no storage at all (the sanitizers check nothing reads
    // or writes through it).
    for (bool f16 : {false, true}) {
        rows_to_wire(nullptr, 0, f16, nullptr);
        rows_from_wire(nullptr, 0, f16, nullptr);
    }
}

// The fingerprint written out from its definition: label, size, the bytes before the data,
// then the sixteen windows.
Key32 expected_fingerprint(const std::vector<uint8_t>& file, uint64_t D) {
    std::vector<uint8_t> in;
    const std::string label = "orvo-link model v1";
    in.insert(in.end(), label.begin(), label.end());
    for (int i = 0; i < 8; ++i) in.push_back(static_cast<uint8_t>(uint64_t(file.size()) >> (8 * i)));
    in.insert(in.end(), file.begin(), file.begin() + std::min<uint64_t>(D, file.size()));
    if (file.size() > D) {
        const uint64_t R = file.size() - D;
        for (uint64_t i = 0; i < 16; ++i) {
            const uint64_t start = R <= 65536 ? D : D + i * ((R - 65536) / 15);
            const uint64_t len = R <= 65536 ? R : 65536;
            in.insert(in.end(), file.begin() + start, file.begin() + start + len);
        }
    }
    return blake2s256(in);
}

TEST(LinkMessages, FingerprintSamplesTheFile) {
    auto file_of = [](uint64_t size) {
        std::vector<uint8_t> f(size);
        for (uint64_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
        return f;
    };
    struct Case {
        uint64_t size, data_offset;
    } cases[] = {
        {1000, 1000},                 // no tensor data: label, size and the whole file
        {1000, 2000},                 // a data offset past the end
        {100 + 10, 100},              // a small data section hashed 16 times
        {100 + 65536, 100},           // every window covers the whole data section
        {100 + 65551, 100},           // stride 1: windows at D .. D + 15
        {100 + 1000000, 100},         // spread windows
    };
    for (const Case& c : cases) {
        const auto f = file_of(c.size);
        EXPECT_EQ(link_model_id_of(f, c.data_offset), expected_fingerprint(f, c.data_offset)) << c.size;
    }
    // A byte outside every window does not count; a header byte or the size does.
    const uint64_t D = 100, R = 2000000, stride = (R - 65536) / 15;
    const auto f = file_of(D + R);
    const Key32 base = link_model_id_of(f, D);
    auto changed = f;
    changed[D + 65536 + 10] ^= 1;  // between window 0 and window 1
    ASSERT_LT(65536u + 10, stride);
    EXPECT_EQ(link_model_id_of(changed, D), base);
    changed = f;
    changed[D + stride + 5] ^= 1;  // inside window 1
    EXPECT_NE(link_model_id_of(changed, D), base);
    changed = f;
    changed[7] ^= 1;
    EXPECT_NE(link_model_id_of(changed, D), base);
    changed = f;
    changed.push_back(0);
    EXPECT_NE(link_model_id_of(changed, D), base);
}

}  // namespace
}  // namespace orvo::test

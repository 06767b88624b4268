// The test tooling itself: block quantizers against their reference dequantizer, half-float
// conversions, and the determinism of the random helpers.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "support/quantize.h"
#include "support/random.h"

namespace orvo::test {
namespace {

TEST(HalfFloats, KnownValues) {
    struct Row { float f; uint16_t h; bool exact; };  // exact: the half reads back as f
    const Row rows[] = {
        {0.0f, 0x0000, true}, {-0.0f, 0x8000, true}, {1.0f, 0x3C00, true}, {-2.0f, 0xC000, true},
        {0.5f, 0x3800, true},
        {65504.0f, 0x7BFF, true},         // largest half
        {65520.0f, 0x7C00, false},        // rounds up to infinity
        {5.9604645e-8f, 0x0001, true},    // smallest subnormal
        {6.1035156e-5f, 0x0400, true},    // smallest normal
        {1.0009765625f, 0x3C01, true},
        {1.00048828125f, 0x3C00, false},  // halfway: ties to even (down)
        {1.00146484375f, 0x3C02, false},  // halfway: ties to even (up)
        {INFINITY, 0x7C00, true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(f32_to_f16(r.f), r.h) << r.f;
        if (r.exact) {
            EXPECT_EQ(f16_to_f32(r.h), r.f) << r.h;
        }
    }
    EXPECT_TRUE(std::isnan(f16_to_f32(f32_to_f16(NAN))));
    EXPECT_EQ(f32_to_bf16(1.0f), 0x3F80);
    EXPECT_EQ(f32_to_bf16(1.00390625f), 0x3F80);  // halfway: ties to even
    EXPECT_EQ(f32_to_bf16(1.01171875f), 0x3F82);  // halfway: ties to even (up)
    EXPECT_EQ(bf16_to_f32(0xC040), -3.0f);
    EXPECT_TRUE(std::isnan(bf16_to_f32(f32_to_bf16(NAN))));
}

// Every type: sizes follow the block table, and the reference dequantizer gets the values
// back within the step the type can resolve.
TEST(Quantizers, RoundTripWithinStep) {
    struct Row { GgufTensorType type; float rel_err; };
    const Row rows[] = {
        {GgufTensorType::F32, 0.0f},     {GgufTensorType::F16, 1e-3f},   {GgufTensorType::BF16, 8e-3f},
        {GgufTensorType::Q8_0, 0.01f},   {GgufTensorType::Q5_0, 0.07f},  {GgufTensorType::Q5_1, 0.04f},
        {GgufTensorType::Q4_0, 0.14f},   {GgufTensorType::Q4_1, 0.08f},  {GgufTensorType::Q6_K, 0.04f},
        {GgufTensorType::Q5_K, 0.07f},   {GgufTensorType::Q4_K, 0.14f},
    };
    const size_t n = 1024;
    std::vector<float> x = random_floats(42, n, 2.0f);
    for (const auto& r : rows) {
        std::string q = quantize(r.type, x);
        ASSERT_EQ(q.size(), quantized_size(r.type, n)) << tensor_type_name(static_cast<uint32_t>(r.type));
        std::vector<float> y = dequantize(r.type, q, n);
        float worst = 0;
        for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(y[i] - x[i]));
        EXPECT_LE(worst, r.rel_err * 2.0f + 1e-6f) << tensor_type_name(static_cast<uint32_t>(r.type));
        EXPECT_EQ(quantize(r.type, x), q) << "deterministic";
    }
}

TEST(Quantizers, ZerosStayZero) {
    std::vector<float> z(256, 0.0f);
    for (auto t : {GgufTensorType::Q4_0, GgufTensorType::Q4_1, GgufTensorType::Q5_0, GgufTensorType::Q5_1,
                   GgufTensorType::Q8_0, GgufTensorType::Q4_K, GgufTensorType::Q5_K, GgufTensorType::Q6_K}) {
        for (float v : dequantize(t, quantize(t, z), 256)) EXPECT_EQ(v, 0.0f) << tensor_type_name(static_cast<uint32_t>(t));
    }
}

// Hand-checked bytes of the simple layouts pin the block layout itself, not just the round trip.
TEST(Quantizers, KnownBlockBytes) {
    std::vector<float> x(32);
    for (int j = 0; j < 32; ++j) x[j] = static_cast<float>(j - 16);  // -16 .. 15
    std::string q8 = quantize(GgufTensorType::Q8_0, x);
    uint16_t d;
    std::memcpy(&d, q8.data(), 2);
    EXPECT_EQ(d, f32_to_f16(16.0f / 127.0f));
    EXPECT_EQ(static_cast<int8_t>(q8[2]), -127);        // first value -16
    EXPECT_EQ(static_cast<int8_t>(q8[2 + 16]), 0);      // value 0

    std::string q4 = quantize(GgufTensorType::Q4_0, x);  // max |x| is -16: d = 2
    std::memcpy(&d, q4.data(), 2);
    EXPECT_EQ(f16_to_f32(d), 2.0f);
    // x[0] = -16 -> q 0 (low nibble of byte 0); x[16] = 0 -> q 8 (its high nibble).
    EXPECT_EQ(static_cast<uint8_t>(q4[2]), 0x80);

    std::string q5 = quantize(GgufTensorType::Q5_0, x);  // d = 1: q = x + 16
    std::memcpy(&d, q5.data(), 2);
    EXPECT_EQ(f16_to_f32(d), 1.0f);
    uint32_t qh;
    std::memcpy(&qh, q5.data() + 2, 4);
    EXPECT_EQ(qh, 0xFFFF0000u);  // q >= 16 exactly for the upper half
    EXPECT_EQ(static_cast<uint8_t>(q5[6]), 0x00);  // q[0] = 0, q[16] = 16 -> nibbles 0, 0
}

TEST(Quantizers, K6LayoutPlacesSubBlocks) {
    // One sub-block of 16 carries a distinct constant; every other value is 0.
    for (int s = 0; s < 16; ++s) {
        std::vector<float> x(256, 0.0f);
        for (int j = 0; j < 16; ++j) x[16 * s + j] = 1.0f;
        std::vector<float> y = dequantize(GgufTensorType::Q6_K, quantize(GgufTensorType::Q6_K, x), 256);
        for (int i = 0; i < 256; ++i) ASSERT_NEAR(y[i], x[i], 0.05f) << "sub-block " << s << " index " << i;
    }
}

TEST(Random, SeededAndDeterministic) {
    Rng a(7), b(7), c(8);
    for (int i = 0; i < 100; ++i) {
        uint64_t x = a.next_u64();
        EXPECT_EQ(x, b.next_u64());
        EXPECT_NE(x, c.next_u64());
    }
    Rng r(1);
    for (int i = 0; i < 1000; ++i) {
        float u = r.unit();
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
        ASSERT_LT(r.below(10), 10u);
    }
    EXPECT_EQ(random_floats(3, 16), random_floats(3, 16));
}

}  // namespace
}  // namespace orvo::test

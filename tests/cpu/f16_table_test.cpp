#include <gtest/gtest.h>

#include <bit>

#include "cpu/block_unpack.h"
#include "cpu/f16.h"

namespace orvo {
namespace {

// The compile-time table the kernels gather block scales from must hold the same bits as the
// run-time conversions (vector and scalar) for every pattern, NaN payloads and subnormals too.
TEST(F16Table, EveryPatternMatchesTheConversions) {
    for (uint32_t h = 0; h < 65536; h += 4) {
        alignas(16) float v[4];
        const uint64_t four = uint64_t(h) | uint64_t(h + 1) << 16 | uint64_t(h + 2) << 32 | uint64_t(h + 3) << 48;
        _mm_store_ps(v, kern::f16x4_to_f32(_mm_cvtsi64_si128(int64_t(four))));
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t got = std::bit_cast<uint32_t>(kern::kF16Table[h + i]);
            ASSERT_EQ(got, std::bit_cast<uint32_t>(v[i])) << std::hex << h + i;
            ASSERT_EQ(got, std::bit_cast<uint32_t>(f16_to_f32(uint16_t(h + i)))) << std::hex << h + i;
        }
    }
    const uint8_t blocks[4][2] = {{0x00, 0x3C}, {0x01, 0x00}, {0x00, 0xFC}, {0x01, 0x7C}};  // 1, 2^-24, -inf, sNaN
    const uint8_t* const b[4] = {blocks[0], blocks[1], blocks[2], blocks[3]};
    alignas(16) float g[4];
    _mm_store_ps(g, kern::gather_f16x4(b, 0));
    EXPECT_EQ(g[0], 1.0f);
    EXPECT_EQ(g[1], 0x1p-24f);
    EXPECT_EQ(std::bit_cast<uint32_t>(g[2]), 0xFF800000u);
    EXPECT_EQ(std::bit_cast<uint32_t>(g[3]), 0x7F802000u);
}

}  // namespace
}  // namespace orvo

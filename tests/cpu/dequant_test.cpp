/*
 * Checks the CPU dequantizer, the f32 dot product and the dequantizing matmul against reference
 * computations that must match bit for bit. ref_value rebuilds one element of a quantized block in
 * f32 from its raw integer and half-precision scale fields, and the row tests compare against it
 * over a whole row and from an offset. ref_dot fixes one summation order that dot_f32 must
 * reproduce exactly. The matmul test builds each reference by running dequantize_row and then
 * ref_dot, in 256-column pieces for non-f32 types.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "cpu/dequant.h"
#include "kernel_ref.h"

namespace orvo {
namespace {

using T = GgufTensorType;

// Value i of a block, evaluated in f32 in the order the formats define.
float ref_value(T t, const uint8_t* b, int i) {
    // raw_value gives the stored integer of element i. The switch then applies that format's
    // offset, scale and min, keeping the f32 operation order so that rounding matches the kernel.
    const int v = ref::raw_value(t, b, i);
    switch (t) {
        // Q4_0 centres 4-bit values by subtracting 8. For example, raw 3 with a block scale of 0.5
        // gives (3 - 8) * 0.5 = -2.5.
        case T::Q4_0: return float(v - 8) * ref::half_at(b);
        // The _1 formats add a second half at byte 2 as an offset instead of centring the raw
        // value.
        case T::Q4_1: return float(v) * ref::half_at(b) + ref::half_at(b + 2);
        case T::Q5_0: return float(v - 16) * ref::half_at(b);
        case T::Q5_1: return float(v) * ref::half_at(b) + ref::half_at(b + 2);
        case T::Q8_0: return float(v) * ref::half_at(b);
        case T::Q4_K:
        case T::Q5_K: {
            int sc, m;
            // K formats take a scale and a min per 32-value sub-block from the packed bytes after
            // the two halves. sc times d is formed first, so the product rounds the same way as in
            // the kernel.
            ref::kscale(b + 4, i / 32, sc, m);
            return float(v) * (float(sc) * ref::half_at(b)) - float(m) * ref::half_at(b + 2);
        }
        case T::Q6_K: {
            // Q6_K keeps one signed scale byte per 16 values starting at byte 192, and its block
            // half at byte 208.
            const int8_t sc = int8_t(b[192 + i / 16]);
            return float(v - 32) * (float(sc) * ref::half_at(b + 208));
        }
        // Any type not listed yields 0, so only the types looped over below are meaningful here.
        default: return 0.0f;
    }
}

TEST(DequantizeRow, AllBlockTypesBitExact) {
    ref::Gen g(21);
    for (T t : {T::Q4_0, T::Q4_1, T::Q5_0, T::Q5_1, T::Q8_0, T::Q4_K, T::Q5_K, T::Q6_K}) {
        // Three blocks per row, so a range can start at block 1 and still cover two blocks.
        const uint64_t bv = ref::block_values(t), K = bv * 3;
        uint64_t rb;
        auto data = g.matrix(t, 1, K, rb);
        // whole row, and from block 1 on (e.g. Q4_K start 256, count 512)
        for (auto [start, count] : {std::pair<uint64_t, uint64_t>{0, K}, {bv, 2 * bv}, {bv, 0}}) {
            // The extra slot, preset to -7, catches a write past count. The count-0 case must
            // leave even out[0] alone.
            std::vector<float> out(count + 1, -7.0f);
            dequantize_row(uint32_t(t), data.data(), start, out.data(), count);
            for (uint64_t i = 0; i < count; ++i) {
                const uint64_t v = start + i;
                // Element v lives in block v / bv at position v % bv.
                const float want = ref_value(t, data.data() + (v / bv) * ref::block_bytes(t), int(v % bv));
                // same_bits demands identical bit patterns, which is stricter than ==: it tells -0
                // from +0 and compares NaN payloads.
                ASSERT_TRUE(ref::same_bits(out[i], want))
                    << tensor_type_name(uint32_t(t)) << " value " << v << " got " << out[i] << " want " << want;
            }
            EXPECT_EQ(out[count], -7.0f);
        }
    }
}

TEST(DequantizeRow, FloatTypes) {
    // every f16 bit pattern converts exactly (normals, subnormals, zeros, infinities, NaNs)
    std::vector<uint8_t> f16(2 * 65536);
    // Each pattern is stored little-endian, so element h holds bit pattern h.
    for (uint32_t h = 0; h < 65536; ++h) f16[2 * h] = uint8_t(h), f16[2 * h + 1] = uint8_t(h >> 8);
    std::vector<float> out(65536);
    dequantize_row(1, f16.data(), 0, out.data(), 65536);
    for (uint32_t h = 0; h < 65536; ++h) ASSERT_TRUE(ref::same_bits(out[h], ref::half(uint16_t(h)))) << h;
    // odd start and count
    dequantize_row(1, f16.data(), 0x3C00, out.data(), 7);
    EXPECT_EQ(out[0], 1.0f);

    const uint8_t bf[4] = {0x80, 0x3F, 0x00, 0xC0};  // 1.0, -2.0
    float two[2];
    dequantize_row(30, bf, 0, two, 2);
    EXPECT_EQ(two[0], 1.0f);
    EXPECT_EQ(two[1], -2.0f);

    const float f32[3] = {1.5f, -0.0f, 3.0f};
    float got[2];
    // Start 1 skips 1.5f, so the sign of -0.0f must survive the copy.
    dequantize_row(0, reinterpret_cast<const uint8_t*>(f32), 1, got, 2);
    EXPECT_TRUE(ref::same_bits(got[0], -0.0f));
    EXPECT_EQ(got[1], 3.0f);
}

TEST(DequantizeRow, TypesWithoutDecoderGiveZeros) {
    const uint8_t bytes[512] = {1, 2, 3};
    // Each code lacks a decoder, and the 5.0f fill shows that every output is still overwritten
    // with zero.
    for (uint32_t type : {10u, 24u, 4u, 99u}) {
        float out[32];
        std::fill(out, out + 32, 5.0f);
        dequantize_row(type, bytes, 0, out, 32);
        for (float v : out) EXPECT_EQ(v, 0.0f);
    }
}

float ref_dot(const float* a, const float* b, uint64_t n) {
    // Below one 32-wide block the sum runs plainly from left to right.
    if (n < 32) {
        float s = 0.0f;
        for (uint64_t i = 0; i < n; ++i) s = s + a[i] * b[i];
        return s;
    }
    // There are 32 lane accumulators over the full blocks; the upper 16 are folded onto the lower,
    // those are summed in order, then the tail is added. For example, n = 44 gives one block and
    // 12 tail elements.
    float S[32] = {};
    for (uint64_t k = 0; k < n / 32; ++k)
        for (int l = 0; l < 32; ++l) S[l] = S[l] + a[32 * k + l] * b[32 * k + l];
    float F[16];
    for (int l = 0; l < 16; ++l) F[l] = S[l] + S[l + 16];
    float s = F[0];
    for (int l = 1; l < 16; ++l) s = s + F[l];
    for (uint64_t i = 32 * (n / 32); i < n; ++i) s = s + a[i] * b[i];
    return s;
}

TEST(DotF32, FixedOrder) {
    ref::Gen g(2);
    // The sizes cover empty input, a lone tail, and the 31/32/33 block boundary.
    for (uint64_t n : {0, 1, 31, 32, 33, 44, 95, 256, 300}) {
        std::vector<float> a(n), b(n);
        // Scaling a by 1e3 makes rounding depend on the summation order, so any reordering shows
        // up.
        for (uint64_t i = 0; i < n; ++i) a[i] = g.normal() * 1e3f, b[i] = g.normal();
        ASSERT_TRUE(ref::same_bits(dot_f32(a.data(), b.data(), n), ref_dot(a.data(), b.data(), n))) << n;
    }
}

TEST(MatmulDequantRows, F16AtK300AndOtherTypes) {
    ref::Gen g(31);
    struct Case { T t; uint64_t K; };
    for (Case c : {Case{T::F16, 300}, Case{T::BF16, 300}, Case{T::F32, 300}, Case{T::Q4_1, 96},
                   Case{T::Q5_1, 320}, Case{T::Q4_K, 512}, Case{T::Q6_K, 256}}) {
        const uint64_t M = 5, N = 3;
        uint64_t rb;
        std::vector<uint8_t> data;
        if (c.t == T::F32 || c.t == T::F16 || c.t == T::BF16) {
            rb = c.K * ref::block_bytes(c.t);
            data.resize(M * rb);
            for (uint64_t i = 0; i < M * c.K; ++i) {
                const float v = g.normal();
                if (c.t == T::F32) std::memcpy(&data[4 * i], &v, 4);
                else {
                    // a finite half / the top half of an f32
                    const uint16_t h = c.t == T::F16 ? uint16_t(g.rng() % 0x7C00) | uint16_t(g.rng() & 0x8000)
                                                     : uint16_t(std::bit_cast<uint32_t>(v) >> 16);
                    data[2 * i] = uint8_t(h), data[2 * i + 1] = uint8_t(h >> 8);
                }
            }
        } else {
            data = g.matrix(c.t, M, c.K, rb);
        }
        WeightMatrix W = ref::make_matrix(c.t, M, c.K, data, rb);
        std::vector<float> x(N * c.K);
        for (float& v : x) v = g.normal();
        std::vector<float> out(N * M, -1.0f);
        // Only rows [1, 4) are computed, and the other rows must keep -1.
        matmul_dequant_rows(W, x.data(), out.data(), N, 1, 4);
        for (uint64_t col = 0; col < N; ++col)
            for (uint64_t r = 0; r < M; ++r) {
                if (r < 1 || r >= 4) {
                    EXPECT_EQ(out[col * M + r], -1.0f);
                    continue;
                }
                std::vector<float> row(c.K);
                dequantize_row(uint32_t(c.t), data.data() + r * rb, 0, row.data(), c.K);
                float want;
                if (c.t == T::F32) {
                    want = ref_dot(row.data(), &x[col * c.K], c.K);
                } else {
                    want = 0.0f;
                    // Non-f32 types sum per 256-column piece. For example, K = 300 gives ref_dot
                    // over 256 plus ref_dot over 44, added in that order.
                    for (uint64_t p = 0; p < c.K; p += 256)
                        want = want + ref_dot(&row[p], &x[col * c.K + p], std::min<uint64_t>(256, c.K - p));
                }
                ASSERT_TRUE(ref::same_bits(out[col * M + r], want)) << tensor_type_name(uint32_t(c.t));
            }
    }
}

TEST(MatmulDequantRows, EmptyShapes) {
    const float w[4] = {1, 2, 3, 4};
    WeightMatrix W;
    W.rows = 2, W.cols = 2, W.data = reinterpret_cast<const uint8_t*>(w), W.row_bytes = 8, W.type = T::F32;
    float out[4] = {9, 9, 9, 9};
    const float x[2] = {1, 1};
    // With zero columns nothing is written.
    matmul_dequant_rows(W, x, out, 0, 0, 2);
    for (float v : out) EXPECT_EQ(v, 9.0f);
    W.type = T::F16, W.cols = 0, W.row_bytes = 0;
    // With cols = 0, each of the 2 x 2 outputs (laid out col * M + r) becomes an empty sum of
    // zero.
    matmul_dequant_rows(W, x, out, 2, 0, 2);
    for (float v : out) EXPECT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace orvo

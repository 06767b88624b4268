/*
 * Tests the int8 activation quantizer. quantize_block32 turns 32 floats into quants, a scale d and
 * a quant sum. quantize_activations fills a QuantActivations record with per-column block quants,
 * scales and sums, plus derived layouts: a widened copy for few columns, a quad layout from
 * kQuadColumns columns on, and optional column pairs. Expected values come from the ref helpers
 * and are mostly compared bit for bit through same_bits. Several tests reuse one record across
 * column counts, so each call must rewrite whichever layout it switches to, and the pooled
 * quantizer must fill the same record as the serial one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "common/io.h"
#include "cpu/quantize.h"
#include "kernel_ref.h"

namespace orvo {
namespace {

// Builds a record with the default pair layout and fails the current test if construction fails; D
// is the width and R the column count the record is later filled with.
QuantActivations make(uint64_t D, uint64_t R) {
    auto qa = quant_activations_init(D, R);
    EXPECT_TRUE(qa.has_value());
    return std::move(*qa);
}

TEST(QuantizeBlock, TableOfBlocks) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, float>> values;  // index -> value, others 0
        std::vector<std::pair<int, int>> expect;    // index -> quant (others 0)
        int sum;
    };
    // Each case sets a few of the 32 inputs; d is amax / 127, and quants round half away from
    // zero. In "ties both signs" d = 1, so 2.5 -> 3, -2.5 -> -3 and -1.5 -> -2, and the sum is 127
    // + 3 - 3 + 0 - 2 = 125.
    const Case cases[] = {
        // amax 1 -> d = 1/127, inv = 127 exactly; 0.5 * 127 = 63.5 rounds away to 64
        {"half rounds away from zero", {{0, 0.5f}, {31, -1.0f}}, {{0, 64}, {31, -127}}, -63},
        // amax 127 -> d = 1, inv = 1: ties go away from zero on both sides
        {"ties both signs", {{0, 127.0f}, {1, 2.5f}, {2, -2.5f}, {3, 0.49999997f}, {4, -1.5f}},
         {{0, 127}, {1, 3}, {2, -3}, {3, 0}, {4, -2}}, 125},
        // a denormal maximum makes 1/d infinite: non-zero values saturate, zeros stay 0
        {"saturation", {{0, 1e-39f}, {5, -1e-39f}}, {{0, 127}, {5, -128}}, -1},
        {"all zero", {}, {}, 0},
        // NaN inputs never win the maximum
        {"nan ignored in amax", {{0, std::numeric_limits<float>::quiet_NaN()}, {1, -127.0f}, {2, 2.5f}},
         {{1, -127}, {2, 3}}, -124},
        // NaNs in every vector of the block and in lanes that meet in the maximum's reduction
        {"nans across the block",
         {{0, std::numeric_limits<float>::quiet_NaN()}, {4, std::numeric_limits<float>::quiet_NaN()},
          {9, -std::numeric_limits<float>::quiet_NaN()}, {13, std::numeric_limits<float>::quiet_NaN()},
          {17, std::numeric_limits<float>::quiet_NaN()}, {22, std::numeric_limits<float>::quiet_NaN()},
          {26, std::numeric_limits<float>::quiet_NaN()}, {30, std::numeric_limits<float>::quiet_NaN()},
          {7, -2.0f}, {20, 1.0f}},
         {{7, -127}, {20, 64}}, -63},
    };
    for (const auto& c : cases) {
        float x[32] = {};
        for (auto [i, v] : c.values) x[i] = v;
        int8_t q[32];
        float d;
        int32_t sum;
        quantize_block32(x, q, &d, &sum);
        int8_t want[32] = {};
        for (auto [i, v] : c.expect) want[i] = int8_t(v);
        for (int i = 0; i < 32; ++i) {
            // Quants at NaN inputs are not checked; only the finite positions must match.
            if (!std::isnan(x[i])) {
                EXPECT_EQ(q[i], want[i]) << c.what << " index " << i;
            }
        }
        // When x[0] is NaN its quant is taken back out of the sum before comparing; in "nan
        // ignored in amax" d = 1 and the finite quants give -127 + 3 = -124.
        EXPECT_EQ(sum - (std::isnan(x[0]) ? q[0] : 0), c.sum) << c.what;
    }
    // Repeats the first case to check the scale itself: d must equal the float quotient 1/127 bit
    // for bit.
    float x[32] = {};
    x[0] = 0.5f, x[31] = -1.0f;
    int8_t q[32];
    float d;
    int32_t s;
    quantize_block32(x, q, &d, &s);
    EXPECT_EQ(d, 1.0f / 127.0f);
    EXPECT_TRUE(ref::same_bits(d, 0.0078740157f));
}

TEST(QuantizeBlock, AllNanBlockHasNanScale) {
    float x[32];
    for (float& v : x) v = std::numeric_limits<float>::quiet_NaN();
    int8_t q[32];
    float d;
    int32_t s;
    quantize_block32(x, q, &d, &s);
    // With no finite value to take the maximum from, the scale itself is NaN.
    EXPECT_TRUE(std::isnan(d));
}

TEST(QuantizeBlock, MatchesReferenceOnRandomBlocks) {
    ref::Gen g(11);
    for (int iter = 0; iter < 2000; ++iter) {
        float x[32];
        // Scales span 2^-100 to 2^99, so blocks reach very small and very large magnitudes; every
        // seventh block also gets one zero.
        const float scale = std::ldexp(1.0f, int(g.rng() % 200) - 100);
        for (float& v : x) v = g.normal() * scale;
        if (iter % 7 == 0) x[g.rng() % 32] = 0.0f;
        int8_t q[32], rq[32];
        float d, rd;
        int32_t s, rs;
        quantize_block32(x, q, &d, &s);
        ref::quantize_block(x, rq, rd, rs);
        // Scale, sum and every quant must match the reference quantizer exactly.
        ASSERT_TRUE(ref::same_bits(d, rd));
        ASSERT_EQ(s, rs);
        for (int i = 0; i < 32; ++i) ASSERT_EQ(q[i], rq[i]) << iter << " " << i;
    }
}

TEST(QuantizeActivations, LayoutsForSeveralColumnCounts) {
    ref::Gen g(5);
    const uint64_t K = 96, nb = 3;
    // The record is sized for width 128 and five columns but filled at width 96; width and blocks
    // report the last call, here 96 and 3.
    auto qa = make(128, 5);
    for (uint64_t n : {1, 2, 3, 5}) {
        const auto x = g.acts(n, K);
        quantize_activations(qa, x.data(), n, K);
        EXPECT_EQ(qa.width, K);
        EXPECT_EQ(qa.blocks, nb);
        const auto r = ref::quantize(x, n, K);
        for (uint64_t i = 0; i < n * K; ++i) ASSERT_EQ(qa.quants[i], r.q[i]);
        for (uint64_t i = 0; i < n * nb; ++i) {
            ASSERT_TRUE(ref::same_bits(qa.scales[i], r.d[i]));
            ASSERT_EQ(qa.sums[i], r.s[i]);
        }
        // widened copy: per block, even positions 0..14, odd 1..15, even 16..30, odd 17..31
        for (uint64_t c = 0; c < n; ++c)
            for (uint64_t k = 0; k < nb; ++k)
                for (int v = 0; v < 4; ++v)
                    for (int l = 0; l < 8; ++l) {
                        // Each block's widened copy is four vectors of eight lanes holding
                        // alternating positions; for v = 3 and l = 7 the position is 16 + 14 + 1 =
                        // 31.
                        const int pos = 16 * (v / 2) + 2 * l + (v % 2);
                        ASSERT_EQ(qa.wide[4 * (c * nb + k) + v].lane[l], r.q[c * K + 32 * k + pos]);
                    }
        // Columns go in pairs (2p, 2p+1); for odd n the last pair has no second column and its
        // slots hold zeros, so n = 5 gives three pairs.
        for (uint64_t p = 0; p < (n + 1) / 2; ++p) {
            const uint64_t a = 2 * p, b = 2 * p + 1;
            for (uint64_t k = 0; k < nb; ++k) {
                const float da = r.d[a * nb + k], db = b < n ? r.d[b * nb + k] : 0.0f;
                const float sa = da * float(r.s[a * nb + k]), sb = b < n ? db * float(r.s[b * nb + k]) : 0.0f;
                const float* e = &qa.pair_scales[4 * (p * nb + k)];
                const float* f = &qa.pair_scaled_sums[4 * (p * nb + k)];
                // Per pair and block, scales are stored as {da, db, da, db} and scaled sums (d
                // times the quant sum) in the same order.
                const float we[4] = {da, db, da, db}, wf[4] = {sa, sb, sa, sb};
                for (int i = 0; i < 4; ++i) {
                    ASSERT_TRUE(ref::same_bits(e[i], we[i]));
                    ASSERT_TRUE(ref::same_bits(f[i], wf[i]));
                }
            }
            for (uint64_t u = 0; u < K / 8; ++u)
                for (int i = 0; i < 8; ++i) {
                    // Pair quants alternate eight values of column a with eight of column b, and
                    // each pair takes 2K entries.
                    ASSERT_EQ(qa.pair_quants[p * 2 * K + 16 * u + i], r.q[a * K + 8 * u + i]);
                    ASSERT_EQ(qa.pair_quants[p * 2 * K + 16 * u + 8 + i], b < n ? r.q[b * K + 8 * u + i] : 0)
                        << "n=" << n << " p=" << p << " u=" << u;
                }
        }
    }
}

// From kQuadColumns columns on the widened copy gives way to the quad layout; a narrower
// quantization into the same record goes back to the widened copy.
TEST(QuantizeActivations, QuadLayoutFromEightColumns) {
    ref::Gen g(6);
    const uint64_t K = 96, nb = 3;
    // The record holds up to 13 columns and is refilled at 8, 9, 13 and then 3 columns, so the
    // last pass must leave the quad layout behind.
    auto qa = make(K, 13);
    for (uint64_t n : {8, 9, 13, 3}) {
        const auto x = g.acts(n, K);
        quantize_activations(qa, x.data(), n, K);
        const auto r = ref::quantize(x, n, K);
        for (uint64_t i = 0; i < n * nb; ++i) ASSERT_TRUE(ref::same_bits(qa.scales[i], r.d[i]));
        if (n < kQuadColumns) {
            // Below kQuadColumns no quads are built; lane 1 of a block's first widened vector
            // holds position 2.
            EXPECT_EQ(qa.quads, 0u);
            for (uint64_t c = 0; c < n; ++c)
                for (uint64_t k = 0; k < nb; ++k)
                    ASSERT_EQ(qa.wide[4 * (c * nb + k)].lane[1], r.q[c * K + 32 * k + 2]);
            continue;
        }
        // Columns are grouped by four, rounded up: n = 9 gives three quads, and columns 9 to 11
        // are zero padding.
        const uint64_t nq = (n + 3) / 4;
        ASSERT_EQ(qa.quads, nq);
        for (uint64_t k = 0; k < nb; ++k)
            for (uint64_t g4 = 0; g4 < nq; ++g4)
                for (uint64_t l = 0; l < 4; ++l) {
                    // Quad entries are ordered block first, then quad: e = k * nq + g4.
                    const uint64_t c = 4 * g4 + l, e = k * nq + g4;
                    const bool real = c < n;
                    // vector p: positions 2p, 2p+1 of column 4g+l in lanes 2l, 2l+1 (zeros past n)
                    for (int p = 0; p < 16; ++p) {
                        ASSERT_EQ(qa.quad[16 * e + p].lane[2 * l], real ? r.q[c * K + 32 * k + 2 * p] : 0)
                            << "n=" << n << " k=" << k << " c=" << c << " p=" << p;
                        ASSERT_EQ(qa.quad[16 * e + p].lane[2 * l + 1], real ? r.q[c * K + 32 * k + 2 * p + 1] : 0);
                    }
                    // Each quad entry has four scales and four quant sums, with the sums stored as
                    // float; padding columns hold 0.
                    ASSERT_TRUE(ref::same_bits(qa.quad_scales[4 * e + l], real ? r.d[c * nb + k] : 0.0f));
                    ASSERT_TRUE(ref::same_bits(qa.quad_sums[4 * e + l], real ? float(r.s[c * nb + k]) : 0.0f));
                }
    }
}

// The pooled quantizer fills the record the serial one fills, whatever the thread count.
TEST(QuantizeActivations, PooledEqualsSerial) {
    IoContext io;
    ref::Gen g(12);
    const uint64_t K = 96;
    for (uint64_t threads : {1, 3, 8})
        for (bool pairs : {false, true}) {
            // Each thread count and pair setting gets a fresh pool and fresh records. Both records
            // are refilled at 3, 8, 13 and 37 columns, crossing between the widened and quad
            // layouts.
            auto pool = std::move(*worker_pool_init(io, threads));
            auto serial = std::move(*quant_activations_init(K, 37, pairs));
            auto pooled = std::move(*quant_activations_init(K, 37, pairs));
            for (uint64_t n : {3, 8, 13, 37}) {
                const auto x = g.acts(n, K);
                quantize_activations(serial, x.data(), n, K);
                quantize_activations(*pool, pooled, x.data(), n, K);
                ASSERT_EQ(pooled.quads, serial.quads);
                EXPECT_EQ(pooled.quants, serial.quants);
                EXPECT_EQ(pooled.sums, serial.sums);
                // 4 * n * K / 32 is the byte size of the n * K / 32 float scales in use.
                EXPECT_EQ(std::memcmp(pooled.scales.data(), serial.scales.data(), 4 * n * K / 32), 0);
                EXPECT_EQ(pooled.pair_quants, serial.pair_quants);
                const auto same = [](const auto& a, const auto& b) {
                    // Compares size and raw bytes, so vectors of different lengths never compare
                    // equal.
                    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
                };
                EXPECT_TRUE(same(pooled.quad, serial.quad) && same(pooled.quad_scales, serial.quad_scales) &&
                            same(pooled.quad_sums, serial.quad_sums) && same(pooled.wide, serial.wide) &&
                            same(pooled.pair_scales, serial.pair_scales))
                    << threads << " threads, n " << n;
            }
        }
}

TEST(QuantizeActivations, WithoutPairLayoutColumnLayoutsAreTheSame) {
    ref::Gen g(8);
    const uint64_t K = 96;
    auto with = make(K, 3);
    // With the pair layout off, its three vectors stay empty, while quants, scales, sums and the
    // widened copy must match the record that has pairs.
    auto without = std::move(*quant_activations_init(K, 3, false));
    EXPECT_FALSE(without.has_pairs);
    for (uint64_t n : {1, 3}) {
        const auto x = g.acts(n, K);
        quantize_activations(with, x.data(), n, K);
        quantize_activations(without, x.data(), n, K);
        EXPECT_TRUE(without.pair_quants.empty() && without.pair_scales.empty() && without.pair_scaled_sums.empty());
        const uint64_t blocks = n * K / 32;
        for (uint64_t i = 0; i < n * K; ++i) ASSERT_EQ(without.quants[i], with.quants[i]);
        for (uint64_t i = 0; i < blocks; ++i) {
            ASSERT_TRUE(ref::same_bits(without.scales[i], with.scales[i]));
            ASSERT_EQ(without.sums[i], with.sums[i]);
            for (int v = 0; v < 4; ++v)
                for (int l = 0; l < 8; ++l) ASSERT_EQ(without.wide[4 * i + v].lane[l], with.wide[4 * i + v].lane[l]);
        }
    }
}

TEST(QuantizeActivations, ZeroColumnsAndShortWidth) {
    auto qa = make(64, 2);
    std::vector<float> x(64, 1.0f);
    // Zero columns sets width and block count but writes no scale, so the fresh record's first
    // scale stays 0.
    quantize_activations(qa, x.data(), 0, 64);
    EXPECT_EQ(qa.width, 64u);
    EXPECT_EQ(qa.blocks, 2u);
    EXPECT_EQ(qa.scales[0], 0.0f);  // nothing written
    // Width 20 is under one block of 32, so no block is counted or written.
    quantize_activations(qa, x.data(), 1, 20);
    EXPECT_EQ(qa.blocks, 0u);
    EXPECT_EQ(qa.scales[0], 0.0f);
    // one column with a tail: the tail is not quantized
    quantize_activations(qa, x.data(), 1, 40);
    EXPECT_EQ(qa.blocks, 1u);
    EXPECT_EQ(qa.quants[0], 127);
}

TEST(QuantizeActivations, InitRefusesOverflowingSizes) {
    // Four columns of half the largest uint64 overflow the size computation, so init reports
    // OutOfMemory.
    EXPECT_EQ(quant_activations_init(UINT64_MAX / 2, 4).error(), EngineError::OutOfMemory);
    // A zero-sized record is still valid, with empty buffers.
    auto empty = quant_activations_init(0, 0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->quants.empty());
    EXPECT_EQ(empty->pair_quants.size(), 0u);
}

}  // namespace
}  // namespace orvo

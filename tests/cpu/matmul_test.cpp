/*
 * Checks the quantized matrix kernels bit for bit against the scalar references in ref: the plain
 * kernel of each type, the single-column four-row loop, the qgemm_rows dispatcher and
 * parallel_matvec. Each test builds a Product through setup, which quantizes the same activations
 * with both the kernel's quantizer and the reference's, so any difference comes from the kernels.
 * Outputs are prefilled with a sentinel NaN, so a write outside the requested rows is caught.
 * Results sit column by column, column c's M rows at out[c * M + r].
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "cpu/gemm_plain.h"
#include "common/io.h"
#include "cpu/matmul.h"
#include "cpu/repack.h"
#include "cpu/worker_pool.h"
#include "matmul_ref.h"

namespace orvo {
namespace {

using T = GgufTensorType;
// Results are compared as bit patterns, because a NaN never compares equal to itself as a float.
constexpr uint32_t kSentinel = 0x7FC0ABCDu;  // a NaN no kernel produces

const T kTypes[] = {T::Q4_0, T::Q5_0, T::Q8_0, T::Q4_K, T::Q5_K, T::Q6_K};

std::vector<uint64_t> widths(T t) {
    if (ref::block_values(t) == 32) return {16, 32, 96, 320};
    return {128, 256, 288, 768};  // 128: no whole block; 288: a tail the kernels skip
}

// Holds one test product: the matrix bytes, the matrix view W built over them, the raw
// activations, the kernel's quantized record and the reference's quantization of the same
// activations.
struct Product {
    std::vector<uint8_t> data;
    WeightMatrix W;
    std::vector<float> x;
    QuantActivations qa;
    ref::Acts acts;
};

// The record is sized for at least one column, so N = 0 still gets one. The dereference assumes
// quant_activations_init succeeds.
Product setup(T t, uint64_t M, uint64_t K, uint64_t N, uint64_t seed) {
    Product s;
    ref::Gen g(seed);
    uint64_t row_bytes;
    s.data = g.matrix(t, M, K, row_bytes);
    s.W = ref::make_matrix(t, M, K, s.data, row_bytes);
    s.x = g.acts(N, K);
    s.qa = std::move(*quant_activations_init(K, std::max<uint64_t>(N, 1)));
    quantize_activations(s.qa, s.x.data(), N, K);
    s.acts = ref::quantize(s.x, N, K);
    return s;
}

std::vector<float> sentinel_out(uint64_t count) {
    return std::vector<float>(count, std::bit_cast<float>(kSentinel));
}
bool is_sentinel(float v) { return std::bit_cast<uint32_t>(v) == kSentinel; }

// Sends a call to the plain kernel of type t; the default branch serves Q6_K.
void plain_call(T t, const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N, uint64_t r0,
                uint64_t r1) {
    switch (t) {
        case T::Q4_0: gemm_q4_0_plain(W, qa, out, N, r0, r1); break;
        case T::Q5_0: gemm_q5_0_plain(W, qa, out, N, r0, r1); break;
        case T::Q8_0: gemm_q8_0_plain(W, qa, out, N, r0, r1); break;
        case T::Q4_K: gemm_q4_k_plain(W, qa, out, N, r0, r1); break;
        case T::Q5_K: gemm_q5_k_plain(W, qa, out, N, r0, r1); break;
        default: gemm_q6_k_plain(W, qa, out, N, r0, r1); break;
    }
}

// Tries every type, width and column count over four row ranges of a 7-row matrix. {3, 3} is empty
// and must leave every output at the sentinel; the others must write exactly rows r0 to r1 - 1.
TEST(PlainKernels, BitExactAgainstReference) {
    const uint64_t M = 7;
    for (T t : kTypes)
        for (uint64_t K : widths(t))
            // 8 and up: the quad layout and wide tiles (61: two tiles, a part quad; 100: three)
            for (uint64_t N : {1, 2, 3, 5, 7, 8, 9, 13, 32, 33, 48, 61, 100}) {
                // Several columns need K to be a multiple of 32, so K = 16 runs with one column
                // only.
                if (N > 1 && K % 32) continue;
                // The seed depends on K and N, so each case gets different data.
                Product s = setup(t, M, K, N, 100 + K + N);
                for (auto [r0, r1] : {std::pair<uint64_t, uint64_t>{0, 7}, {2, 5}, {3, 3}, {6, 7}}) {
                    auto out = sentinel_out(N * M);
                    plain_call(t, s.W, s.qa, out.data(), N, r0, r1);
                    for (uint64_t c = 0; c < N; ++c)
                        for (uint64_t r = 0; r < M; ++r) {
                            const float got = out[c * M + r];
                            if (r < r0 || r >= r1) {
                                ASSERT_TRUE(is_sentinel(got)) << "wrote outside its rows";
                                continue;
                            }
                            const float want = ref::plain(t, s.W, s.acts, r, c);
                            ASSERT_TRUE(ref::same_bits(got, want))
                                << tensor_type_name(uint32_t(t)) << " K=" << K << " N=" << N << " r=" << r
                                << " c=" << c << " got " << got << " want " << want;
                        }
                }
            }
}

// A record quantized with 9 columns is read by a 9-column call and by a 1-column call over rows 0
// to 2. Column 0 must come out the same either way.
TEST(PlainKernels, ColumnResultsDoNotDependOnN) {
    for (T t : kTypes) {
        Product s = setup(t, 5, 512, 9, 7);
        auto all = sentinel_out(9 * 5);
        plain_call(t, s.W, s.qa, all.data(), 9, 0, 5);
        auto one = sentinel_out(5);
        // Three rows are fewer than four, so the single column takes the dispatcher's leftover
        // path rather than the four-row loop.
        plain_call(t, s.W, s.qa, one.data(), 1, 0, 3);  // the dispatcher's leftover case
        for (uint64_t r = 0; r < 3; ++r) EXPECT_TRUE(ref::same_bits(one[r], all[r]));
    }
}

// Bytes 2 to 17 are the 32 nibbles of block 0. Setting them to 0x88 makes every nibble 8, the
// offset Q4_0 removes (see ref::centred), so block 0 adds an exact zero.
TEST(PlainKernels, Q4_0NibblesOfEightContributeNothing) {
    Product s = setup(T::Q4_0, 4, 64, 2, 3);
    for (uint64_t r = 0; r < 4; ++r)
        for (int i = 0; i < 16; ++i) s.data[r * s.W.row_bytes + 2 + i] = 0x88;
    auto out = sentinel_out(8);
    gemm_q4_0_plain(s.W, s.qa, out.data(), 2, 0, 4);
    for (uint64_t r = 0; r < 4; ++r) {
        // The second 18-byte block of row r; the reference below recomputes only its term for
        // column 0, using block index 1 of the activations.
        const uint8_t* b2 = s.data.data() + r * s.W.row_bytes + 18;
        // block 0 contributes exactly 0, so only block 1 remains
        float acc = 0.0f;
        int32_t dot = 0;
        for (int i = 0; i < 32; ++i) dot += ref::raw_value(T::Q4_0, b2, i) * s.acts.q[32 + i];
        acc = acc + float(dot - 8 * s.acts.s[1]) * (s.acts.d[1] * ref::half_at(b2));
        EXPECT_TRUE(ref::same_bits(out[r], 0.0f + acc));
    }
}

// Runs the four-row loop at rows 0 and 4 of an 8-row, one-column product. It must write those four
// rows only, each with the bits of a plain column.
TEST(FourRowLoop, BitExactAgainstReference) {
    for (T t : kTypes)
        for (uint64_t K : widths(t)) {
            Product s = setup(t, 8, K, 1, 40 + K);
            for (uint64_t r : {0, 4}) {
                auto out = sentinel_out(8);
                matvec_four_rows(s.W, s.qa, out.data(), r);
                for (uint64_t i = 0; i < 8; ++i) {
                    if (i < r || i >= r + 4) {
                        ASSERT_TRUE(is_sentinel(out[i]));
                        continue;
                    }
                    const float want = ref::plain(t, s.W, s.acts, i, 0);  // the same bits as one plain column
                    ASSERT_TRUE(ref::same_bits(out[i], want))
                        << tensor_type_name(uint32_t(t)) << " K=" << K << " row " << i << " got " << out[i]
                        << " want " << want;
                }
            }
        }
}

// The single-column loop regroups and rescales its integer work; the largest weights, scales
// and activations of every type must still give the reference's exact sums.
// Extreme weights against activations at the quantizer's largest magnitude: the single-column
// four-row loop (N = 1) and the wide tiles of the quad layout (N = 9) stay exact.
TEST(FourRowLoop, ExtremeWeightsAndActivationsStayExact) {
    // The f16 scales are kept and every other byte is set to the fill, so the weights reach their
    // extremes. The activations are ±xv, their sign flipping every 32 values; xv = 0 gives
    // all-zero activations.
    for (uint64_t N : {1, 9})
    for (T t : kTypes)
        for (uint8_t fill : {uint8_t(0x00), uint8_t(0x80), uint8_t(0xFF), uint8_t(0x7F), uint8_t(0xF0)})
            for (float xv : {1.0f, -1.0f, 0.0f}) {
                const uint64_t K = ref::block_values(t) == 32 ? 128 : 512;
                Product s = setup(t, 4, K, N, 7);
                const uint64_t bv = ref::block_values(t), bb = ref::block_bytes(t);
                for (uint64_t r = 0; r < 4; ++r)
                    for (uint64_t b = 0; b < K / bv; ++b) {
                        uint8_t* blk = &s.data[r * s.W.row_bytes + b * bb];
                        // keep the f16 scales (moderate, from the generator); every other byte = fill
                        const uint64_t keep_lo = t == T::Q6_K ? 208 : 0;
                        // The scale bytes are 208 and 209 for Q6_K, 0 to 3 (d and dmin) for Q4_K
                        // and Q5_K, and 0 and 1 for the 32-value types.
                        const uint64_t keep_hi = t == T::Q6_K ? 210 : bv == 256 ? 4 : 2;
                        for (uint64_t i = 0; i < bb; ++i)
                            if (i < keep_lo || i >= keep_hi) blk[i] = fill;
                    }
                // all activations at the quantizer's largest magnitude, alternating by block
                // (and by column)
                for (uint64_t i = 0; i < N * K; ++i) s.x[i] = (i / 32) % 2 ? -xv : xv;
                // The activations were overwritten, so both quantizations are redone for the
                // kernels and the reference to agree.
                quantize_activations(s.qa, s.x.data(), N, K);
                s.acts = ref::quantize(s.x, N, K);
                std::vector<float> out(4 * N);
                // One column goes straight to the four-row loop; nine columns go through the plain
                // kernel.
                if (N == 1) matvec_four_rows(s.W, s.qa, out.data(), 0);
                else plain_call(t, s.W, s.qa, out.data(), N, 0, 4);
                for (uint64_t c = 0; c < N; ++c)
                    for (uint64_t r = 0; r < 4; ++r)
                        ASSERT_TRUE(ref::same_bits(out[c * 4 + r], ref::plain(t, s.W, s.acts, r, c)))
                            << tensor_type_name(uint32_t(t)) << " N " << N << " fill " << int(fill) << " x " << xv
                            << " row " << r << " column " << c;
            }
}

// Ranges {0, 7} and {1, 12} run one and two four-row groups, each followed by three leftover rows.
// {2, 5} is leftovers only, and {4, 4} is empty. Every written row must match the plain reference,
// and rows outside the range must stay at the sentinel.
TEST(Dispatcher, SingleColumnUsesFourRowLoopThenPlainRest) {
    for (T t : kTypes) {
        const uint64_t K = ref::block_values(t) == 32 ? 128 : 512;
        Product s = setup(t, 12, K, 1, 77);
        struct Range { uint64_t r0, r1; };
        for (Range rg : {Range{0, 7}, Range{2, 5}, Range{1, 12}, Range{4, 4}}) {
            auto out = sentinel_out(12);
            qgemm_rows(s.W, s.qa, out.data(), 1, rg.r0, rg.r1);
            uint64_t r = rg.r0;
            for (; r + 4 <= rg.r1;)
                for (uint64_t i = 0; i < 4; ++i, ++r)
                    ASSERT_TRUE(ref::same_bits(out[r], ref::plain(t, s.W, s.acts, r, 0)));
            for (; r < rg.r1; ++r) ASSERT_TRUE(ref::same_bits(out[r], ref::plain(t, s.W, s.acts, r, 0)));
            for (uint64_t i = 0; i < 12; ++i)
                if (i < rg.r0 || i >= rg.r1) {
                    ASSERT_TRUE(is_sentinel(out[i]));
                }
        }
    }
}

// Splitting the 16 rows into calls over rows 0 to 3, 4 to 11 and 12 to 15 must give the same bits
// as one call over all 16. For several columns every output is also checked against the plain
// reference.
TEST(Dispatcher, SeveralColumnsUseOnePlainCallAndSplitsDoNotMatter) {
    for (T t : kTypes) {
        const uint64_t K = ref::block_values(t) == 32 ? 96 : 256, M = 16;
        for (uint64_t N : {1, 2, 5, 32, 50}) {
            Product s = setup(t, M, K, N, 9 + N);
            auto whole = sentinel_out(N * M);
            qgemm_rows(s.W, s.qa, whole.data(), N, 0, M);
            auto split = sentinel_out(N * M);
            for (uint64_t r0 : {0, 4, 12}) qgemm_rows(s.W, s.qa, split.data(), N, r0, r0 == 0 ? 4 : r0 == 4 ? 12 : 16);
            for (uint64_t i = 0; i < N * M; ++i) ASSERT_TRUE(ref::same_bits(whole[i], split[i]));
            if (N > 1) {
                for (uint64_t c = 0; c < N; ++c)
                    for (uint64_t r = 0; r < M; ++r)
                        ASSERT_TRUE(ref::same_bits(whole[c * M + r], ref::plain(t, s.W, s.acts, r, c)));
            }
        }
    }
}

// A record quantized with many columns holds them in quads only; a one-column product over
// it (the first column) must not take the single-column loop, which reads the widened layout.
TEST(Dispatcher, OneColumnOfAQuadRecordUsesTheWideTiles) {
    for (T t : kTypes) {
        const uint64_t K = ref::block_values(t) == 32 ? 128 : 512, M = 8;
        // kQuadColumns + 1 columns make the record use quads, as the assertion below confirms.
        Product s = setup(t, M, K, kQuadColumns + 1, 5);
        ASSERT_NE(s.qa.quads, 0u);
        auto out = sentinel_out(M);
        qgemm_rows(s.W, s.qa, out.data(), 1, 0, M);
        for (uint64_t r = 0; r < M; ++r)
            ASSERT_TRUE(ref::same_bits(out[r], ref::plain(t, s.W, s.acts, r, 0))) << tensor_type_name(uint32_t(t));
    }
}

// A call with zero columns and a call with an empty row range must both leave every output at the
// sentinel.
TEST(Dispatcher, NothingWrittenForNoColumnsOrRows) {
    Product s = setup(T::Q8_0, 8, 64, 1, 1);
    auto out = sentinel_out(8);
    qgemm_rows(s.W, s.qa, out.data(), 0, 0, 8);
    qgemm_rows(s.W, s.qa, out.data(), 1, 3, 3);
    for (float v : out) EXPECT_TRUE(is_sentinel(v));
}

// Activations made without the pair layout cannot feed the repacked kernels: a repacked
// matrix then goes through the paths of an unpacked one, with the same bits.
TEST(Dispatcher, RepackedMatrixWithPairlessActivationsUsesThePlainPaths) {
    for (T t : kTypes) {
        const uint64_t K = ref::block_values(t) == 32 ? 128 : 512, M = 12;
        for (uint64_t N : {1, 3}) {
            Product s = setup(t, M, K, N, 31 + N);
            // The third argument false builds the record without the pair layout.
            auto pairless = std::move(*quant_activations_init(K, N, false));
            quantize_activations(pairless, s.x.data(), N, K);
            auto want = sentinel_out(N * M);
            // The expected bits come from the unpacked matrix fed the default record.
            qgemm_rows(s.W, s.qa, want.data(), N, 0, M);
            auto copy = make_repacked_copy(s.W);
            ASSERT_TRUE(copy.has_value());
            // R is a copy of W with repacked pointing into copy's bytes, so copy must outlive
            // every use of R.
            WeightMatrix R = s.W;
            R.repacked = copy->bytes.get();
            auto got = sentinel_out(N * M);
            qgemm_rows(R, pairless, got.data(), N, 0, M);
            for (uint64_t i = 0; i < N * M; ++i)
                ASSERT_TRUE(ref::same_bits(got[i], want[i])) << tensor_type_name(uint32_t(t)) << " N=" << N << " i=" << i;
        }
    }
}

// Compares the four-row loop with a one-column plain call on a 4-row matrix, with wider rows and
// normally distributed activations.
TEST(Dispatcher, FourRowAndPlainAgreeBitForBit) {
    for (T t : kTypes) {
        const uint64_t K = ref::block_values(t) == 32 ? 512 : 1024;
        ref::Gen g(123);
        uint64_t rb;
        auto data = g.matrix(t, 4, K, rb);
        // moderate scales
        for (uint64_t r = 0; r < 4; ++r)
            for (uint64_t b = 0; b < K / ref::block_values(t); ++b) {
                uint8_t* blk = &data[r * rb + b * ref::block_bytes(t)];
                uint8_t* d = t == T::Q6_K ? blk + 208 : blk;
                // As little-endian f16 these bytes are 0x2000; the 256-value types other than Q6_K
                // also get dmin 0x1C00, which is 2^-8.
                d[0] = 0x00, d[1] = 0x20;  // 2^-7
                if (ref::block_values(t) == 256 && t != T::Q6_K) blk[2] = 0x00, blk[3] = 0x1C;
            }
        WeightMatrix W = ref::make_matrix(t, 4, K, data, rb);
        std::vector<float> x(K);
        for (float& v : x) v = g.normal();
        auto qa = std::move(*quant_activations_init(K, 1));
        quantize_activations(qa, x.data(), 1, K);
        float four[4], plain[4];
        matvec_four_rows(W, qa, four, 0);
        plain_call(t, W, qa, plain, 1, 0, 4);
        for (int r = 0; r < 4; ++r) EXPECT_TRUE(ref::same_bits(four[r], plain[r])) << r;
    }
}

}  // namespace
}  // namespace orvo

namespace orvo {
namespace {

// A one-call reference over all rows is compared with pools of 1, 3 and 8 threads. F16 is
// included, the type for which the job also carries the raw activations.
TEST(ParallelMatvec, SameResultsForAnyThreadCount) {
    IoContext io;
    for (GgufTensorType t : {GgufTensorType::Q4_K, GgufTensorType::Q8_0, GgufTensorType::F16}) {
        // 1030 × 1024 = 1,054,720 values, above 2^20 = 1,048,576. 1030 % 4 = 2, so two rows are
        // left over after the groups of four.
        const uint64_t M = 1030, K = 1024;  // above 2^20 values, M not a multiple of 4
        ref::Gen g(5);
        uint64_t rb;
        std::vector<uint8_t> data;
        if (t == GgufTensorType::F16) {
            rb = 2 * K;
            data.resize(M * rb);
            for (uint64_t i = 0; i < M * K; ++i) {
                // Values below 0x7C00 have a clear sign bit and an exponent below all ones, so
                // every weight is a finite non-negative half. It is stored low byte first.
                const uint16_t h = uint16_t(g.rng() % 0x7C00);
                data[2 * i] = uint8_t(h), data[2 * i + 1] = uint8_t(h >> 8);
            }
        } else {
            data = g.matrix(t, M, K, rb);
        }
        WeightMatrix W = ref::make_matrix(t, M, K, data, rb);
        std::vector<float> x(K);
        for (float& v : x) v = g.normal();
        auto qa = std::move(*quant_activations_init(K, 1));
        quantize_activations(qa, x.data(), 1, K);
        std::vector<float> single(M);
        MatvecJob job{W, &qa, x.data(), single.data()};
        matvec_task(&job, 0, M);
        for (uint64_t threads : {1, 3, 8}) {
            auto pool = worker_pool_init(io, threads);
            ASSERT_TRUE(pool.has_value());
            // Rows the pool leaves unwritten keep -1 and show up in the comparison.
            std::vector<float> out(M, -1.0f);
            parallel_matvec(**pool, qa, W, x.data(), out.data());
            for (uint64_t r = 0; r < M; ++r) ASSERT_TRUE(ref::same_bits(out[r], single[r])) << threads << " " << r;
        }
    }
}

}  // namespace
}  // namespace orvo

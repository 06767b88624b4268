/*
 * Tests how the fused matmul splits a launch's rows into chunks and checks that the parallel
 * result is bit-identical to computing each matrix directly. matmul_chunk_rows and matmul_schedule
 * turn a row total, a thread count and a divisor into chunk sizes or slot boundaries. The tests
 * check fixed values and the tiling invariants. make_mat builds weights and direct produces
 * per-matrix references, while parallel_matmul and matmul_rows treat the rows of all matrices in a
 * MatmulRequest as one concatenated range. The fixture restores the global matmul_chunk_divisor
 * after each test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/io.h"
#include "common/settings.h"
#include "cpu/dequant.h"
#include "cpu/fused_matmul.h"
#include "cpu/matmul.h"
#include "kernel_ref.h"

namespace orvo {
namespace {

using T = GgufTensorType;

TEST(MatmulChunkRows, Table) {
    struct Case { uint64_t total, threads, divisor, want; };
    // Chunk = ceil(total / threads / divisor), rounded up to a multiple of 4. For example, 11008 /
    // 3 rounds up to 3670 and then to 3672.
    const Case cases[] = {
        {10, 2, 1, 8},      // 5 rounds up to 8: chunks [0, 8) and [8, 10)
        {7, 4, 1, 4},       // 1 is raised to 4
        {6144, 8, 1, 768},  // already a multiple of 4
        {6144, 8, 3, 256},
        {6144, 8, 0, 768},  // a divisor of 0 counts as 1
        {11008, 3, 1, 3672},
        {0, 4, 1, 4},
    };
    for (const Case& c : cases) EXPECT_EQ(matmul_chunk_rows(c.total, c.threads, c.divisor), c.want) << c.total;
}

// The schedule tiles [0, total) with slots that shrink towards the end: multiples of 4 rows
// (every boundary stays on a row group), none below the minimum but the last, and a full
// table hands the rest to its last slot.
TEST(MatmulSchedule, SlotsTileTheRangeAndShrink) {
    // capacity counts boundary entries, so a table holds capacity - 1 slots.
    struct Case { uint64_t total, threads, divisor, capacity, want_first, want_slots; };
    const Case cases[] = {
        {5632, 8, 1, kMatmulMaxSlots + 1, 704, 0},  // first slot: what one equal share would be
        {32000, 8, 1, kMatmulMaxSlots + 1, 4000, 0},
        {2560, 8, 4, kMatmulMaxSlots + 1, 80, 0},
        {59, 5, 1, kMatmulMaxSlots + 1, 16, 4},     // 16 16 16 11: the minimum, then the rest
        {10, 2, 1, kMatmulMaxSlots + 1, 10, 1},     // under the minimum: one slot
        {5632, 8, 1, 4, 704, 3},                    // a table of 3 slots: the last takes the rest
        {0, 8, 1, kMatmulMaxSlots + 1, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint64_t> b(c.capacity, UINT64_MAX);
        // Returns the slot count n and fills boundaries b[0..n].
        const uint64_t n = matmul_schedule(c.total, c.threads, c.divisor, b.data(), c.capacity);
        if (c.total == 0) {
            EXPECT_EQ(n, 0u);
            continue;
        }
        // A want_slots of 0 means the count is not checked.
        if (c.want_slots != 0) {
            EXPECT_EQ(n, c.want_slots) << c.total;
        }
        ASSERT_GE(n, 1u);
        // n + 1 boundaries must fit in the table.
        ASSERT_LT(n, c.capacity);
        EXPECT_EQ(b[0], 0u);
        EXPECT_EQ(b[1], c.want_first) << c.total;
        EXPECT_EQ(b[n], c.total);
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t size = b[i + 1] - b[i];
            ASSERT_GT(size, 0u);
            // Only the last slot may be ragged or below the minimum.
            if (i + 1 == n) continue;
            EXPECT_EQ(size % 4, 0u) << c.total << " slot " << i;
            EXPECT_GE(size, kMatmulMinChunkRows);
            // Sizes never grow from one slot to the next, apart from the last slot.
            if (i + 2 < n) {
                EXPECT_GE(size, b[i + 2] - b[i + 1]) << c.total << " slot " << i;
            }
        }
    }
}

struct Mat {
    std::vector<uint8_t> data;
    WeightMatrix W;
};

Mat make_mat(ref::Gen& g, T t, uint64_t M, uint64_t K) {
    Mat m;
    uint64_t rb;
    if (t == T::F16) {
        rb = 2 * K;
        m.data.resize(M * rb);
        for (uint64_t i = 0; i < M * K; ++i) {
            // Patterns 0x2000 to 0x37FF with a random sign give finite halves in a narrow exponent
            // band.
            const uint16_t h = uint16_t(0x2000 + g.rng() % 0x1800) | uint16_t(g.rng() & 0x8000);
            m.data[2 * i] = uint8_t(h), m.data[2 * i + 1] = uint8_t(h >> 8);
        }
    } else {
        m.data = g.matrix(t, M, K, rb);
    }
    m.W = ref::make_matrix(t, M, K, m.data, rb);
    return m;
}

void direct(const WeightMatrix& W, const QuantActivations& qa, const float* x, float* out, uint64_t N) {
    // The integer path reads the quantized activations and other types read the float input;
    // either way, all rows are written.
    if (is_integer_path_type(uint32_t(W.type))) qgemm_rows(W, qa, out, N, 0, W.rows);
    else matmul_dequant_rows(W, x, out, N, 0, W.rows);
}

class ParallelMatmul : public ::testing::Test {
protected:
    // matmul_chunk_divisor is global, so it is reset to keep later tests at the default.
    void TearDown() override { matmul_chunk_divisor = 1; }
    IoContext io;
};

TEST_F(ParallelMatmul, ThreeMatricesOfMixedTypesAnySplit) {
    ref::Gen g(8);
    const uint64_t K = 512, N = 3;
    // The 36 + 10 + 13 = 59 rows split unevenly, so chunks can straddle matrix boundaries.
    Mat a = make_mat(g, T::Q4_K, 36, K), b = make_mat(g, T::F16, 10, K), c = make_mat(g, T::Q8_0, 13, K);
    auto x = g.acts(N, K);
    // The activations are quantized once and shared by the references and every launch.
    auto qa = std::move(*quant_activations_init(K, N));
    quantize_activations(qa, x.data(), N, K);
    std::vector<float> wa(N * 36), wb(N * 10), wc(N * 13);
    direct(a.W, qa, x.data(), wa.data(), N);
    direct(b.W, qa, x.data(), wb.data(), N);
    direct(c.W, qa, x.data(), wc.data(), N);
    for (uint64_t threads : {1, 2, 5})
        for (uint64_t divisor : {1, 3, 0}) {
            matmul_chunk_divisor = divisor;
            // A new pool per thread count, rebuilt for each divisor.
            auto pool = std::move(*worker_pool_init(io, threads));
            std::vector<float> oa(N * 36, -1), ob(N * 10, -1), oc(N * 13, -1);
            MatmulRequest rq;
            rq.matrices = {&a.W, &b.W, &c.W};
            rq.outputs = {oa.data(), ob.data(), oc.data()};
            rq.count = 3, rq.input = x.data(), rq.width = K, rq.quant = &qa, rq.columns = N;
            parallel_matmul(*pool, rq);
            for (uint64_t i = 0; i < oa.size(); ++i) ASSERT_TRUE(ref::same_bits(oa[i], wa[i])) << threads;
            for (uint64_t i = 0; i < ob.size(); ++i) ASSERT_TRUE(ref::same_bits(ob[i], wb[i])) << threads;
            for (uint64_t i = 0; i < oc.size(); ++i) ASSERT_TRUE(ref::same_bits(oc[i], wc[i])) << threads;
        }
}

TEST_F(ParallelMatmul, ChunkAcrossMatrixBoundary) {
    // chunk [4092, 4104) of a 4096 + 8 + 8 row launch covers the end of matrix 0 and the start of 1
    ref::Gen g(4);
    const uint64_t K = 32;
    Mat a = make_mat(g, T::Q8_0, 4096, K), b = make_mat(g, T::Q8_0, 8, K), c = make_mat(g, T::Q8_0, 8, K);
    auto x = g.acts(1, K);
    auto qa = std::move(*quant_activations_init(K, 1));
    quantize_activations(qa, x.data(), 1, K);
    std::vector<float> oa(4096, -1), ob(8, -1), oc(8, -1);
    MatmulRequest rq;
    rq.matrices = {&a.W, &b.W, &c.W};
    rq.outputs = {oa.data(), ob.data(), oc.data()};
    rq.count = 3, rq.input = x.data(), rq.width = K, rq.quant = &qa, rq.columns = 1;
    // In the concatenated range, 4092 to 4103 are rows 4092 to 4095 of matrix 0 and rows 0 to 7 of
    // matrix 1, which is all 8 rows; matrix 2 starts at 4104 and is untouched.
    matmul_rows(rq, 4092, 4104);
    for (uint64_t r = 0; r < 4096; ++r) EXPECT_EQ(oa[r] == -1.0f, r < 4092) << r;
    for (uint64_t r = 0; r < 8; ++r) EXPECT_NE(ob[r], -1.0f);
    for (uint64_t r = 0; r < 8; ++r) EXPECT_EQ(oc[r], -1.0f);
}

TEST_F(ParallelMatmul, GatedLaunchGatesEveryColumn) {
    ref::Gen g(12);
    const uint64_t K = 256, N = 5, F = 22;
    Mat gate = make_mat(g, T::Q4_0, F, K), up = make_mat(g, T::Q6_K, F, K);
    std::vector<float> x(N * K);
    for (float& v : x) v = g.normal();
    auto qa = std::move(*quant_activations_init(K, N));
    quantize_activations(qa, x.data(), N, K);
    std::vector<float> wg(N * F), wu(N * F);
    direct(gate.W, qa, x.data(), wg.data(), N);
    direct(up.W, qa, x.data(), wu.data(), N);
    for (uint64_t threads : {1, 4}) {
        auto pool = std::move(*worker_pool_init(io, threads));
        std::vector<float> og(N * F, -1), ou(N * F, -1);
        MatmulRequest rq;
        rq.matrices = {&gate.W, &up.W};
        rq.outputs = {og.data(), ou.data()};
        // With gated set, the first output becomes silu(gate) * up and the second keeps up.
        rq.count = 2, rq.input = x.data(), rq.width = K, rq.quant = &qa, rq.columns = N, rq.gated = true;
        parallel_matmul(*pool, rq);
        for (uint64_t i = 0; i < N * F; ++i) {
            const float gv = wg[i];
            // silu is evaluated in float with this exact expression order, so the fused result
            // must match bit for bit.
            ASSERT_TRUE(ref::same_bits(og[i], (gv / (1.0f + std::exp(-gv))) * wu[i])) << i;
            ASSERT_TRUE(ref::same_bits(ou[i], wu[i]));
        }
    }
}

TEST_F(ParallelMatmul, NoRowsWritesNothing) {
    auto pool = std::move(*worker_pool_init(io, 2));
    WeightMatrix empty;
    empty.type = T::Q8_0;
    float out = 3.0f;
    MatmulRequest rq;
    rq.matrices = {&empty};
    rq.outputs = {&out};
    rq.count = 1, rq.columns = 1;
    // A default-constructed matrix with only its type set must leave the output untouched.
    parallel_matmul(*pool, rq);
    EXPECT_EQ(out, 3.0f);
}

}  // namespace
}  // namespace orvo

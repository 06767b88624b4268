/*
 * Routes a quantized weight matrix times int8 activations to a kernel chosen by the matrix's type
 * code. `qgemm_rows` picks one of three paths: the plain kernel, the repacked row-group kernel or
 * the single-column four-row loop. It splits a row range so that repacked kernels only see whole
 * groups of four rows. `matvec_task` adapts this to the pool's task signature and sends
 * non-integer types to dequantization. `parallel_matvec` either runs the rows inline or cuts them
 * into chunks that are multiples of 4. The tables are constant, and all other state comes in
 * through the arguments.
 */
#include "cpu/matmul.h"

#include <algorithm>

#include "cpu/dequant.h"
#include "cpu/gemm_plain.h"
#include "cpu/kernels/gemm_x4.h"

namespace orvo {

namespace {

using PlainKernel = void (*)(const WeightMatrix&, const QuantActivations&, float*, uint64_t, uint64_t,
                             uint64_t);
using RepackedKernel = void (*)(const WeightMatrix&, const QuantActivations&, float*, uint64_t, uint64_t,
                                uint64_t);

// Handler tables indexed by type code - 2 (codes 2..14); null where a code has no kernel.
constexpr PlainKernel kPlain[13] = {
    gemm_q4_0_plain, nullptr, nullptr, nullptr, gemm_q5_0_plain, nullptr, gemm_q8_0_plain,
    nullptr,         nullptr, nullptr, gemm_q4_k_plain, gemm_q5_k_plain, gemm_q6_k_plain,
};
// The repacked K-quant kernels (Q4_K, Q5_K, Q6_K), by code - 12.
constexpr KQuantPairKernels kKQuant[3] = {
    {gemm_q4_k_x4_p1, gemm_q4_k_x4_p2, gemm_q4_k_x4_p4},
    {gemm_q5_k_x4_p1, gemm_q5_k_x4_p2, gemm_q5_k_x4_p4},
    {gemm_q6_k_x4_p1, gemm_q6_k_x4_p2, gemm_q6_k_x4_p4},
};

// Steps the column pairs of a K-quant product: four pairs while four remain, then two, then one.
template <int I>
void kquant_pairs(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N, uint64_t g0,
                  uint64_t g1) {
    // P = ceil(N / 2) pairs. For example, N = 11 gives P = 6: p4 covers pairs 0..3 (columns 0..7),
    // then p2 covers pairs 4..5 (columns 8..10, with column 11 skipped because it is not below N).
    const uint64_t P = (N + 1) / 2;
    for (uint64_t p = 0; p < P;) {
        const uint64_t rem = P - p;
        if (rem >= 4) kKQuant[I].p4(W, qa, out, N, p, g0, g1), p += 4;
        else if (rem >= 2) kKQuant[I].p2(W, qa, out, N, p, g0, g1), p += 2;
        else kKQuant[I].p1(W, qa, out, N, p, g0, g1), p += 1;
    }
}
// Same index scheme and null positions as kPlain, so qgemm_rows only reads this table after a
// non-null plain entry has proved that the code is in 2..14. Entries 10..12 step kKQuant[0..2].
constexpr RepackedKernel kRepacked[13] = {
    gemm_q4_0_x4,    nullptr,         nullptr,         nullptr, gemm_q5_0_x4, nullptr, gemm_q8_0_x4,
    nullptr,         nullptr,         nullptr,         kquant_pairs<0>, kquant_pairs<1>,  kquant_pairs<2>,
};

}  // namespace

void qgemm_rows(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N,
                uint64_t r0, uint64_t r1) {
    // Nothing is written for zero columns or an empty range.
    if (N == 0 || r0 >= r1) return;
    const uint32_t code = uint32_t(W.type);
    // Codes outside 2..14, or with a null entry, take the zero-fill branch below.
    const PlainKernel plain = (code >= 2 && code <= 14) ? kPlain[code - 2] : nullptr;
    if (plain == nullptr) {
        for (uint64_t c = 0; c < N; ++c) std::fill(out + c * W.rows + r0, out + c * W.rows + r1, 0.0f);
        return;
    }
    // The repacked path needs both the four-row copy and activations built with the pair layout.
    // Otherwise it falls through to the plain path.
    const RepackedKernel repacked = W.repacked != nullptr && qa.has_pairs ? kRepacked[code - 2] : nullptr;
    if (repacked != nullptr) {
        // Whole groups inside [r0, r1) go to the repacked kernel; edge rows to the plain one.
        const uint64_t g0 = (r0 + 3) / 4, g1 = std::min(r1 / 4, W.rows / 4);
        // No whole group fits, for example r0 = 1, r1 = 6 gives g0 = g1 = 1, so the plain kernel
        // takes every row.
        if (g0 >= g1) {
            plain(W, qa, out, N, r0, r1);
            return;
        }
        if (r0 < 4 * g0) plain(W, qa, out, N, r0, 4 * g0);
        repacked(W, qa, out, N, g0, g1);
        if (4 * g1 < r1) plain(W, qa, out, N, 4 * g1, r1);
        return;
    }
    // With a quad layout the widened column is not filled, so matvec_four_rows cannot be used.
    if (N != 1 || qa.quads != 0) {  // the four-row loop reads the widened column only
        plain(W, qa, out, N, r0, r1);
        return;
    }
    uint64_t r = r0;
    for (; r + 4 <= r1; r += 4) matvec_four_rows(W, qa, out, r);
    if (r < r1) plain(W, qa, out, 1, r, r1);
}

void matvec_task(void* context, uint64_t begin, uint64_t end) {
    const MatvecJob& job = *static_cast<const MatvecJob*>(context);
    if (is_integer_path_type(uint32_t(job.weight.type)))
        qgemm_rows(job.weight, *job.quant, job.out, 1, begin, end);
    else
        matmul_dequant_rows(job.weight, job.input, job.out, 1, begin, end);
}

void parallel_matvec(WorkerPool& pool, const QuantActivations& qa, const WeightMatrix& W, const float* x,
                     float* out) {
    MatvecJob job{W, &qa, x, out};
    const uint64_t M = W.rows;
    uint64_t size;
    // A product that overflows 64 bits counts as large. Below 2^20 weight values the whole matrix
    // runs on the calling thread.
    if (!__builtin_mul_overflow(M, W.cols, &size) && size < 0x100000) {
        matvec_task(&job, 0, M);
        return;
    }
    const uint64_t n = pool.thread_count();
    uint64_t chunk = M / (2 * n);
    // Rounds up to a multiple of 4 so that chunk edges fall on group edges. For example, M = 4096
    // and 8 threads give 256, and M = 100 and 8 threads give 6, which becomes 8.
    chunk = chunk < 5 ? 4 : (chunk + 3) & ~uint64_t(3);
    // One thread, or a single chunk covering every row, runs inline.
    if (n == 1 || M <= chunk) {
        matvec_task(&job, 0, M);
        return;
    }
    parallel_for(pool, &job, matvec_task, M, chunk);
}

}  // namespace orvo

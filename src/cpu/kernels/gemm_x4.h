#pragma once

#include <cstdint>

#include "cpu/quantize.h"
#include "cpu/weight_matrix.h"

namespace orvo {

// Repacked Q4_0 / Q5_0 / Q8_0 kernels: row groups [g0, g1) (rows 4*g0 .. 4*g1-1) of a matrix
// held in its four-row repacked copy (W.repacked, see cpu/repack.h) times all N columns of
// `X`, walked in column pairs (steps of four pairs while four remain, then two, then one).
// Per (row, column) and 32-value block in order: acc += (f32(dot) * d_w) * d_x. Writes
// out[c * W.rows + m] for every c < N and m in the groups, nothing else (the second column of
// a pair only when it exists); K below 32 writes zeros. Preconditions: X quantized with width
// W.cols, g0 <= g1 <= W.rows / 4. Pure: disjoint group ranges may run in parallel.
void gemm_q4_0_x4(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N,
                  uint64_t g0, uint64_t g1);
void gemm_q5_0_x4(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N,
                  uint64_t g0, uint64_t g1);
void gemm_q8_0_x4(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N,
                  uint64_t g0, uint64_t g1);

// Calling contract of the repacked K-quant kernels (Q4_K, Q5_K, Q6_K): row groups [g0, g1)
// times the column pairs p .. p+w-1 (w = 1, 2 or 4 by kernel), reading the pair-interleaved
// quants, pair scales and pair scaled sums of `qa`; writes out[c * W.rows + row] for the
// columns 2p .. 2p+2w-1 that are below N, zeros when K is below 256. `qgemm_rows` steps the
// pairs four, then two, then one at a time. Until a type's three kernels exist its repacked
// matrices are served by the plain-layout path.
using KQuantPairKernel = void (*)(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N,
                                  uint64_t p, uint64_t g0, uint64_t g1);
struct KQuantPairKernels {
    KQuantPairKernel p1 = nullptr, p2 = nullptr, p4 = nullptr;
};

}  // namespace orvo

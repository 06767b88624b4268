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

// Repacked K-quant kernels (Q4_K, Q5_K, Q6_K): row groups [g0, g1) times the column pairs
// p .. p+w-1 (w = 1, 2 or 4 by kernel: columns 2p .. 2p+2w-1), reading the pair quants, pair
// scales and (Q4_K, Q5_K) pair scaled sums of `qa` for whole 256-value super-blocks (a tail
// of K mod 256 takes no part). Writes out[c * W.rows + row] for the first column of every
// covered pair and for each second column below N, nothing else; K below 256 writes zeros
// without reading the copy or the activations. Each column gets the same bits from any of the
// three widths. `qgemm_rows` steps the pairs four, then two, then one at a time.
// Preconditions: the first column of every covered pair is below N, g0 <= g1 <= W.rows / 4,
// qa quantized with width W.cols. Pure: disjoint group ranges may run in parallel.
using KQuantPairKernel = void (*)(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N,
                                  uint64_t p, uint64_t g0, uint64_t g1);
struct KQuantPairKernels {
    KQuantPairKernel p1 = nullptr, p2 = nullptr, p4 = nullptr;
};

void gemm_q4_k_x4_p1(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N, uint64_t p,
                     uint64_t g0, uint64_t g1);
void gemm_q4_k_x4_p2(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N, uint64_t p,
                     uint64_t g0, uint64_t g1);
void gemm_q4_k_x4_p4(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N, uint64_t p,
                     uint64_t g0, uint64_t g1);
void gemm_q5_k_x4_p1(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N, uint64_t p,
                     uint64_t g0, uint64_t g1);
void gemm_q5_k_x4_p2(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N, uint64_t p,
                     uint64_t g0, uint64_t g1);
void gemm_q5_k_x4_p4(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N, uint64_t p,
                     uint64_t g0, uint64_t g1);
void gemm_q6_k_x4_p1(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N, uint64_t p,
                     uint64_t g0, uint64_t g1);
void gemm_q6_k_x4_p2(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N, uint64_t p,
                     uint64_t g0, uint64_t g1);
void gemm_q6_k_x4_p4(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N, uint64_t p,
                     uint64_t g0, uint64_t g1);

}  // namespace orvo

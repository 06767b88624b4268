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

}  // namespace orvo

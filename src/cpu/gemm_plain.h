#pragma once

#include <cstdint>

#include "cpu/quantize.h"
#include "cpu/weight_matrix.h"

namespace orvo {

// Plain-layout kernels: rows [r0, r1) of a quantized weight matrix in its GGUF block layout
// (W.repacked is ignored) times columns 0 .. N-1 of `qa` (quantized with width W.cols).
// Writes out[c * W.rows + r] for exactly those rows and columns. Per row, per 32-value block
// and per column the block's contribution is added to a per-column f32 accumulator in block
// order:
//   Q4_0  f32(dot - 8*s_x) * (d_x * d)            Q5_0  f32(dot - 16*s_x) * (d_x * d)
//   Q8_0  f32(dot) * (d_x * d)                    Q6_K  f32(sc_lo*dot_lo + sc_hi*dot_hi) * (d_x * d)
//   Q4_K, Q5_K  ((f32(dot) * (f32(sc)*d)) - (f32(s_x) * (f32(m)*dmin))) * d_x
// K below one block writes zeros. Any N is accepted: columns are taken 32 at a time by
// tiles of four rows or, when `qa` holds the quad layout (kQuadColumns columns or more), by the
// wide tiles of cpu/kernels/gemm_quad.h, 48 at a time one row at a time; the bits are the same.
// Pure functions: any number may run at once on disjoint row ranges.
void gemm_q4_0_plain(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N,
                     uint64_t r0, uint64_t r1);
void gemm_q5_0_plain(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N,
                     uint64_t r0, uint64_t r1);
void gemm_q8_0_plain(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N,
                     uint64_t r0, uint64_t r1);
void gemm_q4_k_plain(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N,
                     uint64_t r0, uint64_t r1);
void gemm_q5_k_plain(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N,
                     uint64_t r0, uint64_t r1);
void gemm_q6_k_plain(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N,
                     uint64_t r0, uint64_t r1);

// The single-column four-row loop: rows r .. r+3 of W times column 0 of `qa`, written to
// out[r .. r+3], with exactly the f32 operations of the plain kernels for one column (exact
// integer dot per 32-value block, then acc + f32(dot) * (d_x * f), or for Q4_K/Q5_K
// acc + ((f32(dot) * f) - (f32(s_x) * fm)) * d_x): a column gives the same bits whether it is
// multiplied alone or with others (one-token decoding and batched verification agree).
// Needs r + 4 <= W.rows and one of the six integer-path types (anything else writes zeros).
void matvec_four_rows(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t r);

}  // namespace orvo

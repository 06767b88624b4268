#pragma once

#include <cstdint>

#include "cpu/quantize.h"
#include "cpu/weight_matrix.h"

namespace orvo {

// The plain-layout kernels' wide tiles (Q4_0, Q5_0, Q8_0, Q4_K, Q5_K, Q6_K in their GGUF
// block layout): rows [r0, r1) times columns 0 .. N-1 of activations quantized with the quad
// layout (`qa.quads` != 0, N <= 4 * qa.quads, width W.cols holding at least one block).
// Writes out[c * W.rows + r] for exactly those rows and columns, with the bits of the narrow
// tiles (cpu/gemm_plain.h): the same exact integer block sums and, per column, the same f32
// operations in block order. Columns go in tiles of up to 48, one row at a time. Another
// type writes zeros. Pure: disjoint row ranges may run in parallel.
void gemm_quads(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N, uint64_t r0,
                uint64_t r1);

}  // namespace orvo

#pragma once

#include <cstdint>

#include "cpu/weight_matrix.h"

namespace orvo {

// Decodes values start .. start+count-1 of one tensor row (type = GGUF code, row = its first
// byte) into out[0 .. count-1]. Types: F32, F16, BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q4_K,
// Q5_K, Q6_K (standard GGUF encodings, each value computed in f32 in the GGUF order, e.g.
// Q4_K: f32(n) * (f32(sc) * d) - f32(m) * dmin). Block types decode whole blocks from the
// block holding `start` until `count` values are written; pass multiples of the block size.
// Any other code writes `count` zeros. Pure; callable from any thread.
void dequantize_row(uint32_t type, const uint8_t* row, uint64_t start, float* out, uint64_t count);

// The f32 dot product with the engine's fixed order: below 32 values a plain left-to-right
// sum; otherwise 32 partial sums over whole 32-value chunks, folded F[l] = S[l] + S[l+16],
// summed F[0] + .. + F[15] left to right, then the tail products added one by one.
float dot_f32(const float* a, const float* b, uint64_t n);

// The f32 fallback product: rows [r0, r1) of W (any weight type) times N unquantized input
// columns (column c at x + c * W.cols) into out[c * W.rows + r]; writes nothing else.
// F32 rows: out = dot(row, column). Other types: each row is decoded in pieces of 256 values
// into a stack buffer and acc[c] += dot(piece, column piece) per piece. Any N is accepted
// (columns are taken 64 at a time). No allocation; runs on disjoint row ranges in parallel.
void matmul_dequant_rows(const WeightMatrix& W, const float* x, float* out, uint64_t N, uint64_t r0,
                         uint64_t r1);

}  // namespace orvo

#pragma once

#include <cstdint>

#include "cpu/quantize.h"
#include "cpu/worker_pool.h"
#include "cpu/weight_matrix.h"

namespace orvo {

// The one entry point for a quantized weight matrix (Q4_0, Q5_0, Q8_0, Q4_K, Q5_K, Q6_K)
// times int8 activations: computes rows [r0, r1) of columns 0 .. N-1 into
// out[c * W.rows + r] and writes nothing else.
//   - W.repacked set, Q4_0/Q5_0/Q8_0: the repacked kernel over the whole row groups inside
//     [r0, r1); rows outside whole groups (a range or a matrix not aligned to 4) go through
//     the plain kernel, so every requested row is written.
//   - W.repacked set, Q4_K/Q5_K/Q6_K: the repacked K-quant kernels by column pairs, four
//     pairs while four remain, then two, then one (cpu/kernels/gemm_x4.h), with the same
//     edge-row rule.
//   - N = 1: the four-row loop for each whole group of four rows from r0, the plain kernel
//     for the 0-3 rows left; N > 1, or a record quantized with the quad layout: one
//     plain-kernel call. So is a repacked matrix whose
//     activations were made without the pair layout (the repacked copy is then ignored).
// `qa` must hold N columns quantized with width W.cols. A type outside the six writes zeros
// (callers send those types to `matmul_dequant_rows`). Pure: any number of calls may run
// at once on disjoint row ranges.
void qgemm_rows(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N,
                uint64_t r0, uint64_t r1);

// Context of `matvec_task`: one matrix times one column.
struct MatvecJob {
    WeightMatrix weight;                    // copy of the matrix view
    const QuantActivations* quant = nullptr;  // the column, quantized with width weight.cols
    const float* input = nullptr;           // the same column unquantized (fallback types)
    float* out = nullptr;                   // weight.rows floats
};

// Pool task: rows [begin, end) of the job (qgemm_rows with one column for the six integer
// types, matmul_dequant_rows otherwise).
void matvec_task(void* job, uint64_t begin, uint64_t end);

// out[row] = row . x for every row of W, over `pool`. `qa` must already hold x quantized as a
// single column (quantize_activations with n = 1). Products under 2^20 weight values run on
// the calling thread; larger ones in chunks of about M / (2 * threads) rows, a multiple of 4
// (at least 4), so the four-row loop is never broken up. Launch rules of the pool apply.
void parallel_matvec(WorkerPool& pool, const QuantActivations& qa, const WeightMatrix& W, const float* x,
                     float* out);

}  // namespace orvo

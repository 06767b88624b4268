#pragma once

// The prefill GEMM path: fp16 copies of the seven projection matrices of every layer, built
// once at set-up, multiplied with fp16 activations on the tensor cores (f32 sums). Steps of
// more than 8 tokens use it when the copies exist.

#include <cstdint>

#include "cuda/engine.h"

namespace orvo {

// Builds the fp16 copy of wq, wk, wv, wo, gate, up and down of every layer (k_dequant_f16,
// all enqueued, one wait at the end) and sets fp16_weights. Errors: OutOfMemory (the driver's
// out-of-memory result, no line), CudaError (reported). On failure the copies already made are
// freed again and no matrix refers to one.
Status cuda_build_fp16_cache(CudaEngine& engine);

// Enqueues c[i * ldc + j] (+)= sum_t a[i][t] * w[j][t] for the `m` fp16 activation rows at `a`
// and the fp16 copy of `matrix` (which must exist): k_gemm_wg when the device has it,
// cuda_no_wg is off and the row length is a multiple of 64; k_gemm otherwise. m is 1..256 and
// ldc at least the matrix's rows. CudaError.
Status cuda_launch_gemm(CudaEngine& engine, const CudaMatrix& matrix, CUdeviceptr a, CUdeviceptr c, uint64_t ldc,
                        uint64_t m, bool accumulate);

// GEMM diagnostics (ORVO_CUDA_GEMMTEST), run by the set-up after its banner. The check compares
// the two GEMM kernels on layer 0's wq, gate and down with m = 37, 128, 200, 256 and reports
// differences, nondeterminism and input corruption; the bench times both kernels on layer 0's
// gate. Lines go to standard error without a level word. Errors: OutOfMemory, CudaError.
Status cuda_gemmcheck(CudaEngine& engine);
Status cuda_gemmbench(CudaEngine& engine);

// IEEE binary16 of `v`, rounded to nearest even (beyond the range: infinity; NaN stays NaN).
uint16_t cuda_f32_to_f16(float v);

}  // namespace orvo

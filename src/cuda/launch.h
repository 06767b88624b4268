#pragma once

// Kernel launchers of the GPU engine: each fills its kernel's parameters, picks the grid and
// enqueues one launch (or, for mat-vec groups, a few) on the engine's stream. None waits for
// the device or reads device memory, so every launcher may run while the stream is captured
// into a graph. A failing launch is reported under "cuLaunchKernel" and gives CudaError.

#include <cstdint>
#include <span>

#include "cuda/engine.h"

namespace orvo {

// One launch of `kernel` with grid (gx, gy, 1), `threads` threads and `shared` bytes of
// dynamic shared memory; `params` point at the parameter values in kernel order.
Status cuda_launch_kernel(CudaEngine& engine, CUfunction kernel, uint64_t gx, uint64_t gy, unsigned threads,
                          unsigned shared, void** params);

// One matrix of a mat-vec call: token t, row r goes to out[t * ldo + r] (ldo in floats).
struct MatvecTarget {
    const CudaMatrix* matrix;
    CUdeviceptr out;
    uint64_t ldo;
};

// The kernel shape for `n_tok` tokens over `rows` rows: one token r2_n1 from 192 rows per
// multiprocessor on (cuda_matvec_r 1 forces r1_n1, 2 or more r2_n1); 2..4 tokens r2_n4; more
// r2_n8.
uint32_t cuda_matvec_shape(uint64_t n_tok, uint64_t rows, uint64_t sm_count);

// Multiplies 1..3 matrices (all of row length `k`) with the engine's quantized activations
// (xq/xds from row act_row_offset), `n_tok` tokens (1..8), op kMqStore, kMqAdd or kMqGateUp.
// Matrices run in groups: for gateup the pair (gate, up); otherwise each run of matrices of
// one weight type is one launch, its rows concatenated. Groups after a failing one are not
// launched.
Status cuda_launch_matvec(CudaEngine& engine, std::span<const MatvecTarget> targets, uint64_t k, uint64_t n_tok,
                          uint32_t op);

// Element launchers (eps is the model's norm epsilon). The quantizing ones write from row 0 of
// xq/xds, so `rows` is at most 8 for them.
Status cuda_launch_norm_quant(CudaEngine& engine, CUdeviceptr x, CUdeviceptr w, uint64_t rows, uint64_t n);
Status cuda_launch_rmsnorm(CudaEngine& engine, CUdeviceptr x, CUdeviceptr w, CUdeviceptr out, CUdeviceptr out_half,
                           uint64_t rows, uint64_t n);
Status cuda_launch_to_half(CudaEngine& engine, CUdeviceptr src, CUdeviceptr dst, uint64_t count);
Status cuda_launch_rmsnorm_add(CudaEngine& engine, CUdeviceptr x, CUdeviceptr w, CUdeviceptr acc, uint64_t rows,
                               uint64_t n);
// `res_out` must differ from `res`.
Status cuda_launch_addnorm_quant(CudaEngine& engine, CUdeviceptr x, CUdeviceptr w1, CUdeviceptr res,
                                 CUdeviceptr res_out, CUdeviceptr w2, uint64_t rows, uint64_t n);

// k_act_mul over `count` values of (g, u): g = act(g) * u, GELU for gemma3 else SiLU.
Status cuda_launch_act_mul(CudaEngine& engine, CUdeviceptr g, CUdeviceptr u, uint64_t count);

}  // namespace orvo

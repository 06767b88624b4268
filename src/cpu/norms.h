#pragma once

// Norms and activations of the CPU forward pass: the row norm (RMSNorm, or LayerNorm when a
// bias is given), the GELU in its tanh form, SiLU, and the GELU-gated product of a GeGLU
// feed-forward network spread over the worker pool. Nothing here fails or allocates.

#include <cmath>
#include <cstdint>

#include "cpu/worker_pool.h"

namespace orvo {

// Normalises one row of n values into `out` (which may be `in`). Without a bias:
// RMSNorm, out_i = (in_i * r) * weight_i with r = 1 / sqrt(eps + sum(in^2) / n) in f32.
// With a bias: LayerNorm, mean and variance accumulated in double precision,
// out_i = ((in_i - mean) * r) * weight_i + bias_i. The weight multiplies as stored (no 1 is
// added). n = 0 writes nothing.
void rms_norm_row(float eps, float* out, const float* in, uint64_t n, const float* weight, const float* bias);

// GELU, tanh form: (0.5 x) (1 + tanh(0.7978846 (x + 0.044715 x^3))), in f32.
float gelu_tanh(float x);

// SiLU: x / (1 + exp(-x)), in f32.
inline float silu(float x) { return x / (1.0f + std::exp(-x)); }

// The GELU-gated product of one element: x / (exp(-1.5957692 (x + 0.044715 x^3)) + 1) * up,
// the same GELU written with the logistic sigmoid.
inline float geglu_value(float x, float up) {
    const float z = (((0.044715f * x) * x) * x + x) * -1.5957692f;
    return (x / (std::exp(z) + 1.0f)) * up;
}

// Context of `geglu_task`: work is counted in units of 16 consecutive floats.
struct GegluJob {
    float* gate = nullptr;      // read and overwritten with the gated product
    const float* up = nullptr;  // read only, same length
    uint64_t len = 0;           // floats in each buffer
};

// Pool task: gate[i] = geglu_value(gate[i], up[i]) for the elements of units [begin, end).
void geglu_task(void* context, uint64_t begin, uint64_t end);

// Gates all `len` values of `gate` with `up`: whole units of 16 on the pool (chunks of at
// least 64 units; on the calling thread when one chunk covers them or the pool has one
// thread), and the last len mod 16 values on the calling thread with the same formula.
void run_geglu(WorkerPool& pool, float* gate, const float* up, uint64_t len);

}  // namespace orvo

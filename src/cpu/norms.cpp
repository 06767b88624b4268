/*
 * Computes per-row normalisation and element-wise gating for the CPU forward pass. `rms_norm_row`
 * uses an SSE sum of squares when no bias is given and double-precision mean and variance when one
 * is. `run_geglu` splits the gated product into 16-float units over the worker pool, and
 * `geglu_task` maps a unit range back to element indices. The remaining len mod 16 values are
 * handled on the calling thread.
 */
#include "cpu/norms.h"

#include <emmintrin.h>

namespace orvo {

namespace {

// Lanes [v0, v1, v2, v3]: the swap gives [v0+v1, v0+v1, v2+v3, v2+v3], movehl brings v2+v3 into
// lane 0, and add_ss returns the four-lane total in lane 0.
float hsum(__m128 v) {
    __m128 shuf = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
    __m128 sums = _mm_add_ps(v, shuf);
    shuf = _mm_movehl_ps(shuf, sums);
    return _mm_cvtss_f32(_mm_add_ss(sums, shuf));
}

// Sum of squares: blocks of 16 into four 4-lane accumulators, then the lanes, then the rest.
float sum_squares(const float* x, uint64_t n) {
    // Four independent accumulators, so the summation order differs from a sequential loop and
    // results can differ from one in the last bits.
    __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    uint64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128 x0 = _mm_loadu_ps(x + i), x1 = _mm_loadu_ps(x + i + 4);
        const __m128 x2 = _mm_loadu_ps(x + i + 8), x3 = _mm_loadu_ps(x + i + 12);
        a0 = _mm_add_ps(a0, _mm_mul_ps(x0, x0));
        a1 = _mm_add_ps(a1, _mm_mul_ps(x1, x1));
        a2 = _mm_add_ps(a2, _mm_mul_ps(x2, x2));
        a3 = _mm_add_ps(a3, _mm_mul_ps(x3, x3));
    }
    float ss = hsum(_mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3)));
    // The 0–15 leftover values are added one by one after the vector total.
    for (; i < n; ++i) ss += x[i] * x[i];
    return ss;
}

void geglu_range(float* gate, const float* up, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) gate[i] = geglu_value(gate[i], up[i]);
}

}  // namespace

void rms_norm_row(float eps, float* out, const float* in, uint64_t n, const float* weight, const float* bias) {
    if (n == 0) return;
    const float nf = static_cast<float>(n);
    if (!bias) {
        // With eps = 0 and all inputs zero this divides 1 by 0.
        const float r = 1.0f / std::sqrt(eps + sum_squares(in, n) / nf);
        for (uint64_t i = 0; i < n; ++i) out[i] = (in[i] * r) * weight[i];
        return;
    }
    // The mean is rounded to float before the deviations are taken, and each deviation is formed
    // in float and only then widened to double.
    double sum = 0.0;
    for (uint64_t i = 0; i < n; ++i) sum += static_cast<double>(in[i]);
    const float mean = static_cast<float>(sum / static_cast<double>(n));
    double var = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(in[i] - mean);
        var += d * d;
    }
    const float r = static_cast<float>(1.0 / std::sqrt(static_cast<double>(eps) + var / static_cast<double>(n)));
    for (uint64_t i = 0; i < n; ++i) out[i] = ((in[i] - mean) * r) * weight[i] + bias[i];
}

float gelu_tanh(float x) {
    const float y = (((0.044715f * x) * x) * x + x) * 0.7978846f;
    return (0.5f * x) * (1.0f + std::tanh(y));
}

void geglu_task(void* context, uint64_t begin, uint64_t end) {
    const auto& job = *static_cast<const GegluJob*>(context);
    // Unit u covers elements 16u .. 16u + 15, so a task never touches the tail past the last whole
    // unit.
    geglu_range(job.gate, job.up, begin * 16, end * 16);
}

void run_geglu(WorkerPool& pool, float* gate, const float* up, uint64_t len) {
    GegluJob job{gate, up, len};
    const uint64_t units = len / 16;
    // Example: 8 threads and len = 16400 give 1025 units; 1025 / 32 = 32, which is raised to 64.
    uint64_t chunk = units / (4 * pool.thread_count());
    if (chunk < 65) chunk = 64;
    if (units != 0) parallel_for(pool, &job, geglu_task, units, chunk);
    // The values past the last whole unit get the same gating on the calling thread.
    geglu_range(gate, up, units * 16, len);
}

}  // namespace orvo

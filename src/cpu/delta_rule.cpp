#include "cpu/delta_rule.h"

#include <emmintrin.h>

#include <cmath>

namespace orvo {

namespace {

// dst_i = src_i * (1 / max(eps, |src|)), |src| summed in order; a NaN norm counts as eps.
void l2_normalize(float* dst, const float* src, uint64_t n, float eps) {
    float ss = 0.0f;
    for (uint64_t i = 0; i < n; ++i) ss += src[i] * src[i];
    const float norm = std::sqrt(ss);
    const float den = std::isnan(norm) ? eps : (norm > eps ? norm : eps);
    const float inv = 1.0f / den;
    for (uint64_t i = 0; i < n; ++i) dst[i] = src[i] * inv;
}

// One value head: decays and updates S (d_k x d_v, row-major) in place and writes the head's
// output. Columns run in blocks of 16 (four 4-lane vectors), then one by one; each element
// sees the same operations in the same order either way.
void head_step(float* S, const float* kh, const float* qs, const float* v, float g, float beta, uint64_t d_k,
               uint64_t d_v, float* kv, float* o) {
    const uint64_t vec_end = d_v & ~uint64_t{15};
    for (uint64_t j = 0; j < d_v; ++j) kv[j] = 0.0f;
    const __m128 gv = _mm_set1_ps(g);
    // Decay, and read out the decayed state along the key.
    for (uint64_t i = 0; i < d_k; ++i) {
        float* row = S + i * d_v;
        const __m128 ki = _mm_set1_ps(kh[i]);
        uint64_t j = 0;
        for (; j < vec_end; j += 4) {
            const __m128 s = _mm_mul_ps(_mm_loadu_ps(row + j), gv);
            _mm_storeu_ps(row + j, s);
            _mm_storeu_ps(kv + j, _mm_add_ps(_mm_loadu_ps(kv + j), _mm_mul_ps(s, ki)));
        }
        for (; j < d_v; ++j) {
            row[j] = row[j] * g;
            kv[j] += row[j] * kh[i];
        }
    }
    // delta_j = (v_j - kv_j) * beta, kept in kv.
    for (uint64_t j = 0; j < d_v; ++j) kv[j] = (v[j] - kv[j]) * beta;
    for (uint64_t j = 0; j < d_v; ++j) o[j] = 0.0f;
    // Write the delta along the key, and read the new state along the scaled query.
    for (uint64_t i = 0; i < d_k; ++i) {
        float* row = S + i * d_v;
        const __m128 ki = _mm_set1_ps(kh[i]);
        const __m128 qi = _mm_set1_ps(qs[i]);
        uint64_t j = 0;
        for (; j < vec_end; j += 4) {
            const __m128 s = _mm_add_ps(_mm_loadu_ps(row + j), _mm_mul_ps(_mm_loadu_ps(kv + j), ki));
            _mm_storeu_ps(row + j, s);
            _mm_storeu_ps(o + j, _mm_add_ps(_mm_loadu_ps(o + j), _mm_mul_ps(s, qi)));
        }
        for (; j < d_v; ++j) {
            row[j] = row[j] + kv[j] * kh[i];
            o[j] += row[j] * qs[i];
        }
    }
}

}  // namespace

bool delta_rule_shape_supported(uint64_t d_k, uint64_t d_v) {
    return d_k >= 1 && d_k <= kDeltaRuleMaxHeadDim && d_v >= 1 && d_v <= kDeltaRuleMaxHeadDim;
}

void delta_rule_heads(const DeltaRuleJob& job, uint64_t begin, uint64_t end) {
    const uint64_t d_k = job.d_k, d_v = job.d_v, n_k = job.n_k;
    if (begin >= end) return;
    if (!delta_rule_shape_supported(d_k, d_v) || n_k == 0) {
        // Outside what the loader accepts: leave no output value unwritten.
        for (uint64_t i = begin * d_v; i < end * d_v; ++i) job.out[i] = 0.0f;
        return;
    }
    alignas(16) float q[kDeltaRuleMaxHeadDim];
    alignas(16) float k[kDeltaRuleMaxHeadDim];
    alignas(16) float kv[kDeltaRuleMaxHeadDim];
    alignas(16) float o[kDeltaRuleMaxHeadDim];
    const float eps = job.eps;
    const float scale = 1.0f / std::sqrt(static_cast<float>(d_k));
    const float dv_f = static_cast<float>(d_v);
    const float* queries = job.qkv;
    const float* keys = job.qkv + n_k * d_k;
    const float* values = job.qkv + 2 * n_k * d_k;

    for (uint64_t h = begin; h < end; ++h) {
        const uint64_t kh = h % n_k;
        l2_normalize(q, queries + kh * d_k, d_k, eps);
        l2_normalize(k, keys + kh * d_k, d_k, eps);
        for (uint64_t i = 0; i < d_k; ++i) q[i] = q[i] * scale;  // q^_i * scale, used as one factor

        const float beta = 1.0f / (1.0f + std::exp(-job.beta[h]));
        float t = job.alpha[h] + job.dt_bias[h];
        if (!(t > 20.0f)) t = std::log(std::exp(t) + 1.0f);
        const float g = std::exp(t * job.a[h]);

        head_step(job.state + h * d_k * d_v, k, q, values + h * d_v, g, beta, d_k, d_v, kv, o);

        // Gated RMS norm of the head's output.
        float ss = 0.0f;
        for (uint64_t j = 0; j < d_v; ++j) ss += o[j] * o[j];
        const float r = 1.0f / std::sqrt(ss / dv_f + eps);
        const float* z = job.gate + h * d_v;
        float* out = job.out + h * d_v;
        for (uint64_t j = 0; j < d_v; ++j) {
            const float y = (o[j] * r) * job.norm_weight[j];
            out[j] = (z[j] / (1.0f + std::exp(-z[j]))) * y;
        }
    }
}

void delta_rule_heads_task(void* context, uint64_t begin, uint64_t end) {
    delta_rule_heads(*static_cast<const DeltaRuleJob*>(context), begin, end);
}

void run_delta_rule_heads(WorkerPool& pool, const DeltaRuleJob& job) {
    parallel_for(pool, const_cast<DeltaRuleJob*>(&job), delta_rule_heads_task, job.n_v, 1);
}

}  // namespace orvo

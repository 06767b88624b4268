#include "cpu/attention.h"

#include <emmintrin.h>

#include <cmath>
#include <limits>

namespace orvo {

namespace {

float hsum(__m128 v) {
    __m128 shuf = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
    __m128 sums = _mm_add_ps(v, shuf);
    shuf = _mm_movehl_ps(shuf, sums);
    return _mm_cvtss_f32(_mm_add_ss(sums, shuf));
}

// Dot product: eight 4-lane accumulators over 32-float steps when n >= 32, then 4-float
// steps, then single values.
float dot(const float* a, const float* b, uint64_t n) {
    uint64_t i = 0;
    __m128 acc0 = _mm_setzero_ps();
    if (n >= 32) {
        __m128 acc1 = acc0, acc2 = acc0, acc3 = acc0, acc4 = acc0, acc5 = acc0, acc6 = acc0, acc7 = acc0;
        for (; i + 32 <= n; i += 32) {
            acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
            acc1 = _mm_add_ps(acc1, _mm_mul_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4)));
            acc2 = _mm_add_ps(acc2, _mm_mul_ps(_mm_loadu_ps(a + i + 8), _mm_loadu_ps(b + i + 8)));
            acc3 = _mm_add_ps(acc3, _mm_mul_ps(_mm_loadu_ps(a + i + 12), _mm_loadu_ps(b + i + 12)));
            acc4 = _mm_add_ps(acc4, _mm_mul_ps(_mm_loadu_ps(a + i + 16), _mm_loadu_ps(b + i + 16)));
            acc5 = _mm_add_ps(acc5, _mm_mul_ps(_mm_loadu_ps(a + i + 20), _mm_loadu_ps(b + i + 20)));
            acc6 = _mm_add_ps(acc6, _mm_mul_ps(_mm_loadu_ps(a + i + 24), _mm_loadu_ps(b + i + 24)));
            acc7 = _mm_add_ps(acc7, _mm_mul_ps(_mm_loadu_ps(a + i + 28), _mm_loadu_ps(b + i + 28)));
        }
        acc0 = _mm_add_ps(_mm_add_ps(_mm_add_ps(acc0, acc1), _mm_add_ps(acc2, acc3)),
                          _mm_add_ps(_mm_add_ps(acc4, acc5), _mm_add_ps(acc6, acc7)));
    }
    for (; i + 4 <= n; i += 4) acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
    float sum = hsum(acc0);
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

// out[d] += w * v[d] for d < n (each element on its own, so vector and scalar agree).
void add_scaled(float* out, const float* v, float w, uint64_t n) {
    const __m128 wv = _mm_set1_ps(w);
    uint64_t d = 0;
    for (; d + 8 <= n; d += 8) {
        _mm_storeu_ps(out + d, _mm_add_ps(_mm_loadu_ps(out + d), _mm_mul_ps(wv, _mm_loadu_ps(v + d))));
        _mm_storeu_ps(out + d + 4, _mm_add_ps(_mm_loadu_ps(out + d + 4), _mm_mul_ps(wv, _mm_loadu_ps(v + d + 4))));
    }
    for (; d < n; ++d) out[d] += w * v[d];
}

// Rows this many positions ahead are prefetched: a position's work over several heads is long
// enough that the core does not run ahead into the next rows' cache misses by itself.
constexpr uint64_t kPrefetchRows = 8;

void prefetch_row(const float* row, uint64_t n) {
    for (uint64_t i = 0; i < n; i += 16) _mm_prefetch(reinterpret_cast<const char*>(row + i), _MM_HINT_T0);
}

// Query heads that share one KV head, over positions [s, e): head j reads q + j * hd, writes
// scores + j * score_stride and out + j * hd; k and v point at the KV head in position 0's row.
// Each position's key and value row is read once for all the heads while it is in L1; every
// head's operations are those of attending alone, in the same order.
void attend_group(const float* q, uint64_t heads, const float* k, const float* v, uint64_t stride, uint64_t hd,
                  uint64_t s, uint64_t e, float scale, float* scores, uint64_t score_stride, float* out) {
    for (uint64_t d = 0; d < heads * hd; ++d) out[d] = 0.0f;
    if (s >= e) return;
    constexpr uint64_t kMaxHeads = 8;
    for (uint64_t j0 = 0; j0 < heads; j0 += kMaxHeads) {
        const uint64_t g = heads - j0 < kMaxHeads ? heads - j0 : kMaxHeads;
        float m[kMaxHeads], inv[kMaxHeads];
        for (uint64_t j = 0; j < g; ++j) m[j] = -std::numeric_limits<float>::infinity();
        for (uint64_t p = s; p < e && p < s + kPrefetchRows; ++p) prefetch_row(k + p * stride, hd);
        for (uint64_t p = s; p < e; ++p) {
            if (p + kPrefetchRows < e) prefetch_row(k + (p + kPrefetchRows) * stride, hd);
            const float* kp = k + p * stride;
            for (uint64_t j = 0; j < g; ++j) {
                const float score = dot(q + (j0 + j) * hd, kp, hd) * scale;
                scores[(j0 + j) * score_stride + p - s] = score;
                // std::fmax without the call: m starts at -inf and never takes a NaN (a NaN
                // score compares false), and which zero it keeps cannot change exp(x - m)
                if (score > m[j]) m[j] = score;
            }
        }
        const uint64_t count = e - s;
        for (uint64_t i = 0; i < count && i < kPrefetchRows; ++i) prefetch_row(v + (s + i) * stride, hd);
        for (uint64_t j = 0; j < g; ++j) {
            float* row = scores + (j0 + j) * score_stride;
            float sum = 0.0f;
            for (uint64_t i = 0; i < count; ++i) {
                const float x = std::exp(row[i] - m[j]);
                row[i] = x;
                sum += x;
            }
            inv[j] = 1.0f / sum;
        }
        // The weighted sum of the value rows: each 32-value slice of a head's output stays in
        // registers over all positions (out[d] + w * v[d] per position, in position order, as
        // add_scaled does it); the values past the last whole slice go through add_scaled.
        const uint64_t wide = hd - hd % 32;
        for (uint64_t j = 0; j < g; ++j) {
            float* o = out + (j0 + j) * hd;
            const float* w = scores + (j0 + j) * score_stride;
            const float wi = inv[j];
            for (uint64_t d = 0; d < wide; d += 32) {
                __m128 a0 = _mm_loadu_ps(o + d), a1 = _mm_loadu_ps(o + d + 4), a2 = _mm_loadu_ps(o + d + 8),
                       a3 = _mm_loadu_ps(o + d + 12), a4 = _mm_loadu_ps(o + d + 16), a5 = _mm_loadu_ps(o + d + 20),
                       a6 = _mm_loadu_ps(o + d + 24), a7 = _mm_loadu_ps(o + d + 28);
                const bool first = j == 0 && d == 0;
                for (uint64_t i = 0; i < count; ++i) {
                    if (first && i + kPrefetchRows < count) prefetch_row(v + (s + i + kPrefetchRows) * stride, hd);
                    const float* vp = v + (s + i) * stride + d;
                    const __m128 wv = _mm_set1_ps(w[i] * wi);
                    a0 = _mm_add_ps(a0, _mm_mul_ps(wv, _mm_loadu_ps(vp)));
                    a1 = _mm_add_ps(a1, _mm_mul_ps(wv, _mm_loadu_ps(vp + 4)));
                    a2 = _mm_add_ps(a2, _mm_mul_ps(wv, _mm_loadu_ps(vp + 8)));
                    a3 = _mm_add_ps(a3, _mm_mul_ps(wv, _mm_loadu_ps(vp + 12)));
                    a4 = _mm_add_ps(a4, _mm_mul_ps(wv, _mm_loadu_ps(vp + 16)));
                    a5 = _mm_add_ps(a5, _mm_mul_ps(wv, _mm_loadu_ps(vp + 20)));
                    a6 = _mm_add_ps(a6, _mm_mul_ps(wv, _mm_loadu_ps(vp + 24)));
                    a7 = _mm_add_ps(a7, _mm_mul_ps(wv, _mm_loadu_ps(vp + 28)));
                }
                _mm_storeu_ps(o + d, a0), _mm_storeu_ps(o + d + 4, a1), _mm_storeu_ps(o + d + 8, a2);
                _mm_storeu_ps(o + d + 12, a3), _mm_storeu_ps(o + d + 16, a4), _mm_storeu_ps(o + d + 20, a5);
                _mm_storeu_ps(o + d + 24, a6), _mm_storeu_ps(o + d + 28, a7);
            }
            if (wide < hd)
                for (uint64_t i = 0; i < count; ++i) {
                    if (wide == 0 && j == 0 && i + kPrefetchRows < count)
                        prefetch_row(v + (s + i + kPrefetchRows) * stride, hd);
                    add_scaled(o + wide, v + (s + i) * stride + wide, w[i] * wi, hd - wide);
                }
        }
    }
}

// KV head of query head h. A head count that is not a multiple of the KV heads (outside what
// the loader accepts) still never reads past the last KV head.
uint64_t kv_head_of(uint64_t h, uint64_t n_head, uint64_t n_kv) {
    if (n_kv <= 1) return 0;
    uint64_t group = n_head / n_kv;
    if (group == 0) group = 1;
    const uint64_t g = h / group;
    return g < n_kv ? g : n_kv - 1;
}

}  // namespace

KvLayerView uniform_kv_layer(const float* k_cache, const float* v_cache, uint64_t layer, uint64_t n_ctx,
                             uint64_t n_kv, uint64_t head_dim) {
    const uint64_t stride = n_kv * head_dim;
    const uint64_t offset = layer * n_ctx * stride;
    return {k_cache + offset, v_cache + offset, stride};
}

KvLayerView offset_kv_layer(const float* k_cache, const float* v_cache, uint64_t offset, uint64_t row_stride) {
    return {k_cache + offset, v_cache + offset, row_stride};
}

void attention_heads(const AttentionJob& job, uint64_t begin, uint64_t end) {
    const uint64_t hd = job.head_dim;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    for (uint64_t h = begin; h < end;) {
        const uint64_t g = kv_head_of(h, job.n_head, job.n_kv);
        uint64_t h1 = h + 1;
        while (h1 < end && kv_head_of(h1, job.n_head, job.n_kv) == g) ++h1;
        attend_group(job.query + h * hd, h1 - h, job.kv.k + g * hd, job.kv.v + g * hd, job.kv.row_stride, hd, 0,
                     job.pos + 1, scale, job.scores + h * job.score_stride, job.score_stride, job.out + h * hd);
        h = h1;
    }
}

void attention_heads_sliding(const SlidingAttentionJob& job, uint64_t begin, uint64_t end) {
    const uint64_t hd = job.head_dim;
    uint64_t s = 0;
    if (job.sliding && job.window != 0 && job.pos >= job.window) s = job.pos - job.window + 1;
    for (uint64_t h = begin; h < end;) {
        const uint64_t g = kv_head_of(h, job.n_head, job.n_kv);
        uint64_t h1 = h + 1;
        while (h1 < end && kv_head_of(h1, job.n_head, job.n_kv) == g) ++h1;
        attend_group(job.query + h * hd, h1 - h, job.kv.k + g * hd, job.kv.v + g * hd, job.kv.row_stride, hd, s,
                     job.end, job.scale, job.scores + h * job.score_stride, job.score_stride, job.out + h * hd);
        h = h1;
    }
}

void attention_rows(const AttentionRowsJob& job, uint64_t begin, uint64_t end) {
    const uint64_t hd = job.head_dim;
    if (begin >= end) return;
    attend_group(job.query + begin * hd, end - begin, job.kv.k, job.kv.v, job.kv.row_stride, hd, job.from, job.to,
                 1.0f, job.scores + begin * job.score_stride, job.score_stride, job.out + begin * hd);
}

uint64_t attention_head_chunk(uint64_t n_head, uint64_t n_kv, uint64_t threads) {
    uint64_t chunk = n_kv == 0 ? 1 : n_head / n_kv;
    if (chunk == 0) chunk = 1;
    while (chunk % 2 == 0 && n_head / chunk < threads) chunk /= 2;
    return chunk;
}

void attention_heads_task(void* context, uint64_t begin, uint64_t end) {
    attention_heads(*static_cast<const AttentionJob*>(context), begin, end);
}
void attention_heads_sliding_task(void* context, uint64_t begin, uint64_t end) {
    attention_heads_sliding(*static_cast<const SlidingAttentionJob*>(context), begin, end);
}
void attention_rows_task(void* context, uint64_t begin, uint64_t end) {
    attention_rows(*static_cast<const AttentionRowsJob*>(context), begin, end);
}

void run_attention_heads(WorkerPool& pool, const AttentionJob& job) {
    parallel_for(pool, const_cast<AttentionJob*>(&job), attention_heads_task, job.n_head,
                 attention_head_chunk(job.n_head, job.n_kv, pool.thread_count()));
}

void run_attention_heads_sliding(WorkerPool& pool, const SlidingAttentionJob& job) {
    parallel_for(pool, const_cast<SlidingAttentionJob*>(&job), attention_heads_sliding_task, job.n_head,
                 attention_head_chunk(job.n_head, job.n_kv, pool.thread_count()));
}

void run_attention_rows(WorkerPool& pool, const AttentionRowsJob& job, uint64_t rows) {
    const uint64_t span = job.to > job.from ? job.to - job.from : 0;
    // Small products are not worth waking the workers for.
    const unsigned __int128 work = static_cast<unsigned __int128>(span) * rows * job.head_dim;
    if (work >= 65536 && rows > 1)
        parallel_for(pool, const_cast<AttentionRowsJob*>(&job), attention_rows_task, rows, 1);
    else
        attention_rows(job, 0, rows);
}

}  // namespace orvo

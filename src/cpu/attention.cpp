#include "cpu/attention.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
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

// o[0..32) += (w[i] * wi) * v_i[0..32) for the rows v_i = v + i * stride, i in [0, count), in row
// order, with the slice held in registers over all rows; `before(i)` runs ahead of row i (a
// prefetch). The operations per value are add_scaled's.
template <typename Before>
[[gnu::always_inline]] inline void weighted_slice32(float* o, const float* v, uint64_t stride, const float* w, float wi,
                                                    uint64_t count, Before before) {
    __m128 a0 = _mm_loadu_ps(o), a1 = _mm_loadu_ps(o + 4), a2 = _mm_loadu_ps(o + 8), a3 = _mm_loadu_ps(o + 12),
           a4 = _mm_loadu_ps(o + 16), a5 = _mm_loadu_ps(o + 20), a6 = _mm_loadu_ps(o + 24), a7 = _mm_loadu_ps(o + 28);
    for (uint64_t i = 0; i < count; ++i) {
        before(i);
        const float* vp = v + i * stride;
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
    _mm_storeu_ps(o, a0), _mm_storeu_ps(o + 4, a1), _mm_storeu_ps(o + 8, a2), _mm_storeu_ps(o + 12, a3);
    _mm_storeu_ps(o + 16, a4), _mm_storeu_ps(o + 20, a5), _mm_storeu_ps(o + 24, a6), _mm_storeu_ps(o + 28, a7);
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
                const bool first = j == 0 && d == 0;
                weighted_slice32(o + d, v + s * stride + d, stride, w, wi, count, [&](uint64_t i) {
                    if (first && i + kPrefetchRows < count) prefetch_row(v + (s + i + kPrefetchRows) * stride, hd);
                });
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

// ---- Batches: tiles of query rows over shared key and value rows ----

// Query rows (token x head) of one tile: each key row is read once for all of them.
constexpr uint64_t kTileRows = 16;
// Positions whose value rows are weighted into every row of a tile while they are in L1.
constexpr uint64_t kValueBlock = 16;

// Lane x of the result is (c_x[0] + c_x[1]) + (c_x[2] + c_x[3]): hsum of each vector, four at once.
inline __m128 hsum4(__m128 c0, __m128 c1, __m128 c2, __m128 c3) {
    const __m128 t0 = _mm_unpacklo_ps(c0, c1), t1 = _mm_unpacklo_ps(c2, c3);
    const __m128 t2 = _mm_unpackhi_ps(c0, c1), t3 = _mm_unpackhi_ps(c2, c3);
    const __m128 r0 = _mm_movelh_ps(t0, t1), r1 = _mm_movehl_ps(t1, t0);
    const __m128 r2 = _mm_movelh_ps(t2, t3), r3 = _mm_movehl_ps(t3, t2);
    return _mm_add_ps(_mm_add_ps(r0, r1), _mm_add_ps(r2, r3));
}

// Accumulator j of dot() for two key rows: lanes 4j .. 4j + 3 of every 32-value step, in
// step order. dot() starts the accumulator at zero; the first product is taken as it is,
// since 0 + x is x except that it turns -0 into +0: the sums that follow can then differ only
// in the sign of a zero, and a score of either zero gives the same maximum test and the same
// exp(score - max), so the weights and outputs keep their bits.
template <int kSteps>
[[gnu::always_inline]] inline void dot2_acc(const float* q, const float* k0, const float* k1, uint64_t steps,
                                             uint64_t j, __m128& a0, __m128& a1) {
    const uint64_t n = kSteps > 0 ? kSteps : steps;
    const uint64_t o = 4 * j;
    __m128 qv = _mm_loadu_ps(q + o);
    a0 = _mm_mul_ps(qv, _mm_loadu_ps(k0 + o));
    a1 = _mm_mul_ps(qv, _mm_loadu_ps(k1 + o));
    for (uint64_t s = 1; s < n; ++s) {
        const uint64_t i = 32 * s + o;
        qv = _mm_loadu_ps(q + i);
        a0 = _mm_add_ps(a0, _mm_mul_ps(qv, _mm_loadu_ps(k0 + i)));
        a1 = _mm_add_ps(a1, _mm_mul_ps(qv, _mm_loadu_ps(k1 + i)));
    }
}

// dot()'s eight accumulators of two key rows folded in dot()'s tree:
// ((acc0 + acc1) + (acc2 + acc3)) + ((acc4 + acc5) + (acc6 + acc7)). The accumulators are
// independent, so each is formed whole in turn.
template <int kSteps>
[[gnu::always_inline]] inline void dot2_wide(const float* q, const float* k0, const float* k1, uint64_t steps,
                                              __m128& c0, __m128& c1) {
    __m128 a0, a1, b0, b1;
    dot2_acc<kSteps>(q, k0, k1, steps, 0, a0, a1);
    dot2_acc<kSteps>(q, k0, k1, steps, 1, b0, b1);
    __m128 l0 = _mm_add_ps(a0, b0), l1 = _mm_add_ps(a1, b1);
    dot2_acc<kSteps>(q, k0, k1, steps, 2, a0, a1);
    dot2_acc<kSteps>(q, k0, k1, steps, 3, b0, b1);
    l0 = _mm_add_ps(l0, _mm_add_ps(a0, b0));
    l1 = _mm_add_ps(l1, _mm_add_ps(a1, b1));
    dot2_acc<kSteps>(q, k0, k1, steps, 4, a0, a1);
    dot2_acc<kSteps>(q, k0, k1, steps, 5, b0, b1);
    const __m128 h0 = _mm_add_ps(a0, b0), h1 = _mm_add_ps(a1, b1);
    dot2_acc<kSteps>(q, k0, k1, steps, 6, a0, a1);
    dot2_acc<kSteps>(q, k0, k1, steps, 7, b0, b1);
    c0 = _mm_add_ps(l0, _mm_add_ps(h0, _mm_add_ps(a0, b0)));
    c1 = _mm_add_ps(l1, _mm_add_ps(h1, _mm_add_ps(a1, b1)));
}

// dot(q, k + x * stride, n) in lane x for x < 4, each lane by dot()'s operations in dot()'s
// order. kSteps: n / 32 when fixed at compile time (n a multiple of 32), else 0.
template <int kSteps>
inline __m128 dot4(const float* q, const float* k, uint64_t stride, uint64_t n) {
    const float* k0 = k;
    const float* k1 = k + stride;
    const float* k2 = k + 2 * stride;
    const float* k3 = k + 3 * stride;
    const uint64_t steps = kSteps > 0 ? kSteps : n / 32;
    __m128 c0 = _mm_setzero_ps(), c1 = c0, c2 = c0, c3 = c0;
    if (steps > 0) {
        dot2_wide<kSteps>(q, k0, k1, steps, c0, c1);
        dot2_wide<kSteps>(q, k2, k3, steps, c2, c3);
    }
    uint64_t i = 32 * steps;
    if (kSteps == 0) {
        for (; i + 4 <= n; i += 4) {
            const __m128 qv = _mm_loadu_ps(q + i);
            c0 = _mm_add_ps(c0, _mm_mul_ps(qv, _mm_loadu_ps(k0 + i)));
            c1 = _mm_add_ps(c1, _mm_mul_ps(qv, _mm_loadu_ps(k1 + i)));
            c2 = _mm_add_ps(c2, _mm_mul_ps(qv, _mm_loadu_ps(k2 + i)));
            c3 = _mm_add_ps(c3, _mm_mul_ps(qv, _mm_loadu_ps(k3 + i)));
        }
    }
    __m128 sum = hsum4(c0, c1, c2, c3);
    if (kSteps == 0)
        for (; i < n; ++i) sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(q[i]), _mm_setr_ps(k0[i], k1[i], k2[i], k3[i])));
    return sum;
}

using Dot4 = __m128 (*)(const float*, const float*, uint64_t, uint64_t);

Dot4 dot4_for(uint64_t hd) {
    switch (hd) {
        case 64: return dot4<2>;
        case 128: return dot4<4>;
        case 256: return dot4<8>;
        default: return dot4<0>;
    }
}

// The rows' attention range.
struct RowRange {
    uint64_t s, e;
};
RowRange row_range(const BatchAttentionJob& job, uint64_t t) {
    const uint64_t p = job.position + t;
    const uint64_t s = job.window != 0 && p >= job.window ? p - job.window + 1 : 0;
    return {s, job.causal ? p + 1 : job.end};
}

// How a batch is cut into tiles: heads in groups of one KV head (`group` heads), each group in
// `chunks` runs of at most `heads` heads; tokens in runs of `tokens`.
struct TilePlan {
    uint64_t group, groups, chunks, heads, tokens, tiles, jobs;
};

TilePlan plan_tiles(const BatchAttentionJob& job, uint64_t lanes, uint64_t max_rows) {
    TilePlan p{};
    // A head count that is not a multiple of the KV heads: every head alone (kv_head_of).
    p.group = job.n_kv == 0 ? job.n_head : job.n_head % job.n_kv == 0 ? job.n_head / job.n_kv : 1;
    p.groups = job.n_head / p.group;
    p.chunks = (p.group + max_rows - 1) / max_rows;
    auto settle = [&] {
        p.heads = (p.group + p.chunks - 1) / p.chunks;
        p.tiles = (job.rows + p.tokens - 1) / p.tokens;
        p.jobs = p.groups * p.chunks * p.tiles;
    };
    p.tokens = std::max<uint64_t>(1, max_rows / ((p.group + p.chunks - 1) / p.chunks));
    settle();
    while (p.jobs < lanes && p.tokens > 1) {
        p.tokens = (p.tokens + 1) / 2;
        settle();
    }
    while (p.jobs < lanes && p.heads > 1) {
        ++p.chunks;
        settle();
    }
    return p;
}

// One tile: heads [h0, h1) of KV head `g` for tokens [t0, t1), score rows (token-major) from
// `scratch`. Every row's operations are attend_group's for that token alone.
void attend_tile(const BatchAttentionJob& job, uint64_t g, uint64_t h0, uint64_t h1, uint64_t t0, uint64_t t1,
                 float* scratch) {
    const uint64_t hd = job.head_dim, stride = job.kv.row_stride, ss = job.score_stride;
    const uint64_t nh = h1 - h0, qrow = job.n_head * hd;
    const float* k = job.kv.k + g * hd;
    const float* v = job.kv.v + g * hd;
    const float scale = job.scale;
    const __m128 scale4 = _mm_set1_ps(scale);
    const Dot4 dot4_fn = dot4_for(hd);
    float m[kTileRows];
    __m128 m4[kTileRows];
    const uint64_t rows = (t1 - t0) * nh;
    for (uint64_t r = 0; r < rows; ++r) {
        m[r] = -std::numeric_limits<float>::infinity();
        m4[r] = _mm_set1_ps(m[r]);
    }
    const RowRange first = row_range(job, t0), last = row_range(job, t1 - 1);
    const uint64_t S = first.s, E = std::max(first.e, last.e);

    // Scores, four positions at a time for the rows whose range holds all four, one at a time
    // at the edges of a range.
    for (uint64_t p = S; p < E && p < S + 2 * 4; ++p) prefetch_row(k + p * stride, hd);
    for (uint64_t p = S; p < E; p += 4) {
        for (uint64_t x = p + 8; x < p + 12 && x < E; ++x) prefetch_row(k + x * stride, hd);
        const uint64_t pe = std::min(p + 4, E);
        for (uint64_t t = t0; t < t1; ++t) {
            const RowRange rr = row_range(job, t);
            const uint64_t a = std::max(p, rr.s), b = std::min(pe, rr.e);
            if (a >= b) continue;
            const float* q = job.query + t * qrow + h0 * hd;
            float* sc = scratch + (t - t0) * nh * ss;
            const uint64_t r0 = (t - t0) * nh;
            if (a == p && b == p + 4) {
                const float* kp = k + p * stride;
                for (uint64_t j = 0; j < nh; ++j) {
                    const __m128 x = _mm_mul_ps(dot4_fn(q + j * hd, kp, stride, hd), scale4);
                    _mm_storeu_ps(sc + j * ss + (p - rr.s), x);
                    // a NaN score never becomes the maximum, as in attend_group
                    m4[r0 + j] = _mm_max_ps(x, m4[r0 + j]);
                }
            } else {
                for (uint64_t j = 0; j < nh; ++j)
                    for (uint64_t x = a; x < b; ++x) {
                        const float score = dot(q + j * hd, k + x * stride, hd) * scale;
                        sc[j * ss + x - rr.s] = score;
                        if (score > m[r0 + j]) m[r0 + j] = score;
                    }
            }
        }
    }

    // Softmax weights: the running maximum over the four lanes and the edges is the maximum
    // attend_group finds (the largest score that is not a NaN; only the sign of a zero maximum
    // can differ, and exp(x - m) cannot see it).
    float inv[kTileRows];
    for (uint64_t t = t0; t < t1; ++t) {
        const RowRange rr = row_range(job, t);
        const uint64_t count = rr.e > rr.s ? rr.e - rr.s : 0;
        for (uint64_t j = 0; j < nh; ++j) {
            const uint64_t r = (t - t0) * nh + j;
            float lanes[4];
            _mm_storeu_ps(lanes, m4[r]);
            float mr = m[r];
            for (float x : lanes)
                if (x > mr) mr = x;
            float* row = scratch + r * ss;
            float sum = 0.0f;
            for (uint64_t i = 0; i < count; ++i) {
                const float x = std::exp(row[i] - mr);
                row[i] = x;
                sum += x;
            }
            inv[r] = 1.0f / sum;
            float* o = job.out + t * qrow + (h0 + j) * hd;
            for (uint64_t d = 0; d < hd; ++d) o[d] = 0.0f;
        }
    }

    // Weighted value rows, a block of positions at a time: each row's output goes on from
    // where the last block left it, so every value is out[d] + w * v[d] per position in
    // position order, as in attend_group.
    const uint64_t wide = hd - hd % 32;
    for (uint64_t P = S; P < E; P += kValueBlock) {
        const uint64_t PE = std::min(P + kValueBlock, E);
        for (uint64_t t = t0; t < t1; ++t) {
            const RowRange rr = row_range(job, t);
            const uint64_t a = std::max(P, rr.s), b = std::min(PE, rr.e);
            if (a >= b) continue;
            for (uint64_t j = 0; j < nh; ++j) {
                const uint64_t r = (t - t0) * nh + j;
                if (t == t0 && PE + 2 * j < E) {
                    prefetch_row(v + (PE + 2 * j) * stride, hd);
                    if (PE + 2 * j + 1 < E) prefetch_row(v + (PE + 2 * j + 1) * stride, hd);
                }
                float* o = job.out + t * qrow + (h0 + j) * hd;
                const float* w = scratch + r * ss - rr.s;
                const float wi = inv[r];
                for (uint64_t d = 0; d < wide; d += 32)
                    weighted_slice32(o + d, v + a * stride + d, stride, w + a, wi, b - a, [](uint64_t) {});
                if (wide < hd)
                    for (uint64_t i = a; i < b; ++i) add_scaled(o + wide, v + i * stride + wide, w[i] * wi, hd - wide);
            }
        }
    }
}

struct BatchLanes {
    const BatchAttentionJob* job;
    TilePlan plan;
    uint64_t lane_rows;
    std::atomic<uint64_t> next{0};
};

// Pool task over lanes: a lane owns lane_rows score rows and takes tiles until none is left.
void batch_lanes_task(void* context, uint64_t begin, uint64_t end) {
    BatchLanes& b = *static_cast<BatchLanes*>(context);
    const BatchAttentionJob& job = *b.job;
    const TilePlan& p = b.plan;
    for (uint64_t lane = begin; lane < end; ++lane) {
        float* scratch = job.scores + lane * b.lane_rows * job.score_stride;
        for (uint64_t i = b.next.fetch_add(1, std::memory_order_relaxed); i < p.jobs;
             i = b.next.fetch_add(1, std::memory_order_relaxed)) {
            // consecutive tiles share their heads (and key and value rows) and differ in tokens
            const uint64_t tile = i % p.tiles, chunk = i / p.tiles % p.chunks, group = i / p.tiles / p.chunks;
            const uint64_t h0 = group * p.group + chunk * p.heads;
            const uint64_t h1 = std::min(h0 + p.heads, (group + 1) * p.group);
            const uint64_t t0 = tile * p.tokens, t1 = std::min(t0 + p.tokens, job.rows);
            if (h0 >= h1) continue;
            attend_tile(job, kv_head_of(h0, job.n_head, job.n_kv), h0, h1, t0, t1, scratch);
        }
    }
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

uint64_t batch_attention_score_rows(uint64_t threads) { return (threads == 0 ? 1 : threads) * kTileRows; }

void run_batch_attention(WorkerPool& pool, const BatchAttentionJob& job) {
    if (job.rows == 0 || job.n_head == 0) return;
    const RowRange last = row_range(job, job.rows - 1);
    const uint64_t span = last.e > row_range(job, 0).s ? last.e - row_range(job, 0).s : 0;
    // Small batches are not worth waking the workers for.
    const unsigned __int128 work = static_cast<unsigned __int128>(job.rows) * span * job.n_head * job.head_dim;
    const uint64_t score_rows = std::max<uint64_t>(1, job.score_rows);
    uint64_t lanes = work < (1u << 15) ? 1 : std::min(pool.thread_count(), score_rows / kTileRows);
    if (lanes == 0) lanes = 1;
    BatchLanes b;
    b.job = &job;
    b.lane_rows = std::min(kTileRows, score_rows / lanes);
    b.plan = plan_tiles(job, lanes, b.lane_rows);
    if (lanes == 1) batch_lanes_task(&b, 0, 1);
    else parallel_for(pool, &b, batch_lanes_task, lanes, 1);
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

#include "cpu/attention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>
#include "support/param_names.h"

namespace orvo {
namespace {

IoContext io;

WorkerPool& pool_of(uint64_t n) {
    static std::unique_ptr<WorkerPool> pools[5];
    if (!pools[n]) pools[n] = std::move(*worker_pool_init(io, n));
    return *pools[n];
}

std::vector<float> random_vec(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// Softmax attention of one query row over positions [s, e) in double precision, straight
// from the definition: w_p = exp(scale q.k_p) / sum exp(...), out = sum w_p v_p.
std::vector<double> reference(const float* q, const float* k, const float* v, uint64_t stride, uint64_t hd,
                              uint64_t s, uint64_t e, double scale) {
    std::vector<double> out(hd, 0.0);
    if (s >= e) return out;
    std::vector<double> w;
    double m = -INFINITY;
    for (uint64_t p = s; p < e; ++p) {
        double d = 0;
        for (uint64_t i = 0; i < hd; ++i) d += double(q[i]) * double(k[p * stride + i]);
        w.push_back(d * scale);
        m = std::max(m, w.back());
    }
    double sum = 0;
    for (auto& x : w) sum += (x = std::exp(x - m));
    for (uint64_t p = s; p < e; ++p)
        for (uint64_t i = 0; i < hd; ++i) out[i] += w[p - s] / sum * double(v[p * stride + i]);
    return out;
}

void expect_close(const float* got, const std::vector<double>& want, const char* what) {
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 2e-5 + 2e-5 * std::fabs(want[i])) << what << " element " << i;
}

// A KV cache of the uniform layout [layer][ctx][n_kv * hd] filled with random values.
struct Cache {
    uint64_t layers, ctx, n_kv, hd;
    std::vector<float> k, v;
    Cache(uint64_t layers_, uint64_t ctx_, uint64_t n_kv_, uint64_t hd_, uint32_t seed)
        : layers(layers_), ctx(ctx_), n_kv(n_kv_), hd(hd_),
          k(random_vec(layers_ * ctx_ * n_kv_ * hd_, seed, 0.5f)),
          v(random_vec(layers_ * ctx_ * n_kv_ * hd_, seed + 1)) {}
};

struct HeadsCase {
    uint64_t n_head, n_kv, hd, pos;
};

class AttentionHeads : public ::testing::TestWithParam<HeadsCase> {};

TEST_P(AttentionHeads, MatchesReferenceOnAnyThreadCount) {
    const HeadsCase c = GetParam();
    Cache cache(3, 40, c.n_kv, c.hd, 7);
    const uint64_t layer = 1;
    const auto query = random_vec(c.n_head * c.hd, 99);
    std::vector<float> first;
    for (uint64_t threads : {1u, 3u}) {
        std::vector<float> out(c.n_head * c.hd, NAN), scores(c.n_head * cache.ctx);
        AttentionJob job{uniform_kv_layer(cache.k.data(), cache.v.data(), layer, cache.ctx, c.n_kv, c.hd),
                         c.n_head, c.n_kv, c.hd, c.pos, scores.data(), cache.ctx, query.data(), out.data()};
        run_attention_heads(pool_of(threads), job);
        const uint64_t group = c.n_head / c.n_kv;
        for (uint64_t h = 0; h < c.n_head; ++h) {
            const uint64_t base = layer * cache.ctx * c.n_kv * c.hd + (h / group) * c.hd;
            const auto want = reference(query.data() + h * c.hd, cache.k.data() + base, cache.v.data() + base,
                                        c.n_kv * c.hd, c.hd, 0, c.pos + 1, 1.0 / std::sqrt(double(c.hd)));
            expect_close(out.data() + h * c.hd, want, "head");
        }
        if (first.empty()) first = out;
        else EXPECT_EQ(first, out) << "result depends on the thread count";
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, AttentionHeads,
                         ::testing::Values(HeadsCase{4, 4, 64, 0},    // position 0
                                           HeadsCase{8, 2, 64, 17},   // GQA: 4 query heads per KV head
                                           HeadsCase{6, 1, 80, 39},   // one KV head, whole context
                                           HeadsCase{3, 3, 7, 12},    // head dim below one vector step
                                           HeadsCase{2, 1, 35, 5}),
                         [](const auto& i) {
                             const HeadsCase& c = i.param;
                             return test::case_name({"heads", std::to_string(c.n_head), "kv", std::to_string(c.n_kv), "hd",
                                                     std::to_string(c.hd), "pos", std::to_string(c.pos)});
                         });  // 32-float steps plus a tail

// At position 0 there is one weight of exactly 1: the output is V row 0 of the head's KV head.
TEST(AttentionHeads, PositionZeroCopiesValueRow) {
    Cache cache(1, 8, 2, 32, 3);
    const auto query = random_vec(8 * 32, 5);
    std::vector<float> out(8 * 32), scores(8 * 8);
    AttentionJob job{uniform_kv_layer(cache.k.data(), cache.v.data(), 0, 8, 2, 32), 8, 2, 32, 0, scores.data(), 8,
                     query.data(), out.data()};
    run_attention_heads(pool_of(2), job);
    for (uint64_t h = 0; h < 8; ++h)
        for (uint64_t d = 0; d < 32; ++d) ASSERT_EQ(out[h * 32 + d], cache.v[(h / 4) * 32 + d]) << h;
}

// Equal scores over k positions give every position the weight 1/k: the output is the mean
// of the value rows.
TEST(AttentionHeads, EqualScoresAverageTheValues) {
    const uint64_t hd = 16, ctx = 10, pos = 6;
    Cache cache(1, ctx, 1, hd, 11);
    for (uint64_t p = 0; p < ctx; ++p)
        for (uint64_t d = 0; d < hd; ++d) cache.k[p * hd + d] = cache.k[d];
    const auto query = random_vec(hd, 2);
    std::vector<float> out(hd), scores(ctx);
    AttentionJob job{uniform_kv_layer(cache.k.data(), cache.v.data(), 0, ctx, 1, hd), 1, 1, hd, pos, scores.data(),
                     ctx, query.data(), out.data()};
    run_attention_heads(pool_of(1), job);
    for (uint64_t d = 0; d < hd; ++d) {
        double mean = 0;
        for (uint64_t p = 0; p <= pos; ++p) mean += cache.v[p * hd + d];
        ASSERT_NEAR(out[d], mean / (pos + 1), 1e-6);
    }
}

struct SlidingCase {
    bool sliding;
    uint64_t window, pos, end;
    uint64_t want_s, want_e;  // positions expected to be attended
};

class SlidingAttention : public ::testing::TestWithParam<SlidingCase> {};

TEST_P(SlidingAttention, AttendsTheWindow) {
    const SlidingCase c = GetParam();
    // Per-layer layout: the layer's region starts at an offset and its rows are wider than
    // its KV heads (another layer's head size).
    const uint64_t n_head = 4, n_kv = 2, hd = 24, stride = 64, offset = 100, ctx = 16;
    auto k = random_vec(offset + ctx * stride, 21, 0.5f), v = random_vec(offset + ctx * stride, 22);
    const auto query = random_vec(n_head * hd, 23);
    const float scale = 0.125f;
    std::vector<float> out(n_head * hd, NAN), scores(n_head * ctx);
    SlidingAttentionJob job{offset_kv_layer(k.data(), v.data(), offset, stride),
                            n_head, n_kv, hd, scale, c.sliding, c.window, c.pos, c.end, scores.data(), ctx,
                            query.data(), out.data()};
    run_attention_heads_sliding(pool_of(4), job);
    for (uint64_t h = 0; h < n_head; ++h) {
        const uint64_t base = offset + (h / 2) * hd;
        const auto want = reference(query.data() + h * hd, k.data() + base, v.data() + base, stride, hd, c.want_s,
                                    c.want_e, scale);
        expect_close(out.data() + h * hd, want, "sliding head");
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, SlidingAttention,
                         ::testing::Values(SlidingCase{true, 4, 10, 11, 7, 11},     // positions 7..10
                                           SlidingCase{true, 4, 2, 3, 0, 3},        // window not full yet
                                           SlidingCase{true, 4, 3, 4, 0, 4},        // pos = W - 1
                                           SlidingCase{false, 4, 10, 11, 0, 11},    // full layer of a sliding model
                                           SlidingCase{false, 4, 3, 9, 0, 9},       // image batch: sees later rows
                                           SlidingCase{true, 4, 12, 9, 0, 0},       // s = e = 9: zero output
                                           SlidingCase{true, 0, 10, 11, 0, 11}),
                         [](const auto& i) {
                             const SlidingCase& c = i.param;
                             return test::case_name({c.sliding ? "sliding" : "full", "window", std::to_string(c.window),
                                                     "pos", std::to_string(c.pos), "end", std::to_string(c.end)});
                         });   // no window size: full range

TEST(AttentionRows, SharedRangeOfKvHeadZero) {
    const uint64_t rows = 5, hd = 40, stride = 96, ctx = 300;
    auto k = random_vec(ctx * stride, 31, 0.3f), v = random_vec(ctx * stride, 32);
    const auto query = random_vec(rows * hd, 33);
    struct Range {
        uint64_t from, to;
    };
    // A big range goes to the pool, a small one stays on the caller, an empty one is zeros.
    for (Range r : {Range{0, 300}, Range{250, 300}, Range{3, 4}, Range{7, 7}}) {
        std::vector<float> out(rows * hd, NAN), scores(rows * ctx);
        AttentionRowsJob job{offset_kv_layer(k.data(), v.data(), 0, stride), hd, r.from, r.to, scores.data(), ctx,
                             query.data(), out.data()};
        run_attention_rows(pool_of(3), job, rows);
        for (uint64_t i = 0; i < rows; ++i) {
            const auto want = reference(query.data() + i * hd, k.data(), v.data(), stride, hd, r.from, r.to, 1.0);
            expect_close(out.data() + i * hd, want, "row");
        }
    }
}

// Heads of one KV head are attended together (each key and value row read once for all of
// them); a head's bits must not depend on which heads shared its call. Every job kind, over
// more positions than are prefetched ahead and more heads per KV head than one pass takes.
TEST(AttentionGrouping, HeadsTogetherGiveTheBitsOfOneAtATime) {
    struct Shape {
        uint64_t n_head, n_kv, hd, pos;
    };
    for (Shape c : {Shape{12, 1, 64, 39}, Shape{8, 2, 64, 30}, Shape{6, 3, 7, 12}, Shape{9, 1, 35, 3}}) {
        Cache cache(2, 48, c.n_kv, c.hd, 41);
        const auto query = random_vec(c.n_head * c.hd, 43);
        const KvLayerView kv = uniform_kv_layer(cache.k.data(), cache.v.data(), 1, cache.ctx, c.n_kv, c.hd);
        // Calls over [0, n), one head at a time, and over uneven runs of 1, 2, 3, ... heads.
        auto splits = [&](auto&& call) {
            std::vector<std::vector<float>> outs;
            for (int mode = 0; mode < 3; ++mode) {
                std::vector<float> out(c.n_head * c.hd, NAN), scores(c.n_head * cache.ctx);
                uint64_t step = 1;
                for (uint64_t h = 0; h < c.n_head;) {
                    const uint64_t len = mode == 0 ? c.n_head : mode == 1 ? 1 : step++;
                    const uint64_t e = std::min(c.n_head, h + len);
                    call(out.data(), scores.data(), h, e);
                    h = e;
                }
                outs.push_back(out);
            }
            return outs;
        };
        auto heads = splits([&](float* out, float* scores, uint64_t b, uint64_t e) {
            AttentionJob job{kv, c.n_head, c.n_kv, c.hd, c.pos, scores, cache.ctx, query.data(), out};
            attention_heads(job, b, e);
        });
        auto sliding = splits([&](float* out, float* scores, uint64_t b, uint64_t e) {
            SlidingAttentionJob job{kv, c.n_head, c.n_kv, c.hd, 0.3f, true, 20, c.pos, c.pos + 1, scores, cache.ctx,
                                    query.data(), out};
            attention_heads_sliding(job, b, e);
        });
        auto rows = splits([&](float* out, float* scores, uint64_t b, uint64_t e) {
            AttentionRowsJob job{kv, c.hd, 1, c.pos + 1, scores, cache.ctx, query.data(), out};
            attention_rows(job, b, e);
        });
        for (const auto* outs : {&heads, &sliding, &rows})
            for (size_t i = 1; i < outs->size(); ++i)
                ASSERT_EQ(0, std::memcmp((*outs)[0].data(), (*outs)[i].data(), (*outs)[0].size() * sizeof(float)))
                    << "heads " << c.n_head << " kv " << c.n_kv << " split " << i;
    }
}

// A batch of tokens attended in tiles gives every row the bits of that token attended alone,
// for every kind of range (causal, sliding window filling up inside the batch, image rows that
// see the whole batch, with and without a window), head dims with their own kernels (64, 128,
// 256) and with 4-value and single-value tails, grouped and ungrouped heads, batches smaller
// than a tile and longer than several, scratch smaller than one tile, and thread counts.
TEST(BatchAttention, TilesGiveTheBitsOfOneTokenAtATime) {
    struct Case {
        uint64_t n_head, n_kv, hd, window, position, rows;
        bool causal;
        uint64_t score_rows;  // 0: enough for every thread
    };
    const Case cases[] = {
        {32, 4, 64, 0, 37, 32, true, 0},    // llama shape, 8 query heads per KV head
        {8, 8, 128, 0, 5, 13, true, 0},     // no sharing, uneven token tiles
        {4, 1, 256, 6, 2, 9, true, 0},      // window fills up inside the batch
        {8, 2, 80, 0, 0, 7, false, 0},      // image rows: every row sees all 7
        {8, 4, 35, 5, 20, 12, false, 0},    // image rows under a window
        {6, 4, 7, 0, 3, 5, true, 0},        // heads not a multiple of the KV heads; tail only
        {12, 1, 64, 0, 41, 40, true, 5},    // scratch of 5 rows: tiles of fewer heads
        {2, 1, 64, 3, 0, 2, true, 0},       // two rows from position 0
        {16, 2, 96, 0, 50, 1, true, 0},     // one row
        {8, 1, 64, 16, 60, 33, true, 0},    // window of 16 behind each row, long batch
    };
    for (const Case& c : cases) {
        const uint64_t ctx = 96, extra = 8, stride = c.n_kv * c.hd + extra, offset = 24;
        auto k = random_vec(offset + ctx * stride, 51, 0.5f), v = random_vec(offset + ctx * stride, 52);
        const auto query = random_vec(c.rows * c.n_head * c.hd, 53);
        const KvLayerView kv = offset_kv_layer(k.data(), v.data(), offset, stride);
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.hd));
        const uint64_t width = c.n_head * c.hd;
        const uint64_t end = c.position + c.rows;

        // One token at a time, as a decoding step attends.
        std::vector<float> want(c.rows * width, NAN), scores(c.n_head * ctx);
        for (uint64_t t = 0; t < c.rows; ++t) {
            const uint64_t pos = c.position + t;
            SlidingAttentionJob job{kv, c.n_head, c.n_kv, c.hd, scale, c.window != 0, c.window, pos,
                                    c.causal ? pos + 1 : end, scores.data(), ctx, query.data() + t * width,
                                    want.data() + t * width};
            attention_heads_sliding(job, 0, c.n_head);
            if (c.window == 0 && c.causal) {
                std::vector<float> plain(width, NAN);
                AttentionJob pj{kv, c.n_head, c.n_kv, c.hd, pos, scores.data(), ctx, query.data() + t * width,
                                plain.data()};
                attention_heads(pj, 0, c.n_head);
                ASSERT_EQ(0, std::memcmp(plain.data(), want.data() + t * width, width * sizeof(float)));
            }
        }
        for (uint64_t threads : {1u, 4u}) {
            const uint64_t rows = c.score_rows ? c.score_rows : batch_attention_score_rows(threads);
            std::vector<float> out(c.rows * width, NAN), batch_scores(rows * ctx, NAN);
            BatchAttentionJob job;
            job.kv = kv;
            job.n_head = c.n_head;
            job.n_kv = c.n_kv;
            job.head_dim = c.hd;
            job.scale = scale;
            job.window = c.window;
            job.position = c.position;
            job.rows = c.rows;
            job.causal = c.causal;
            job.end = end;
            job.query = query.data();
            job.out = out.data();
            job.scores = batch_scores.data();
            job.score_rows = rows;
            job.score_stride = ctx;
            run_batch_attention(pool_of(threads), job);
            for (uint64_t t = 0; t < c.rows; ++t)
                for (uint64_t h = 0; h < c.n_head; ++h)
                    ASSERT_EQ(0, std::memcmp(out.data() + t * width + h * c.hd, want.data() + t * width + h * c.hd,
                                             c.hd * sizeof(float)))
                        << "heads " << c.n_head << " kv " << c.n_kv << " hd " << c.hd << " window " << c.window
                        << " row " << t << " head " << h << " threads " << threads;
        }
    }
}

TEST(AttentionGrouping, HeadChunkTable) {
    struct Case {
        uint64_t n_head, n_kv, threads, want;
    };
    const Case cases[] = {
        {32, 4, 8, 4},   // 4 KV heads of 8: halved once to give every thread a chunk
        {32, 4, 2, 8},   // enough KV heads for the threads: whole groups
        {32, 32, 8, 1},  // no sharing
        {32, 8, 16, 2},  // 16 chunks of 2 cover 16 threads
        {32, 8, 64, 1},  // halved down to single heads
        {12, 1, 8, 3},   // 12 -> 6 -> 3, odd: stops
        {6, 0, 4, 1},    // no KV heads counts as 1 head per chunk
        {4, 8, 4, 1},    // more KV heads than query heads
    };
    for (const Case& c : cases)
        EXPECT_EQ(attention_head_chunk(c.n_head, c.n_kv, c.threads), c.want) << c.n_head << "/" << c.n_kv;
}

}  // namespace
}  // namespace orvo

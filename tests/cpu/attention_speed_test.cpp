// Speed of prefill attention: one batch of 32 tokens deep in a long prompt (the 1.1B llama
// shape: 32 query heads over 4 KV heads of 64), attended one token at a time over the heads
// (the decoding path) and in tiles (the batch path), on 1 thread and on every CPU. Prints the
// time per score (query row x cached position). Disabled by default (it asserts nothing about
// time); run with:
//   build/tests/orvo_tests_cpu --gtest_also_run_disabled_tests --gtest_filter='*AttentionSpeed*'
// ORVO_BENCH_DEPTH sets the batch's first position (default 1968).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "cpu/attention.h"

namespace orvo {
namespace {

TEST(AttentionSpeed, DISABLED_PrefillBatch) {
    const uint64_t n_head = 32, n_kv = 4, hd = 64, rows = 32;
    const char* env = std::getenv("ORVO_BENCH_DEPTH");
    const uint64_t depth = env && *env ? std::strtoull(env, nullptr, 10) : 1968;
    const uint64_t ctx = depth + rows, stride = n_kv * hd, width = n_head * hd;
    std::mt19937 rng(5);
    std::normal_distribution<float> dist(0.0f, 0.5f);
    std::vector<float> k(ctx * stride), v(ctx * stride), query(rows * width), out(rows * width);
    for (auto* buf : {&k, &v, &query})
        for (float& x : *buf) x = dist(rng);
    const KvLayerView kv = offset_kv_layer(k.data(), v.data(), 0, stride);
    const double scores = double(rows) * n_head * (depth + (rows + 1) / 2.0);

    IoContext io;
    for (uint64_t threads : {uint64_t(1), affinity_cpu_count()}) {
        auto pool = std::move(*worker_pool_init(io, threads));
        std::vector<float> score_buf(std::max(n_head, batch_attention_score_rows(threads)) * ctx);
        AttentionJob jobs[rows];
        for (uint64_t t = 0; t < rows; ++t)
            jobs[t] = AttentionJob{kv, n_head, n_kv, hd, depth + t, score_buf.data(), ctx, query.data() + t * width,
                                   out.data() + t * width};
        struct Tokens {
            const AttentionJob* jobs;
        } tokens{jobs};
        auto per_token = [&] {
            auto task = [](void* c, uint64_t b, uint64_t e) {
                const Tokens& tk = *static_cast<const Tokens*>(c);
                for (uint64_t t = 0; t < rows; ++t) attention_heads(tk.jobs[t], b, e);
            };
            parallel_for(*pool, &tokens, task, n_head, attention_head_chunk(n_head, n_kv, threads));
        };
        BatchAttentionJob batch;
        batch.kv = kv;
        batch.n_head = n_head;
        batch.n_kv = n_kv;
        batch.head_dim = hd;
        batch.scale = 1.0f / std::sqrt(float(hd));
        batch.position = depth;
        batch.rows = rows;
        batch.query = query.data();
        batch.out = out.data();
        batch.scores = score_buf.data();
        batch.score_rows = score_buf.size() / ctx;
        batch.score_stride = ctx;
        auto tiled = [&] { run_batch_attention(*pool, batch); };
        auto best_of = [&](auto&& f) {
            double best = 1e30;
            for (int trial = 0; trial < 15; ++trial) {
                const auto t0 = std::chrono::steady_clock::now();
                f();
                const std::chrono::duration<double> s = std::chrono::steady_clock::now() - t0;
                best = std::min(best, s.count());
            }
            return best;
        };
        const double a = best_of(per_token), b = best_of(tiled);
        std::printf("threads %2llu depth %llu: per token %8.1f us (%5.2f ns/score)  tiles %8.1f us (%5.2f ns/score)\n",
                    (unsigned long long)threads, (unsigned long long)depth, a * 1e6, a * 1e9 * threads / scores,
                    b * 1e6, b * 1e9 * threads / scores);
    }
}

}  // namespace
}  // namespace orvo

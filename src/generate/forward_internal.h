#pragma once

// Shared steps of the CPU forward pass (internal to src/generate).

#include <cstdint>
#include <initializer_list>

#include "common/io.h"
#include "cpu/attention.h"
#include "cpu/fused_matmul.h"
#include "cpu/norms.h"
#include "cpu/quantize.h"
#include "model/cpu_model.h"

namespace orvo::fwd {

// Adds the time since the last mark to `stage` when profiling.
inline void mark(CpuModel& m, Stage stage) {
    if (!m.profiling) return;
    const uint64_t now = IoContext::monotonic_ns();
    m.stage_ns[stage] += now - m.last_mark_ns;
    m.last_mark_ns = now;
}

// Quantizes n rows of `width` values into the model's activations and records them as the
// current matmul input.
inline void quantize(CpuModel& m, const float* rows, uint64_t n, uint64_t width) {
    if (m.pool != nullptr) quantize_activations(*m.pool, m.activations, rows, n, width);
    else quantize_activations(m.activations, rows, n, width);
    m.quantized_rows = rows;
    m.quantized_width = width;
}

// Runs f(t0, t1) over rows [0, n): on the pool, a row a chunk, for batches of 8 rows or more
// (prefill), else on the calling thread. f must treat rows independently.
template <typename F>
void for_rows(CpuModel& m, uint64_t n, F&& f) {
    if (n >= 8 && m.pool != nullptr) parallel_for(*m.pool, n, 1, f);
    else f(uint64_t(0), n);
}

// Multiplies 1-3 matrices by the current quantized input (n columns); output i receives
// n rows of that matrix's row count. `gated` (two matrices): silu(gate) x up in output 0.
void matmul(CpuModel& m, std::initializer_list<const WeightMatrix*> mats, std::initializer_list<float*> outs,
            uint64_t n, bool gated = false);

// Row norm with the model's eps (LayerNorm when `bias` is not null).
inline void norm_row(const CpuModel& m, float* out, const float* in, uint64_t width, const float* weight,
                     const float* bias = nullptr) {
    rms_norm_row(m.config.norm_eps, out, in, width, weight, bias);
}

// Weightless RMS norm of one row in place.
void rms_norm_plain(float* x, uint64_t width, float eps);

// x[i] += y[i].
inline void add_rows(float* x, const float* y, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) x[i] += y[i];
}

// Runs the attention of rows 0 .. n - 1 (jobs[t]) over all heads in one pool launch (the layers
// use it for one-token steps; batches go through run_batch_attention): tasks take ranges of
// heads (`attention_head_chunk` heads, from the first job's KV head count) and walk the rows in
// order, so each head's score row is used by one task at a time. Every row's keys and values are
// in the cache before the launch, so the result equals one launch per row. Small work (below
// 2^15 multiply-adds) runs on the calling thread.
template <typename Job>
void run_attention_batch(WorkerPool& pool, const Job* jobs, uint64_t n, uint64_t span, uint64_t n_head,
                         uint64_t head_dim, void (*heads)(const Job&, uint64_t, uint64_t)) {
    struct Batch {
        const Job* jobs;
        uint64_t n;
        void (*heads)(const Job&, uint64_t, uint64_t);
    } batch{jobs, n, heads};
    auto task = [](void* ctx, uint64_t begin, uint64_t end) {
        const Batch& b = *static_cast<const Batch*>(ctx);
        for (uint64_t t = 0; t < b.n; ++t) b.heads(b.jobs[t], begin, end);
    };
    const uint64_t work = n * span * n_head * head_dim;
    if (pool.thread_count() == 1 || n_head == 1 || work < (1u << 15)) task(&batch, 0, n_head);
    else
        parallel_for(pool, &batch, task, n_head, attention_head_chunk(n_head, jobs[0].n_kv, pool.thread_count()));
}

// The model's score rows as a batch job's scratch.
inline void attention_scratch(CpuModel& m, BatchAttentionJob& job) {
    job.scores = m.scores.data();
    job.score_rows = m.n_ctx == 0 ? 0 : m.scores.size() / m.n_ctx;
    job.score_stride = m.n_ctx;
}

// One layer of the standard family (llama, mistral, qwen2, qwen3, qwen35, aria).
void run_standard_layer(CpuModel& m, uint64_t l, uint64_t n, uint64_t position);

// One gemma layer; `bidirectional` when the batch came from image rows.
void run_gemma_layer(CpuModel& m, uint64_t l, uint64_t n, uint64_t position, bool bidirectional);

// gemma4: the per-layer inputs of the n rows (after the input rows are in x).
void build_per_layer_inputs(CpuModel& m, const uint32_t* ids, uint64_t n);

// The logits of one final-normed hidden row into `out` (output matrix, soft-cap on gemma).
void logits_of_row(CpuModel& m, const float* normed, float* out);

}  // namespace orvo::fwd

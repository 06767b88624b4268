#pragma once

// Attention operators of the CPU forward pass. Each is a pool task over a range of query heads
// (or query rows): per head, dot-product scores against a range of cached key rows, a softmax
// (running maximum, f32 exponentials summed in position order), and the weighted sum of the
// value rows. No soft-capping, no mask other than the position range.
//
// The records below are plain views: they own nothing, and the buffers they point to must
// outlive the call (or launch). Tasks write only the score rows and output rows of their own
// heads, so the heads of one launch may run on different threads without locks. Nothing here
// fails; callers keep the documented limits (ranges inside the cache, n_kv >= 1, head dims no
// larger than the cache rows).

#include <cstdint>

#include "cpu/worker_pool.h"

namespace orvo {

// One layer's part of a KV cache: the entry of position p, KV head g, dimension d is
// k[p * row_stride + g * head_dim + d] (and the same for v).
struct KvLayerView {
    const float* k = nullptr;  // [position][row_stride], the layer's position 0
    const float* v = nullptr;  // same layout as k
    uint64_t row_stride = 0;   // floats per position
};

// The view of layer `layer` in a cache of the uniform layout
// [layer][n_ctx][n_kv * head_dim] (every layer has its region).
KvLayerView uniform_kv_layer(const float* k_cache, const float* v_cache, uint64_t layer, uint64_t n_ctx,
                             uint64_t n_kv, uint64_t head_dim);

// The view of a layer whose region starts `offset` floats into the caches, `row_stride`
// floats per position (the per-layer layout; a layer sharing another's cache passes its offset).
KvLayerView offset_kv_layer(const float* k_cache, const float* v_cache, uint64_t offset, uint64_t row_stride);

// One token at position `pos` attending to positions 0 .. pos (inclusive), scores scaled by
// 1 / sqrt(head_dim). Query head h reads KV head h / (n_head / n_kv).
struct AttentionJob {
    KvLayerView kv;
    uint64_t n_head = 0;
    uint64_t n_kv = 0;
    uint64_t head_dim = 0;
    uint64_t pos = 0;
    float* scores = nullptr;        // [n_head][score_stride], score_stride >= pos + 1
    uint64_t score_stride = 0;      // the context capacity
    const float* query = nullptr;   // [n_head][head_dim], already rotated
    float* out = nullptr;           // [n_head][head_dim]
};

// The same with a layer's own head dim, a model-wide score scale and an optional sliding
// window: positions [s, end) are attended, s = pos - window + 1 when `sliding` and
// pos >= window, else 0 (a window of 0 counts as no window). An empty range writes zero
// output rows.
struct SlidingAttentionJob {
    KvLayerView kv;
    uint64_t n_head = 0;
    uint64_t n_kv = 0;
    uint64_t head_dim = 0;          // the layer's head dim
    float scale = 1.0f;             // the model's attention scale
    bool sliding = false;           // the layer uses the sliding window
    uint64_t window = 0;            // the model's sliding window W
    uint64_t pos = 0;               // the token's position (sets the window start)
    uint64_t end = 0;               // exclusive end of the attended positions
    float* scores = nullptr;        // [n_head][score_stride]
    uint64_t score_stride = 0;
    const float* query = nullptr;   // [n_head][head_dim]
    float* out = nullptr;           // [n_head][head_dim]
};

// Query rows that all attend, unscaled, to positions [from, to) of another model's cache,
// matching against the first head_dim floats of each position's row (KV head 0). An empty
// range writes zero output rows.
struct AttentionRowsJob {
    KvLayerView kv;
    uint64_t head_dim = 0;
    uint64_t from = 0;
    uint64_t to = 0;
    float* scores = nullptr;        // [rows][score_stride]
    uint64_t score_stride = 0;
    const float* query = nullptr;   // [rows][head_dim]
    float* out = nullptr;           // [rows][head_dim]
};

// A batch of query rows at consecutive positions over one layer's cache (prefill, verified
// drafts, image rows): row t is the token at position `position + t`, its heads at
// query + (t * n_head + h) * head_dim. Row t attends [s, e): s = p - window + 1 when window != 0
// and p >= window (p its position), else 0; e = p + 1 when `causal`, else `end` for every row.
// Each output row has the bits attention_heads_sliding gives that token alone.
struct BatchAttentionJob {
    KvLayerView kv;
    uint64_t n_head = 0;
    uint64_t n_kv = 0;
    uint64_t head_dim = 0;
    float scale = 1.0f;
    uint64_t window = 0;            // 0: no window
    uint64_t position = 0;          // position of row 0
    uint64_t rows = 0;
    bool causal = true;
    uint64_t end = 0;               // every row's exclusive end when not causal
    const float* query = nullptr;   // [rows][n_head][head_dim], already rotated
    float* out = nullptr;           // [rows][n_head][head_dim]
    float* scores = nullptr;        // scratch: score_rows rows of score_stride floats
    uint64_t score_rows = 0;        // at least 1; batch_attention_score_rows(threads) uses every thread
    uint64_t score_stride = 0;      // >= the longest range
};

// Score rows a batch job needs to keep `threads` threads busy.
uint64_t batch_attention_score_rows(uint64_t threads);

// Runs a batch job. The query heads of one KV head and a tile of the batch's tokens (up to 16
// rows) form a pool job: each key and value row is read once for the whole tile, the scores
// of four positions are formed side by side, and the tiles are shared by every thread.
void run_batch_attention(WorkerPool& pool, const BatchAttentionJob& job);

// Heads (rows) [begin, end) of one job; begin = end does nothing. Consecutive heads of one KV
// head (all rows of a rows job) are attended together: each key and value row is read once for
// them, and every head's result is that of attending alone.
void attention_heads(const AttentionJob& job, uint64_t begin, uint64_t end);
void attention_heads_sliding(const SlidingAttentionJob& job, uint64_t begin, uint64_t end);
void attention_rows(const AttentionRowsJob& job, uint64_t begin, uint64_t end);

// Pool tasks: `context` points at the matching job record.
void attention_heads_task(void* context, uint64_t begin, uint64_t end);
void attention_heads_sliding_task(void* context, uint64_t begin, uint64_t end);
void attention_rows_task(void* context, uint64_t begin, uint64_t end);

// Query heads per pool chunk for n_head heads over n_kv KV heads on `threads` threads: the heads
// of one KV head (n_head / n_kv, at least 1) read its key and value rows once, halved while it
// is even and the chunks would be fewer than the threads.
uint64_t attention_head_chunk(uint64_t n_head, uint64_t n_kv, uint64_t threads);

// Launchers: every head of the job, `attention_head_chunk` heads per chunk on the pool (on the
// calling thread when there is one head or one thread).
void run_attention_heads(WorkerPool& pool, const AttentionJob& job);
void run_attention_heads_sliding(WorkerPool& pool, const SlidingAttentionJob& job);
// `rows` query rows; goes to the pool only when (to - from) * rows * head_dim >= 65,536.
void run_attention_rows(WorkerPool& pool, const AttentionRowsJob& job, uint64_t rows);

}  // namespace orvo

// One gemma3 / gemma4 layer (per-layer head widths, sliding-window and global layers, sandwich
// norms, GELU-gated feed-forward; gemma4 per-layer inputs, value norm, shared KV and output
// scale), and the gemma4 per-layer input build.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cpu/attention.h"
#include "cpu/dequant.h"
#include "generate/forward_internal.h"

namespace orvo::fwd {

namespace {

// Rotates each of `heads` vectors of width w by pairing element j with element j + half rather
// than adjacent pairs; cs and sn give one angle per pair. For example, with w = 4 the pairs are
// (v0, v2) and (v1, v3).
void rotate_halves(float* row, uint64_t heads, uint64_t w, const float* cs, const float* sn) {
    const uint64_t half = w / 2;
    for (uint64_t h = 0; h < heads; ++h) {
        float* v = row + h * w;
        for (uint64_t j = 0; j < half; ++j) {
            const float a = v[j], b = v[j + half];
            v[j] = a * cs[j] - b * sn[j];
            v[j + half] = a * sn[j] + b * cs[j];
        }
    }
}

}  // namespace

void build_per_layer_inputs(CpuModel& m, const uint32_t* ids, uint64_t n) {
    const ModelConfig& c = m.config;
    const uint64_t W = c.per_layer_input_width, L = c.block_count, total = W * L;
    quantize(m, m.x_rows.data(), n, c.n_embd);
    matmul(m, {&m.per_layer_model_proj}, {m.per_layer_rows.data()}, n);
    const float inv_sqrt_d = 1.0f / std::sqrt(static_cast<float>(c.n_embd));
    const float sqrt_w = std::sqrt(static_cast<float>(W));
    // `tok` is a one-row buffer that each token's dequantized per-layer embedding row (total
    // values) overwrites in turn.
    float* tok = m.per_layer_inputs.data();
    for (uint64_t t = 0; t < n; ++t) {
        dequantize_row(static_cast<uint32_t>(m.per_layer_token_embd.type),
                       m.per_layer_token_embd.data + ids[t] * m.per_layer_token_embd.row_bytes, 0, tok, total);
        float* row = m.per_layer_rows.data() + t * total;
        for (uint64_t u = 0; u < L; ++u) {
            float* slot = row + u * W;
            for (uint64_t i = 0; i < W; ++i) slot[i] *= inv_sqrt_d;
            norm_row(m, slot, slot, W, m.per_layer_proj_norm.data);
            for (uint64_t i = 0; i < W; ++i) slot[i] = (slot[i] + sqrt_w * tok[u * W + i]) * 0.70710677f;
        }
    }
}

// Updates the residual rows in x_rows in place, first with the attention block and then with the
// feed-forward block. Each block is pre-normed, and its output is normed again before it is added.
// work_a is reused as the normed input and as every projection's output.
void run_gemma_layer(CpuModel& m, uint64_t l, uint64_t n, uint64_t position, bool bidirectional) {
    const ModelConfig& c = m.config;
    const CpuLayer& L = m.layers[l];
    const uint64_t d = c.n_embd, w = L.head_size, qw = L.q_width, kvw = L.kv_width, n_kv = L.n_kv_heads;
    const bool gemma4 = c.architecture == Architecture::Gemma4;
    float* scratch = m.work_a.data();

    for (uint64_t t = 0; t < n; ++t) norm_row(m, scratch + t * d, m.x_rows.data() + t * d, d, L.attn_norm.data);
    quantize(m, scratch, n, d);
    mark(m, kStageNormQuant);
    // A layer without its own KV projects only Q. It attends over the cache entries at
    // L.kv_offset, which this layer never writes.
    if (!L.owns_kv) {
        matmul(m, {&L.attn_q}, {m.q_rows.data()}, n);
    } else if (L.value_from_key) {
        // V is the raw K projection, taken before the K norm and rotation.
        matmul(m, {&L.attn_q, &L.attn_k}, {m.q_rows.data(), m.k_rows.data()}, n);
        std::memcpy(m.v_rows.data(), m.k_rows.data(), n * kvw * sizeof(float));
    } else {
        matmul(m, {&L.attn_q, &L.attn_k, &L.attn_v}, {m.q_rows.data(), m.k_rows.data(), m.v_rows.data()}, n);
    }
    mark(m, kStageQkv);

    const uint64_t half = w / 2;
    // The angle tables are indexed by batch row t, not absolute position, so they must hold this
    // batch's positions. Sliding layers use their own pair of tables.
    const float* cos_table = L.sliding ? m.rope_cos_swa.data() : m.rope_cos_full.data();
    const float* sin_table = L.sliding ? m.rope_sin_swa.data() : m.rope_sin_full.data();
    for (uint64_t t = 0; t < n; ++t) {
        float* q = m.q_rows.data() + t * qw;
        for (uint64_t h = 0; h < c.n_head; ++h) norm_row(m, q + h * w, q + h * w, w, L.attn_q_norm.data);
        if (w >= 2) rotate_halves(q, c.n_head, w, cos_table + t * half, sin_table + t * half);
        if (!L.owns_kv) continue;
        float* k = m.k_rows.data() + t * kvw;
        float* v = m.v_rows.data() + t * kvw;
        for (uint64_t h = 0; h < n_kv; ++h) norm_row(m, k + h * w, k + h * w, w, L.attn_k_norm.data);
        // On gemma4, V gets a weightless RMS norm per KV head before it is cached.
        if (gemma4)
            for (uint64_t h = 0; h < n_kv; ++h) rms_norm_plain(v + h * w, w, c.norm_eps);
        if (w >= 2) rotate_halves(k, n_kv, w, cos_table + t * half, sin_table + t * half);
        // Cache index of row t. For example, with kvw = 1024, position 10 and t = 2, it is
        // kv_offset + 12288.
        const uint64_t at = L.kv_offset + (position + t) * kvw;
        std::memcpy(m.k_cache.data() + at, k, kvw * sizeof(float));
        std::memcpy(m.v_cache.data() + at, v, kvw * sizeof(float));
    }
    mark(m, kStageRopeKv);

    float* attn_out = m.work_b.data();
    const KvLayerView kv = offset_kv_layer(m.k_cache.data(), m.v_cache.data(), L.kv_offset, kvw);
    if (n == 1) {
        const SlidingAttentionJob job{kv, c.n_head, n_kv, w, c.attention_scale, L.sliding, c.sliding_window, position,
                                      position + 1, m.scores.data(), m.n_ctx, m.q_rows.data(), attn_out};
        // span only sizes the work estimate that picks threading. For a sliding window of 512 at
        // position 1000 it is 512; on a global layer it is 1001.
        const uint64_t span = L.sliding ? std::min<uint64_t>(c.sliding_window, position + 1) : position + 1;
        run_attention_batch(*m.pool, &job, 1, span, c.n_head, w, attention_heads_sliding);
    } else {
        // Image rows attend both ways: every row of the batch sees all of it.
        BatchAttentionJob job;
        job.kv = kv;
        job.n_head = c.n_head;
        job.n_kv = n_kv;
        job.head_dim = w;
        job.scale = c.attention_scale;
        // A window of 0 means no window (global layer). causal is false only for image rows.
        job.window = L.sliding ? c.sliding_window : 0;
        job.position = position;
        job.rows = n;
        job.causal = !bidirectional;
        job.end = position + n;
        job.query = m.q_rows.data();
        job.out = attn_out;
        attention_scratch(m, job);
        run_batch_attention(*m.pool, job);
    }
    mark(m, kStageAttn);

    // The attention output is qw wide per row; attn_output maps it back to d.
    quantize(m, attn_out, n, qw);
    matmul(m, {&L.attn_output}, {scratch}, n);
    for (uint64_t t = 0; t < n; ++t) norm_row(m, scratch + t * d, scratch + t * d, d, L.post_attention_norm.data);
    add_rows(m.x_rows.data(), scratch, n * d);
    mark(m, kStageWo);

    const uint64_t ff = L.ffn_width;
    for (uint64_t t = 0; t < n; ++t) norm_row(m, scratch + t * d, m.x_rows.data() + t * d, d, L.ffn_norm.data);
    quantize(m, scratch, n, d);
    matmul(m, {&L.ffn_gate, &L.ffn_up}, {m.ffn_gate_rows.data(), m.ffn_up_rows.data()}, n);
    // run_geglu leaves its result in the gate rows, which are then quantized as the input to
    // ffn_down.
    run_geglu(*m.pool, m.ffn_gate_rows.data(), m.ffn_up_rows.data(), n * ff);
    mark(m, kStageGateUp);
    quantize(m, m.ffn_gate_rows.data(), n, ff);
    matmul(m, {&L.ffn_down}, {scratch}, n);
    for (uint64_t t = 0; t < n; ++t) norm_row(m, scratch + t * d, scratch + t * d, d, L.post_ffw_norm.data);
    add_rows(m.x_rows.data(), scratch, n * d);
    mark(m, kStageDown);

    if (gemma4 && c.per_layer_input_width == 0) {
        // Without per-layer inputs the block is only the layer's output scale.
        float* x = m.x_rows.data();
        for (uint64_t i = 0; i < n * d; ++i) x[i] *= L.output_scale;
    } else if (gemma4) {
        // Reads layer l's slice of each row from per_layer_rows. build_per_layer_inputs must have
        // filled it for the same n rows before the first layer.
        const uint64_t W = c.per_layer_input_width, total = W * c.block_count;
        quantize(m, m.x_rows.data(), n, d);
        float* gate = m.per_layer_scratch.data();
        matmul(m, {&L.inp_gate}, {gate}, n);
        for (uint64_t t = 0; t < n; ++t) {
            const float* pli = m.per_layer_rows.data() + t * total + l * W;
            float* g = gate + t * W;
            for (uint64_t i = 0; i < W; ++i) g[i] = gelu_tanh(g[i]) * pli[i];
        }
        quantize(m, gate, n, W);
        matmul(m, {&L.proj}, {scratch}, n);
        for (uint64_t t = 0; t < n; ++t) norm_row(m, scratch + t * d, scratch + t * d, d, L.post_norm.data);
        float* x = m.x_rows.data();
        // The residual plus the normed projection is scaled by the layer's output scale, so the
        // scale applies to the whole stream and not just the added part.
        for (uint64_t i = 0; i < n * d; ++i) x[i] = (x[i] + scratch[i]) * L.output_scale;
    }
    // The profiling stage here covers the per-layer input block or the output scale.
    mark(m, kStageOther);
}

}  // namespace orvo::fwd

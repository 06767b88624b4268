/*
 * Runs the assistant drafter greedily for `count` steps without touching the target's cache. Each
 * step builds an input of two halves: the target-embedded current token scaled by sqrt(no), and a
 * hidden row. It projects that input to the drafter's width and runs every draft layer, whose
 * queries attend over the K/V rows the target already stored. It then picks the argmax of the
 * logits from the drafter's token_embd. The rotary tables are filled once, and the same
 * d.work_rows buffers are reused by every step, so the per-step product's output becomes the next
 * step's hidden half.
 */
#include "generate/drafter.h"

#include <cmath>
#include <cstring>

#include "cpu/attention.h"
#include "cpu/dequant.h"
#include "cpu/matmul.h"
#include "cpu/norms.h"
#include "cpu/quantize.h"
#include "model/draft_model.h"

namespace orvo {

namespace {

// out = W x, x quantized afresh as one column of W.cols values.
void matvec(DraftModel& d, const WeightMatrix& W, const float* x, float* out) {
    // d.acts is shared scratch, so every product quantizes its own input right before multiplying;
    // the previous call's quantized column is already overwritten.
    quantize_activations(d.acts, x, 1, W.cols);
    parallel_matvec(*d.pool, d.acts, W, x, out);
}

// Rotates each head of width w by pairing element j with element j + half (split halves, not
// interleaved pairs), using one cos/sin entry per pair. For w = 4, the pairs are (0,2) and (1,3).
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

// Fills only the first entry of each table, for one position. The sliding tables get
// key_length_swa/2 angles from rope_freq_base_swa; the full tables get head_dim/2 angles from
// rope_freq_base. Where rope_freqs has an entry, the full-table frequency is divided by it. Index
// j = 0 gives inv = 1, so the angle equals the position.
void fill_rope(DraftModel& d, uint64_t position) {
    const ModelConfig& c = d.target->config;
    const float p = static_cast<float>(position);
    const uint64_t hs = c.key_length_swa / 2, hf = c.head_dim / 2;
    for (uint64_t j = 0; j < hs; ++j) {
        const float inv = 1.0f / std::pow(c.rope_freq_base_swa,
                                          static_cast<float>(2 * j) / static_cast<float>(c.key_length_swa));
        const float angle = p * inv;
        d.rope_cos_swa.data()[j] = std::cos(angle);
        d.rope_sin_swa.data()[j] = std::sin(angle);
    }
    for (uint64_t j = 0; j < hf; ++j) {
        float inv = 1.0f / std::pow(c.rope_freq_base, static_cast<float>(2 * j) / static_cast<float>(c.head_dim));
        if (j < d.rope_freqs.len) inv = inv / d.rope_freqs.data[j];
        const float angle = p * inv;
        d.rope_cos.data()[j] = std::cos(angle);
        d.rope_sin.data()[j] = std::sin(angle);
    }
}

}  // namespace

uint64_t draft_with_assistant(DraftModel& d, uint32_t last_token, const float* hidden, uint64_t position,
                              uint64_t count, uint32_t* out) {
    // With position 0 nothing is drafted and `out` is left untouched.
    if (position == 0) return 0;
    CpuModel& target = *d.target;
    const uint64_t ne = d.n_embd;       // the drafter's width
    const uint64_t no = d.n_embd_out;   // the target's width
    // The first no values hold the embedded token and the next no the hidden row; pre_projection
    // reads all of them as one column of its cols values.
    float* input = d.work_rows[0].data();   // 2 x no
    float* h = d.work_rows[1].data();       // ne
    float* u = d.work_rows[2].data();       // max(ne, no)
    float* q = d.work_rows[3].data();       // head_dim x n_head
    float* att = d.work_rows[4].data();     // head_dim x n_head
    float* proj = d.work_rows[5].data();    // ne
    float* gate = d.work_rows[6].data();    // n_ff_max
    float* up = d.work_rows[7].data();      // n_ff_max
    float* next_hidden = d.work_rows[8].data();  // no
    float* logits = d.work_rows[9].data();  // n_vocab
    const float eps = d.norm_eps;
    // For example, no = 2304 gives a scale of 48.
    const float embed_scale = std::sqrt(static_cast<float>(no));

    // The drafter writes no cache rows, so the position never advances. Every step attends over
    // the same range ending at `position`.
    fill_rope(d, position);
    uint32_t token = last_token;
    // The first step reads the caller's row; later ones the drafter's own projection.
    std::memcpy(input + no, hidden, no * sizeof(float));
    for (uint64_t step = 0; step < count; ++step) {
        const WeightMatrix& E = target.token_embd;
        // Reads the target's embedding row for `token`, which must be below the target's
        // vocabulary size.
        dequantize_row(static_cast<uint32_t>(E.type), E.data + token * E.row_bytes, 0, input, no);
        for (uint64_t i = 0; i < no; ++i) input[i] *= embed_scale;
        // From the second step on, the hidden half is the previous step's post_projection output,
        // not the caller's row.
        if (step > 0) std::memcpy(input + no, next_hidden, no * sizeof(float));
        matvec(d, d.pre_projection, input, h);

        for (const DraftLayer& L : d.layers) {
            const uint64_t w = L.head_dim;
            rms_norm_row(eps, u, h, ne, L.attn_norm.data, nullptr);
            matvec(d, L.attn_q, u, q);
            // Each head's query is RMS-normed in place with the one shared attn_q_norm weight
            // before rotation.
            for (uint64_t hh = 0; hh < d.n_head; ++hh) rms_norm_row(eps, q + hh * w, q + hh * w, w, L.attn_q_norm.data, nullptr);
            if (w >= 2) {
                if (L.sliding) rotate_halves(q, d.n_head, w, d.rope_cos_swa.data(), d.rope_sin_swa.data());
                else rotate_halves(q, d.n_head, w, d.rope_cos.data(), d.rope_sin.data());
            }
            const uint64_t window = d.sliding_window;
            // Sliding layers see only the last `window` positions. For example, window = 512 and
            // position = 1000 give first = 489; a position below the window gives 0.
            const uint64_t first = (L.sliding && window > 0 && position >= window) ? position + 1 - window : 0;
            AttentionRowsJob job;
            // Only queries are computed here: keys and values come straight from the target's
            // cache slice for this layer's kv_offset and kv_width.
            job.kv = offset_kv_layer(target.k_cache.data(), target.v_cache.data(), L.kv_offset, L.kv_width);
            job.head_dim = w;
            job.from = first;
            job.to = position;
            job.scores = d.att_scores.data();
            job.score_stride = target.n_ctx;
            job.query = q;
            job.out = att;
            run_attention_rows(*d.pool, job, d.n_head);
            matvec(d, L.attn_output, att, proj);
            rms_norm_row(eps, proj, proj, ne, L.post_attention_norm.data, nullptr);
            for (uint64_t i = 0; i < ne; ++i) h[i] += proj[i];

            rms_norm_row(eps, u, h, ne, L.ffn_norm.data, nullptr);
            const uint64_t ff = L.ffn_gate.rows;
            // The gate and up products share the normed input, so one quantization serves both.
            quantize_activations(d.acts, u, 1, ne);
            parallel_matvec(*d.pool, d.acts, L.ffn_gate, u, gate);
            parallel_matvec(*d.pool, d.acts, L.ffn_up, u, up);
            for (uint64_t i = 0; i < ff; ++i) gate[i] = gelu_tanh(gate[i]) * up[i];
            matvec(d, L.ffn_down, gate, proj);
            rms_norm_row(eps, proj, proj, ne, L.post_ffw_norm.data, nullptr);
            // The residual sum is scaled by the layer's output_scale after the post-FFN norm.
            for (uint64_t i = 0; i < ne; ++i) h[i] = (h[i] + proj[i]) * L.output_scale;
        }

        rms_norm_row(eps, u, h, ne, d.output_norm.data, nullptr);
        quantize_activations(d.acts, u, 1, ne);
        // Both products read the same quantized output-normed row: one gives the vocabulary
        // logits, the other the next step's hidden half.
        parallel_matvec(*d.pool, d.acts, d.token_embd, u, logits);
        parallel_matvec(*d.pool, d.acts, d.post_projection, u, next_hidden);
        uint64_t best = 0;
        // A strict > keeps the lowest index on ties.
        for (uint64_t i = 1; i < d.n_vocab; ++i)
            if (logits[i] > logits[best]) best = i;
        out[step] = static_cast<uint32_t>(best);
        token = static_cast<uint32_t>(best);
    }
    return count;
}

}  // namespace orvo

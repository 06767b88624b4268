// One layer of the standard family: llama/mistral, qwen2, qwen3, qwen35 (attention layers with
// an output gate, and gated delta-rule layers) and aria (LayerNorm with biases).

#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "cpu/attention.h"
#include "cpu/delta_rule.h"
#include "generate/forward_internal.h"

namespace orvo::fwd {

namespace {

// Rotates the first rope_dims values of each of `heads` heads of `row` (stride head_dim): four
// pairs at a time with the scalar loop's operations (a c - b s, a s + b c), then the rest.
void rotate_heads(const CpuModel& m, float* row, uint64_t heads, uint64_t t) {
    const ModelConfig& c = m.config;
    const uint64_t half = c.rope_dims / 2;
    // With rope_dims below 2 there is no pair to rotate and the row is left unchanged.
    if (half == 0) return;
    // The cos and sin tables hold half values per row, and row t starts at t * half.
    const float* cs = m.rope_cos.data() + t * half;
    const float* sn = m.rope_sin.data() + t * half;
    for (uint64_t h = 0; h < heads; ++h) {
        float* v = row + h * c.head_dim;
        uint64_t j = 0;
        // Each step rotates four pairs: with half = 5, one vector step covers j = 0..3 and the
        // scalar loop handles j = 4.
        for (; j + 4 <= half; j += 4) {
            const __m128 cv = _mm_loadu_ps(cs + j), sv = _mm_loadu_ps(sn + j);
            if (c.rope_halves) {
                const __m128 a = _mm_loadu_ps(v + j), b = _mm_loadu_ps(v + j + half);
                _mm_storeu_ps(v + j, _mm_sub_ps(_mm_mul_ps(a, cv), _mm_mul_ps(b, sv)));
                _mm_storeu_ps(v + j + half, _mm_add_ps(_mm_mul_ps(a, sv), _mm_mul_ps(b, cv)));
            } else {
                // In the interleaved layout, x0 and x1 hold eight floats, that is four (a, b)
                // pairs. The shuffles gather the even lanes into a and the odd lanes into b, and
                // unpacklo/unpackhi restore the pair order after rotation.
                const __m128 x0 = _mm_loadu_ps(v + 2 * j), x1 = _mm_loadu_ps(v + 2 * j + 4);
                const __m128 a = _mm_shuffle_ps(x0, x1, _MM_SHUFFLE(2, 0, 2, 0));
                const __m128 b = _mm_shuffle_ps(x0, x1, _MM_SHUFFLE(3, 1, 3, 1));
                const __m128 ra = _mm_sub_ps(_mm_mul_ps(a, cv), _mm_mul_ps(b, sv));
                const __m128 rb = _mm_add_ps(_mm_mul_ps(a, sv), _mm_mul_ps(b, cv));
                _mm_storeu_ps(v + 2 * j, _mm_unpacklo_ps(ra, rb));
                _mm_storeu_ps(v + 2 * j + 4, _mm_unpackhi_ps(ra, rb));
            }
        }
        // This handles the pairs left over when half is not a multiple of four, using the same
        // formulas.
        for (; j < half; ++j) {
            const uint64_t ia = c.rope_halves ? j : 2 * j;
            const uint64_t ib = c.rope_halves ? j + half : 2 * j + 1;
            const float a = v[ia], b = v[ib];
            v[ia] = a * cs[j] - b * sn[j];
            v[ib] = a * sn[j] + b * cs[j];
        }
    }
}

void norm_heads(const CpuModel& m, float* row, uint64_t heads, const VectorView& w) {
    const uint64_t hd = m.config.head_dim;
    // Each head is normalized in place with the same head_dim-long weight vector.
    for (uint64_t h = 0; h < heads; ++h) norm_row(m, row + h * hd, row + h * hd, hd, w.data);
}

void attention_block(CpuModel& m, const CpuLayer& L, uint64_t l, uint64_t n, uint64_t position) {
    const ModelConfig& c = m.config;
    const uint64_t hd = c.head_dim;
    const uint64_t q_width = c.n_head * hd;
    const uint64_t kv_width = c.n_head_kv * hd;
    // With query_factor 2 the Q projection writes, per head, hd query values followed by hd gate
    // values. Each row is then 2 * q_width wide, e.g. n_head 2 and hd 4 give q0 g0 q1 g1, four
    // floats each.
    const bool gated = c.query_factor == 2;
    const uint64_t q_stride = q_width * c.query_factor;

    matmul(m, {&L.attn_q, &L.attn_k, &L.attn_v}, {m.q_rows.data(), m.k_rows.data(), m.v_rows.data()}, n);
    mark(m, kStageQkv);

    // In gated mode the queries are copied out into q_only_rows so attention reads contiguous
    // n_head * hd rows.
    float* queries = gated ? m.q_only_rows.data() : m.q_rows.data();
    for_rows(m, n, [&](uint64_t t0, uint64_t t1) {
        for (uint64_t t = t0; t < t1; ++t) {
            float* q = queries + t * q_width;
            float* k = m.k_rows.data() + t * kv_width;
            float* v = m.v_rows.data() + t * kv_width;
            if (gated) {
                const float* src = m.q_rows.data() + t * q_stride;
                float* gate = m.q_gate_rows.data() + t * q_width;
                for (uint64_t h = 0; h < c.n_head; ++h) {
                    std::memcpy(q + h * hd, src + 2 * h * hd, hd * sizeof(float));
                    std::memcpy(gate + h * hd, src + 2 * h * hd + hd, hd * sizeof(float));
                }
            }
            // Bias, then per-head norm, then rotation: the cache receives keys that have already
            // been rotated.
            if (L.attn_q_bias.len) add_rows(q, L.attn_q_bias.data, q_width);
            if (L.attn_k_bias.len) add_rows(k, L.attn_k_bias.data, kv_width);
            if (L.attn_v_bias.len) add_rows(v, L.attn_v_bias.data, kv_width);
            if (L.attn_q_norm.len) norm_heads(m, q, c.n_head, L.attn_q_norm);
            if (L.attn_k_norm.len) norm_heads(m, k, c.n_head_kv, L.attn_k_norm);
            rotate_heads(m, q, c.n_head, t);
            rotate_heads(m, k, c.n_head_kv, t);
            // Layer l owns n_ctx cache slots of kv_width floats, and batch row t goes to slot
            // position + t.
            const uint64_t at = (l * m.n_ctx + position + t) * kv_width;
            std::memcpy(m.k_cache.data() + at, k, kv_width * sizeof(float));
            std::memcpy(m.v_cache.data() + at, v, kv_width * sizeof(float));
        }
    });
    mark(m, kStageRopeKv);

    float* attn_out = m.work_b.data();
    const KvLayerView kv = uniform_kv_layer(m.k_cache.data(), m.v_cache.data(), l, m.n_ctx, c.n_head_kv, hd);
    // A single token takes the per-head path with position + 1 visible keys. Batches use a scale
    // of 1/sqrt(hd), about 0.0884 for hd = 128.
    if (n == 1) {
        const AttentionJob job{kv, c.n_head, c.n_head_kv, hd, position, m.scores.data(), m.n_ctx, queries, attn_out};
        run_attention_batch(*m.pool, &job, 1, position + 1, c.n_head, hd, attention_heads);
    } else {
        BatchAttentionJob job;
        job.kv = kv;
        job.n_head = c.n_head;
        job.n_kv = c.n_head_kv;
        job.head_dim = hd;
        job.scale = 1.0f / std::sqrt(static_cast<float>(hd));
        job.position = position;
        job.rows = n;
        job.query = queries;
        job.out = attn_out;
        attention_scratch(m, job);
        run_batch_attention(*m.pool, job);
    }
    mark(m, kStageAttn);

    if (gated) {
        const float* gate = m.q_gate_rows.data();
        // attn_out and the gate rows share the n * q_width layout, so the sigmoid gate multiplies
        // element by element.
        for (uint64_t i = 0; i < n * q_width; ++i) attn_out[i] *= 1.0f / (1.0f + std::exp(-gate[i]));
    }
    quantize(m, attn_out, n, q_width);
    matmul(m, {&L.attn_output}, {m.work_a.data()}, n);
    mark(m, kStageWo);
    add_rows(m.x_rows.data(), m.work_a.data(), n * c.n_embd);
}

void delta_rule_block(CpuModel& m, const CpuLayer& L, uint64_t n) {
    const ModelConfig& c = m.config;
    const uint64_t d_k = c.ssm_state_size, n_k = c.ssm_group_count, n_v = c.ssm_time_step_rank;
    const uint64_t V = c.ssm_inner_size, d_v = V / n_v;
    // C counts the value channels plus the q and k channels of all groups: V 4096, n_k 16 and d_k
    // 128 give 8192.
    const uint64_t C = V + 2 * n_k * d_k;
    const uint64_t K = c.ssm_conv_kernel;

    matmul(m, {&L.attn_qkv, &L.attn_gate}, {m.ssm_qkv_rows.data(), m.ssm_z_rows.data()}, n);
    matmul(m, {&L.ssm_beta, &L.ssm_alpha}, {m.ssm_beta_rows.data(), m.ssm_alpha_rows.data()}, n);

    // Each linear layer owns K - 1 rows of past conv input (C channels each) and n_v state
    // matrices of d_k by d_v.
    float* conv_state = m.ssm_conv_state.data() + L.linear_index * (K - 1) * C;
    float* state = m.ssm_state.data() + L.linear_index * n_v * d_k * d_v;
    const float* taps = L.ssm_conv1d.data;
    float* conv_out = m.ssm_conv_scratch.data();
    // Tokens are processed one at a time because each one updates conv_state and state, which the
    // next token reads.
    for (uint64_t t = 0; t < n; ++t) {
        const float* mixed = m.ssm_qkv_rows.data() + t * C;
        for (uint64_t ch = 0; ch < C; ++ch) {
            float sum = 0.0f;
            // The causal convolution puts the earlier taps on the stored rows, oldest first, and
            // the last tap on the current input; SiLU (sum times its sigmoid) follows.
            for (uint64_t s = 0; s + 1 < K; ++s) sum += taps[ch * K + s] * conv_state[s * C + ch];
            sum += taps[ch * K + K - 1] * mixed[ch];
            conv_out[ch] = sum / (1.0f + std::exp(-sum));
        }
        if (K >= 2) {
            // The oldest row is dropped and the raw current input appended. With K = 4, rows 1 and
            // 2 move to 0 and 1, and the input fills row 2; K = 1 keeps no state.
            if (K > 2) std::memmove(conv_state, conv_state + C, (K - 2) * C * sizeof(float));
            std::memcpy(conv_state + (K - 2) * C, mixed, C * sizeof(float));
        }
        DeltaRuleJob job;
        job.d_k = d_k;
        job.n_k = n_k;
        job.n_v = n_v;
        job.d_v = d_v;
        job.eps = c.norm_eps;
        job.dt_bias = L.ssm_dt_bias.data;
        job.a = L.ssm_a.data;
        job.norm_weight = L.ssm_norm.data;
        job.state = state;
        job.qkv = conv_out;
        job.beta = m.ssm_beta_rows.data() + t * n_v;
        job.alpha = m.ssm_alpha_rows.data() + t * n_v;
        job.gate = m.ssm_z_rows.data() + t * V;
        job.out = m.ssm_out_rows.data() + t * V;
        run_delta_rule_heads(*m.pool, job);
    }
    // All n rows of out are quantized together, projected into work_a and added to the residual.
    quantize(m, m.ssm_out_rows.data(), n, V);
    matmul(m, {&L.ssm_out}, {m.work_a.data()}, n);
    mark(m, kStageOther);
    add_rows(m.x_rows.data(), m.work_a.data(), n * c.n_embd);
}

}  // namespace

void run_standard_layer(CpuModel& m, uint64_t l, uint64_t n, uint64_t position) {
    const ModelConfig& c = m.config;
    const CpuLayer& L = m.layers[l];
    const uint64_t d = c.n_embd;
    float* scratch = m.work_a.data();
    // The LayerNorm bias is passed only when present; a null bias gives a norm without it.
    const float* attn_bias = L.attn_norm_bias.len ? L.attn_norm_bias.data : nullptr;
    for_rows(m, n, [&](uint64_t t0, uint64_t t1) {
        for (uint64_t t = t0; t < t1; ++t)
            norm_row(m, scratch + t * d, m.x_rows.data() + t * d, d, L.attn_norm.data, attn_bias);
    });
    mark(m, kStageOther);
    quantize(m, scratch, n, d);
    mark(m, kStageNormQuant);
    // The mixer block adds its output into x_rows, so the feed-forward norm below reads the
    // updated residual.
    if (L.is_linear) delta_rule_block(m, L, n);
    else attention_block(m, L, l, n, position);

    // Feed-forward block: norm, gated gate/up, down, residual.
    const float* ffn_bias = L.ffn_norm_bias.len ? L.ffn_norm_bias.data : nullptr;
    for_rows(m, n, [&](uint64_t t0, uint64_t t1) {
        for (uint64_t t = t0; t < t1; ++t)
            norm_row(m, scratch + t * d, m.x_rows.data() + t * d, d, L.ffn_norm.data, ffn_bias);
    });
    mark(m, kStageOther);
    quantize(m, scratch, n, d);
    matmul(m, {&L.ffn_gate, &L.ffn_up}, {m.ffn_gate_rows.data(), m.ffn_up_rows.data()}, n, true);
    mark(m, kStageGateUp);
    quantize(m, m.ffn_gate_rows.data(), n, c.n_ff);
    // The down projection reads the n_ff-wide ffn_gate_rows quantized above and writes into
    // scratch, whose norm output is no longer needed.
    matmul(m, {&L.ffn_down}, {scratch}, n);
    mark(m, kStageDown);
    add_rows(m.x_rows.data(), scratch, n * d);
}

}  // namespace orvo::fwd

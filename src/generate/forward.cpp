// The frame of the CPU forward pass: checks, RoPE tables, input rows, the layer loop, the
// remote hand-off, draft capture and the output modes. Layer bodies: standard_layer.cpp and
// gemma_layer.cpp.

#include "generate/forward.h"

#include <cmath>
#include <cstring>

#include "cpu/dequant.h"
#include "generate/forward_internal.h"

namespace orvo {

namespace fwd {

// Scales x in place by 1/sqrt(eps + mean of squares), with no weight. Four partial sums cover
// groups of four, and any tail goes into s0. For width 6, indices 0 to 3 fill s0 to s3, and
// indices 4 and 5 add into s0.
void rms_norm_plain(float* x, uint64_t width, float eps) {
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    uint64_t i = 0;
    for (; i + 4 <= width; i += 4) {
        s0 += x[i] * x[i];
        s1 += x[i + 1] * x[i + 1];
        s2 += x[i + 2] * x[i + 2];
        s3 += x[i + 3] * x[i + 3];
    }
    for (; i < width; ++i) s0 += x[i] * x[i];
    const float sum = (s0 + s1) + (s2 + s3);
    const float inv = 1.0f / std::sqrt(eps + sum / static_cast<float>(width));
    for (i = 0; i < width; ++i) x[i] *= inv;
}

// Multiplies every matrix in `mats` by the same quantized rows left by the last quantize call,
// writing the i-th output to the i-th pointer in `outs`. Both lists must pair up in order.
void matmul(CpuModel& m, std::initializer_list<const WeightMatrix*> mats, std::initializer_list<float*> outs,
            uint64_t n, bool gated) {
    MatmulRequest req;
    req.count = mats.size();
    uint64_t i = 0;
    for (const WeightMatrix* w : mats) req.matrices[i++] = w;
    i = 0;
    for (float* o : outs) req.outputs[i++] = o;
    req.input = m.quantized_rows;
    req.width = m.quantized_width;
    req.quant = &m.activations;
    req.columns = n;
    req.gated = gated;
    parallel_matmul(*m.pool, req);
}

// Quantizing the normed row overwrites the model's quantized input rows. On Gemma models with a
// cap, each logit becomes cap * tanh(x / cap): cap 30 and x = 60 give about 28.9.
void logits_of_row(CpuModel& m, const float* normed, float* out) {
    quantize(m, normed, 1, m.config.n_embd);
    matmul(m, {&m.output}, {out}, 1);
    const float cap = m.config.final_logit_softcap;
    const bool gemma = m.config.architecture == Architecture::Gemma3 || m.config.architecture == Architecture::Gemma4;
    if (gemma && cap > 0.0f)
        for (uint64_t v = 0; v < m.output_rows; ++v) out[v] = cap * std::tanh(out[v] / cap);
}

}  // namespace fwd

namespace {

bool is_gemma(const ModelConfig& c) {
    return c.architecture == Architecture::Gemma3 || c.architecture == Architecture::Gemma4;
}

// Table row t holds rope_dims/2 cos/sin entries for position + t. For position 10, row 2 uses p =
// 12.
void fill_standard_rope(CpuModel& m, uint64_t n, uint64_t position) {
    const uint64_t half = m.config.rope_dims / 2;
    for (uint64_t t = 0; t < n; ++t) {
        const float p = static_cast<float>(position + t);
        for (uint64_t j = 0; j < half; ++j) {
            const float angle = m.inv_freq[j] * p;
            m.rope_cos[t * half + j] = std::cos(angle);
            m.rope_sin[t * half + j] = std::sin(angle);
        }
    }
}

// Builds two tables per batch row: sliding ones with key_length_swa/2 entries, and full ones with
// head_dim/2 entries. The full angles are divided by rope_scale and, on Gemma4, also by
// rope_freqs.
void fill_gemma_rope(CpuModel& m, uint64_t n, uint64_t position) {
    const ModelConfig& c = m.config;
    const uint64_t hs = c.key_length_swa / 2, hf = c.head_dim / 2;
    const bool gemma4 = c.architecture == Architecture::Gemma4;
    for (uint64_t t = 0; t < n; ++t) {
        const float p = static_cast<float>(position + t);
        for (uint64_t j = 0; j < hs; ++j) {
            const float inv = 1.0f / std::pow(c.rope_freq_base_swa,
                                              static_cast<float>(2 * j) / static_cast<float>(c.key_length_swa));
            const float angle = inv * p;
            m.rope_cos_swa[t * hs + j] = std::cos(angle);
            m.rope_sin_swa[t * hs + j] = std::sin(angle);
        }
        for (uint64_t j = 0; j < hf; ++j) {
            float inv = 1.0f / std::pow(c.rope_freq_base, static_cast<float>(2 * j) / static_cast<float>(c.head_dim));
            if (gemma4) inv = inv / m.rope_freqs.data[j];
            const float angle = inv / c.rope_scale * p;
            m.rope_cos_full[t * hf + j] = std::cos(angle);
            m.rope_sin_full[t * hf + j] = std::sin(angle);
        }
    }
}

// Dequantizes embedding row ids[t] into x_rows at offset t * d. A scale of 1 skips the multiply
// loop.
void embed_rows(CpuModel& m, const uint32_t* ids, uint64_t n, float scale) {
    const uint64_t d = m.config.n_embd;
    for (uint64_t t = 0; t < n; ++t) {
        float* row = m.x_rows.data() + t * d;
        dequantize_row(static_cast<uint32_t>(m.token_embd.type), m.token_embd.data + ids[t] * m.token_embd.row_bytes, 0,
                       row, d);
        if (scale != 1.0f)
            for (uint64_t i = 0; i < d; ++i) row[i] *= scale;
    }
}

}  // namespace

Status cpu_forward(CpuModel& m, const uint32_t* ids, uint64_t n, uint64_t position, uint8_t mode) {
    const ModelConfig& c = m.config;
    const uint64_t d = c.n_embd;
    if (m.profiling) m.last_mark_ns = IoContext::monotonic_ns();
    // Both bound checks come before any buffer or state is written.
    if (n == 0 || n > m.batch_rows) return fail(EngineError::BadBatch);  // the rows the buffers hold
    // Written this way so that position + n cannot overflow. For example, n_ctx 4096, position
    // 4090 and n = 8 give 8 > 6, so the call fails with ContextFull.
    if (position > m.n_ctx || n > m.n_ctx - position) return fail(EngineError::ContextFull);
    const bool gemma = is_gemma(c);

    // Models with recurrent layers restart their convolution and recurrent state only when a pass
    // starts at position 0; later passes continue from the stored state.
    if (!gemma && c.full_attention_interval != 0 && position == 0) {
        m.ssm_conv_state.zero();
        m.ssm_state.zero();
    }

    bool image = false;
    if (gemma) {
        fill_gemma_rope(m, n, position);
        // Both override spans are taken and cleared before use, so they apply to this one pass
        // only.
        std::span<const float> img = m.image_rows, inp = m.input_rows;
        m.image_rows = {};
        m.input_rows = {};
        if (!img.empty()) {
            // The image rows must hold at least n * d floats; they set the image flag that every
            // Gemma layer receives.
            std::memcpy(m.x_rows.data(), img.data(), n * d * sizeof(float));
            image = true;
        } else if (c.architecture == Architecture::Gemma3 && !inp.empty()) {
            std::memcpy(m.x_rows.data(), inp.data(), n * d * sizeof(float));
        } else {
            embed_rows(m, ids, n, std::sqrt(static_cast<float>(d)));
        }
        fwd::mark(m, kStageEmbed);
        // Gemma4 builds its per-layer inputs from the ids first, and only then lets input_rows
        // replace the embedded rows, unless image rows were given.
        if (c.architecture == Architecture::Gemma4) {
            if (c.per_layer_input_width != 0) fwd::build_per_layer_inputs(m, ids, n);
            if (!inp.empty() && img.empty()) std::memcpy(m.x_rows.data(), inp.data(), n * d * sizeof(float));
            fwd::mark(m, kStageOther);
        }
        // Only the layers from first_layer to end_layer run here; any remaining layers belong to
        // the remote hook.
        for (uint64_t l = m.first_layer; l < m.end_layer; ++l) fwd::run_gemma_layer(m, l, n, position, image);
    } else {
        if (c.rope_dims >= 2) fill_standard_rope(m, n, position);
        if (!m.input_rows.empty()) {
            std::memcpy(m.x_rows.data(), m.input_rows.data(), n * d * sizeof(float));
            m.input_rows = {};
        } else {
            embed_rows(m, ids, n, 1.0f);
        }
        fwd::mark(m, kStageEmbed);
        for (uint64_t l = m.first_layer; l < m.end_layer; ++l) fwd::run_standard_layer(m, l, n, position);
    }

    if (m.remote_forward.enabled && m.remote_forward.fn != nullptr) {
        SharedKvRows shared[2];
        RemoteForwardExtras extras;
        if (c.architecture == Architecture::Gemma4) {
            extras.ids = {ids, n};
            uint64_t count = 0;
            // The K/V rows this batch wrote for the last two KV layers are shared if they are
            // local. They start at kv_offset + position * kv_width and span n * kv_width floats.
            for (uint64_t layer : {c.kv_layers - 2, c.kv_layers - 1}) {
                if (layer < m.first_layer || layer >= m.end_layer) continue;
                const CpuLayer& L = m.layers[layer];
                const uint64_t off = L.kv_offset + position * L.kv_width;
                shared[count++] = SharedKvRows{layer, {m.k_cache.data() + off, n * L.kv_width},
                                               {m.v_cache.data() + off, n * L.kv_width}};
            }
            extras.shared_kv = {shared, count};
        }
        // The hook receives the hidden rows after the local layers; its failure is returned as the
        // pass's error.
        if (auto s = m.remote_forward.fn(m.remote_forward.context, m.x_rows.data(), n * d, n, position, mode, image,
                                         extras);
            !s)
            return s;
    }
    // With skip_output, no norm or logits are computed here.
    if (m.skip_output) return {};

    // Only non-Gemma models use an output-norm bias, and only when one is loaded.
    const float* bias = gemma ? nullptr : (m.output_norm_bias.len ? m.output_norm_bias.data : nullptr);
    // Capture normalizes every row, whatever the mode, so that compute_logits_row can produce any
    // row's logits later.
    if (m.capture_enabled) {
        for (uint64_t t = 0; t < n; ++t)
            fwd::norm_row(m, m.capture_hidden.data() + t * d, m.x_rows.data() + t * d, d, m.output_norm.data, bias);
    }
    const uint8_t out_mode = mode & 3;
    if (out_mode == 0) return {};
    // Modes 2 and 3 clear the computed-row bits, so the logits of the previous pass are never
    // served for this one.
    if (out_mode >= 2) {
        m.computed_rows = 0;
        return {};
    }
    float* normed = m.work_a.data();
    fwd::norm_row(m, normed, m.x_rows.data() + (n - 1) * d, d, m.output_norm.data, bias);
    fwd::logits_of_row(m, normed, m.logits.data());
    fwd::mark(m, kStageLogits);
    return {};
}

std::span<const float> compute_logits_row(CpuModel& m, uint64_t row) {
    float* out = m.capture_logits.data() + row * m.output_rows;
    // Bit `row` of computed_rows marks a cached row; for example, row 3 tests bit 8. Rows are
    // stored output_rows apart, but n_vocab values are returned.
    if ((m.computed_rows >> row & 1u) == 0) {
        fwd::logits_of_row(m, m.capture_hidden.data() + row * m.config.n_embd, out);
        m.computed_rows |= 1u << row;
    }
    return {out, m.config.n_vocab};
}

Status forward_batch(ModelSession& s, const uint32_t* ids, uint64_t n, uint64_t position, bool want_logits) {
    // True maps to output mode 1, false to mode 0, on either engine.
    const uint8_t mode = want_logits ? kOutputLastRow : kOutputHidden;
    if (s.engine_kind == EngineKind::gpu) return s.gpu_engine->forward(ids, n, position, mode);
    return cpu_forward(*s.cpu_model, ids, n, position, mode);
}

std::span<const float> engine_logits(ModelSession& s) {
    if (s.engine_kind == EngineKind::gpu) return s.gpu_engine->logits();
    return {s.cpu_model->logits.data(), s.cpu_model->config.n_vocab};
}

uint64_t engine_context(const ModelSession& s) {
    if (s.engine_kind == EngineKind::gpu) return s.gpu_engine->context_length();
    return s.cpu_model->n_ctx;
}

}  // namespace orvo

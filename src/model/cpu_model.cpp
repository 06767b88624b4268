#include "model/cpu_model.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "cpu/attention.h"
#include "cpu/delta_rule.h"
#include "model/binding.h"
#include "model/layer_binding.h"
#include "model/weights.h"

namespace orvo {

namespace {

bool is_gemma(const ModelConfig& c) {
    return c.architecture == Architecture::Gemma3 || c.architecture == Architecture::Gemma4;
}

// count = a * b * ..., OutOfMemory when it overflows.
Result<uint64_t> product(std::initializer_list<uint64_t> factors) {
    uint64_t v = 1;
    for (uint64_t f : factors)
        if (!mul_u64(v, f, v)) return fail(EngineError::OutOfMemory);
    return v;
}

Result<F32Buffer> alloc(std::initializer_list<uint64_t> factors) {
    auto n = product(factors);
    if (!n) return fail(n.error());
    return F32Buffer::make(*n);
}

// Every scratch buffer that holds one forward pass's rows, sized for `rows` rows. The widths
// are those the load settled (feed-forward width of the widest layer, attention widths only
// when a layer attends, delta-rule widths only with delta-rule layers). On failure the model
// keeps its earlier capacity (a buffer already replaced is only larger).
Status allocate_row_buffers(CpuModel& m, uint64_t rows) {
    const ModelConfig& c = m.config;
    const uint64_t n_ff = c.n_ff;
    bool attends = false;
    for (const CpuLayer& L : m.layers) attends = attends || !L.is_linear;
    const uint64_t L_linear = m.linear_layer_count;
    if (c.rope_dims >= 2) {
        ORVO_TRY_ASSIGN(m.rope_cos, alloc({c.rope_dims / 2, rows}));
        ORVO_TRY_ASSIGN(m.rope_sin, alloc({c.rope_dims / 2, rows}));
    }
    const uint64_t attn_width = c.n_head * m.max_head;
    const uint64_t work_width = std::max(c.n_embd, attn_width);
    ORVO_TRY_ASSIGN(m.x_rows, alloc({c.n_embd, rows}));
    ORVO_TRY_ASSIGN(m.work_a, alloc({work_width, rows}));
    ORVO_TRY_ASSIGN(m.work_b, alloc({work_width, rows}));
    ORVO_TRY_ASSIGN(m.q_rows, alloc({attn_width, c.query_factor, rows}));
    ORVO_TRY_ASSIGN(m.k_rows, alloc({c.n_head_kv, m.max_head, rows}));
    ORVO_TRY_ASSIGN(m.v_rows, alloc({c.n_head_kv, m.max_head, rows}));
    ORVO_TRY_ASSIGN(m.ffn_gate_rows, alloc({n_ff, rows}));
    ORVO_TRY_ASSIGN(m.ffn_up_rows, alloc({n_ff, rows}));
    uint64_t widest = std::max({c.n_embd, attends ? attn_width : 0, n_ff, L_linear ? c.ssm_inner_size : 0,
                                c.per_layer_input_width});
    widest = (widest + 31) / 32 * 32;
    {
        // The model's matrices are read in place, never repacked: no pair layout.
        auto qa = quant_activations_init(widest, rows, false);
        if (!qa) return fail(qa.error());
        m.activations = std::move(*qa);
    }
    if (c.query_factor == 2) {
        ORVO_TRY_ASSIGN(m.q_only_rows, alloc({c.n_head, c.head_dim, rows}));
        ORVO_TRY_ASSIGN(m.q_gate_rows, alloc({c.n_head, c.head_dim, rows}));
        if (L_linear != 0) {
            const uint64_t C = c.ssm_inner_size + 2 * c.ssm_state_size * c.ssm_group_count;
            ORVO_TRY_ASSIGN(m.ssm_qkv_rows, alloc({C, rows}));
            ORVO_TRY_ASSIGN(m.ssm_z_rows, alloc({c.ssm_inner_size, rows}));
            ORVO_TRY_ASSIGN(m.ssm_beta_rows, alloc({c.ssm_time_step_rank, rows}));
            ORVO_TRY_ASSIGN(m.ssm_alpha_rows, alloc({c.ssm_time_step_rank, rows}));
            ORVO_TRY_ASSIGN(m.ssm_out_rows, alloc({c.ssm_inner_size, rows}));
        }
    }
    if (c.architecture == Architecture::Gemma4 && c.per_layer_input_width != 0) {
        const uint64_t W = c.per_layer_input_width;
        const uint64_t total = W * c.block_count;  // did not overflow when the tensors were bound
        ORVO_TRY_ASSIGN(m.per_layer_rows, alloc({total, rows}));
        ORVO_TRY_ASSIGN(m.per_layer_scratch, alloc({std::max(W, total), rows}));
    }
    if (is_gemma(c)) {
        ORVO_TRY_ASSIGN(m.rope_cos_swa, alloc({c.key_length_swa / 2, rows}));
        ORVO_TRY_ASSIGN(m.rope_sin_swa, alloc({c.key_length_swa / 2, rows}));
        ORVO_TRY_ASSIGN(m.rope_cos_full, alloc({c.head_dim / 2, rows}));
        ORVO_TRY_ASSIGN(m.rope_sin_full, alloc({c.head_dim / 2, rows}));
    }
    if (m.capture_enabled) ORVO_TRY_ASSIGN(m.capture_hidden, alloc({rows, c.n_embd}));
    m.batch_rows = rows;
    return {};
}

}  // namespace

Status reserve_batch_rows(CpuModel& m, uint64_t rows) {
    if (rows <= m.batch_rows) return {};
    return allocate_row_buffers(m, rows);
}

Status check_model_geometry(const ModelConfig& c) {
    const auto bad = fail(EngineError::BadModelConfig);
    if (c.n_embd == 0 || c.n_head == 0 || c.n_head_kv == 0 || c.head_dim == 0 || c.n_vocab == 0) return bad;
    if (c.n_head % c.n_head_kv != 0) return bad;
    if (c.n_head > (1u << 16) || c.head_dim > (1u << 16) || c.n_embd > (1u << 24) || c.n_ff > (1u << 26)) return bad;
    if (!is_gemma(c) && c.rope_dims > c.head_dim) return bad;
    // Every matmul input is quantized in blocks of 32 values: the widths it is quantized at
    // must be whole blocks.
    auto blocks = [](uint64_t w) { return w % 32 == 0; };
    if (!blocks(c.n_embd) || !blocks(c.n_ff) || !blocks(c.n_head * c.head_dim)) return bad;
    if (c.architecture == Architecture::Qwen35 && c.full_attention_interval != 0) {
        if (c.ssm_time_step_rank == 0 || c.ssm_group_count == 0 || c.ssm_conv_kernel == 0) return bad;
        if (c.ssm_inner_size % c.ssm_time_step_rank != 0 || !blocks(c.ssm_inner_size)) return bad;
        if (!delta_rule_shape_supported(c.ssm_state_size, c.ssm_inner_size / c.ssm_time_step_rank)) return bad;
        if (c.ssm_group_count > (1u << 16) || c.ssm_conv_kernel > 64) return bad;
    }
    if (is_gemma(c)) {
        if (c.block_count > 64) return bad;
        bool any_sliding = false;
        for (uint64_t i = 0; i < c.block_count; ++i) any_sliding |= c.sliding_layers[i] != 0;
        if (any_sliding && (c.key_length_swa == 0 || !blocks(c.n_head * c.key_length_swa))) return bad;
        // Without sliding layers no tensor shows the sliding head size: it may not widen the
        // buffers.
        if (!any_sliding && c.key_length_swa > c.head_dim) return bad;
        if (c.kv_layers > c.block_count) return bad;  // more shared layers than layers
        if (c.kv_layers < c.block_count) {
            // Shared layers read layer kv_layers - 2 (sliding) or kv_layers - 1 (global); both must
            // exist and have the head size of the layers that read them.
            if (c.kv_layers < 2) return bad;
            for (uint64_t i = c.kv_layers; i < c.block_count; ++i) {
                const bool s = c.sliding_layers[i] != 0;
                const uint64_t src = c.kv_layers - 1 - (s ? 1 : 0);
                const uint64_t h = s ? c.key_length_swa : c.head_dim;
                const uint64_t hs = c.sliding_layers[src] ? c.key_length_swa : c.head_dim;
                if (h != hs) return bad;
            }
        }
        // Per-layer input width 0: the file has no per-layer inputs.
        if (c.architecture == Architecture::Gemma4 && c.per_layer_input_width != 0 &&
            (!blocks(c.per_layer_input_width) || c.per_layer_input_width > (1u << 16)))
            return bad;
    }
    return {};
}

Result<std::unique_ptr<CpuModel>> load_cpu_model(const GgufFile& file, WorkerPool* pool, uint64_t requested_ctx,
                                                 LayerRange range) {
    std::string why;
    auto cfg = read_model_config(file, &why);
    if (!cfg) {
        if (!why.empty()) log_error(why + " (" + std::string(error_name(cfg.error())) + ")");
        return fail(cfg.error());
    }
    const ModelConfig& c = *cfg;
    const uint64_t end = std::min(range.end, c.block_count);
    if (range.first >= end) return fail(EngineError::BadRange);
    if (auto s = check_model_geometry(c); !s) return fail(s.error());
    // Every size that sizes a buffer is checked against the file before anything is
    // allocated: the layer count here, widths by the tensors bound below.
    if (auto s = check_layer_count(file, c, &why); !s) {
        log_error(why + " (" + std::string(error_name(s.error())) + ")");
        return fail(s.error());
    }

    auto model = std::unique_ptr<CpuModel>(new (std::nothrow) CpuModel());
    if (!model) return fail(EngineError::OutOfMemory);
    CpuModel& m = *model;
    m.config = c;
    m.pool = pool;
    m.n_ctx = requested_ctx != 0 ? std::min(requested_ctx, c.context_length) : std::min<uint64_t>(c.context_length, 4096);
    if (m.n_ctx == 0) return fail(EngineError::BadModelConfig);
    const bool gemma = is_gemma(c);
    const bool gemma4 = c.architecture == Architecture::Gemma4;
    m.max_head = gemma ? std::max(c.head_dim, c.key_length_swa) : c.head_dim;

    // Global tensors.
    ORVO_TRY_ASSIGN(m.token_embd, bind_matrix(file, "token_embd.weight", MatrixShape{c.n_embd, c.n_vocab, true}));
    ORVO_TRY_ASSIGN(m.output_norm, bind_vector(file, "output_norm.weight", c.n_embd));
    if (c.architecture == Architecture::Aria) ORVO_TRY_ASSIGN(m.output_norm_bias, bind_vector(file, "output_norm.bias", c.n_embd));
    {
        auto out = get_weight_matrix_optional(file, "output.weight");
        if (out) {
            if (out->cols != c.n_embd || out->rows < c.n_vocab)
                return fail(refuse_shape("output.weight", static_cast<uint32_t>(out->type)));
            m.output = *out;
        } else if (out.error() == EngineError::MissingTensor) {
            m.output = m.token_embd;
        } else {
            return fail(out.error());
        }
    }
    m.output_rows = m.output.rows;
    if (gemma4) {
        ORVO_TRY_ASSIGN(m.rope_freqs, bind_vector(file, "rope_freqs.weight", c.head_dim / 2));
        const uint64_t W = c.per_layer_input_width;
        if (W != 0) {
            auto total = product({W, c.block_count});
            if (!total) return fail(total.error());
            ORVO_TRY_ASSIGN(m.per_layer_token_embd,
                            bind_matrix(file, "per_layer_token_embd.weight", MatrixShape{*total, c.n_vocab, true}));
            ORVO_TRY_ASSIGN(m.per_layer_model_proj,
                            bind_matrix(file, "per_layer_model_proj.weight", MatrixShape{c.n_embd, *total, false}));
            ORVO_TRY_ASSIGN(m.per_layer_proj_norm, bind_vector(file, "per_layer_proj_norm.weight", W));
        }
    }

    // Layers.
    try {
        m.layers.resize(c.block_count);
    } catch (...) {
        return fail(EngineError::OutOfMemory);
    }
    if (auto s = bind_layers(file, c, m.token_embd, m.layers, m.linear_layer_count); !s) return fail(s.error());
    // Widths the buffers take, each one a tensor has shown: gemma layers may be narrower than
    // the configured feed-forward width; attention widths count only when a layer attends;
    // delta-rule sizes only when a layer is a delta-rule layer.
    uint64_t n_ff = c.n_ff;
    if (gemma) {
        n_ff = 0;
        for (const CpuLayer& L : m.layers) n_ff = std::max(n_ff, L.ffn_width);
        m.config.n_ff = n_ff;
    }
    bool attends = false;
    for (const CpuLayer& L : m.layers) attends = attends || !L.is_linear;
    const uint64_t L_linear = m.linear_layer_count;

    // RoPE inverse frequencies (standard family).
    if (c.rope_dims >= 2) {
        const uint64_t half = c.rope_dims / 2;
        ORVO_TRY_ASSIGN(m.inv_freq, F32Buffer::make(half));
        for (uint64_t j = 0; j < half; ++j)
            m.inv_freq[j] = 1.0f / std::pow(c.rope_freq_base, static_cast<float>(2 * j) / static_cast<float>(c.rope_dims));
        const GgufTensor* rf = find_gguf_tensor(file, "rope_freqs.weight");
        if (rf != nullptr && rf->type == static_cast<uint32_t>(GgufTensorType::F32) && rf->element_count() == half &&
            rf->data.size() >= half * sizeof(float)) {
            const float* f = reinterpret_cast<const float*>(rf->data.data());
            for (uint64_t j = 0; j < half; ++j) m.inv_freq[j] /= f[j];
        }
    }

    // KV cache.
    uint64_t kv_total = 0;
    if (gemma) {
        std::vector<uint64_t> region(c.block_count, 0);
        for (uint64_t i = 0; i < c.block_count; ++i) {
            CpuLayer& L = m.layers[i];
            if (!L.owns_kv) continue;
            region[i] = kv_total;
            auto sz = product({m.n_ctx, L.kv_width});
            if (!sz || !add_u64(kv_total, *sz, kv_total)) return fail(EngineError::OutOfMemory);
        }
        for (auto& L : m.layers) L.kv_offset = region[L.kv_offset];
    } else {
        auto sz = product({c.block_count, m.n_ctx, c.n_head_kv, c.head_dim});
        if (!sz) return fail(sz.error());
        kv_total = *sz;
    }
    ORVO_TRY_ASSIGN(m.k_cache, F32Buffer::make(kv_total));
    ORVO_TRY_ASSIGN(m.v_cache, F32Buffer::make(kv_total));

    // Scratch rows that do not scale with the batch (allocate_row_buffers makes the others).
    // One row per head for a decoding step; a batch's tiles take rows for every thread.
    const uint64_t score_rows =
        std::max<uint64_t>(c.n_head, batch_attention_score_rows(pool != nullptr ? pool->thread_count() : 1));
    ORVO_TRY_ASSIGN(m.scores, alloc({score_rows, m.n_ctx}));
    if (c.query_factor == 2 && L_linear != 0) {
        const uint64_t C = c.ssm_inner_size + 2 * c.ssm_state_size * c.ssm_group_count;
        const uint64_t L = m.linear_layer_count;
        ORVO_TRY_ASSIGN(m.ssm_conv_scratch, F32Buffer::make(C));
        ORVO_TRY_ASSIGN(m.ssm_conv_state, alloc({c.ssm_conv_kernel - 1, L, C}));
        ORVO_TRY_ASSIGN(m.ssm_state, alloc({c.ssm_state_size, c.ssm_time_step_rank, L,
                                       c.ssm_inner_size / c.ssm_time_step_rank}));
    }
    ORVO_TRY_ASSIGN(m.logits, F32Buffer::make(m.output_rows));
    if (gemma4 && c.per_layer_input_width != 0) {
        const uint64_t total = c.per_layer_input_width * c.block_count;  // did not overflow when bound
        ORVO_TRY_ASSIGN(m.per_layer_inputs, F32Buffer::make(total));
    }
    if (auto st = allocate_row_buffers(m, kCpuBatchRows); !st) return fail(st.error());

    m.first_layer = range.first;
    m.end_layer = end;
    m.skip_output = !range.owns_output;
    return model;
}

Status enable_draft_capture(CpuModel& m) {
    if (m.config.architecture == Architecture::Qwen35) return fail(EngineError::NotSupported);
    if (m.capture_enabled) return {};
    auto hidden = alloc({m.batch_rows, m.config.n_embd});
    if (!hidden) return fail(hidden.error());
    auto logits = alloc({8, m.output_rows});
    if (!logits) return fail(logits.error());
    m.capture_hidden = std::move(*hidden);
    m.capture_logits = std::move(*logits);
    m.computed_rows = 0;
    m.capture_enabled = true;
    return {};
}

}  // namespace orvo

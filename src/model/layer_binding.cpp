// The layer loop of the CPU model loader: which tensors each layer must have, checked against
// the configuration, stored as views in a CpuLayer.

#include "model/layer_binding.h"

#include "model/binding.h"

namespace orvo {

namespace {

// Binds one layer's tensors: each suffix becomes the layer's full tensor name, and each tensor is
// checked against the expected shape. It holds references, so it must not outlive the file or the
// config.
struct Binder {
    const GgufFile& file;
    const ModelConfig& c;
    uint64_t layer;

    std::string name(std::string_view suffix) const { return layer_tensor_name(layer, suffix); }
    // MatrixShape takes columns first, then rows, with false here. get_weight_matrix_checked_rows
    // passes true with 0 rows and checks the row count afterwards.
    Result<WeightMatrix> matrix(std::string_view suffix, uint64_t cols, uint64_t rows) const {
        return bind_matrix(file, name(suffix), MatrixShape{cols, rows, false});
    }
    Result<VectorView> vec(std::string_view suffix, uint64_t len) const { return bind_vector(file, name(suffix), len); }
    // Used for tensors a layer may lack, such as biases and the q/k norms.
    Result<VectorView> vec_optional(std::string_view suffix, uint64_t len) const {
        return bind_vector_optional(file, name(suffix), len);
    }
};

// Feed-forward matrices of a standard-family layer (width n_ff exactly).
Status bind_standard_ffn(const Binder& b, CpuLayer& L) {
    const ModelConfig& c = b.c;
    // Gate and up map n_embd to n_ff, and down maps back. The binding order decides which missing
    // tensor is reported first.
    ORVO_TRY_ASSIGN(L.ffn_gate, b.matrix("ffn_gate.weight", c.n_embd, c.n_ff));
    ORVO_TRY_ASSIGN(L.ffn_up, b.matrix("ffn_up.weight", c.n_embd, c.n_ff));
    ORVO_TRY_ASSIGN(L.ffn_down, b.matrix("ffn_down.weight", c.n_ff, c.n_embd));
    return {};
}

Status bind_delta_layer(const Binder& b, CpuLayer& L, const WeightMatrix& token_embd) {
    const ModelConfig& c = b.c;
    // With inner 4096, state 128 and 16 groups, the channel count is 4096 + 2 * 128 * 16 = 8192.
    const uint64_t conv_channels = c.ssm_inner_size + 2 * c.ssm_state_size * c.ssm_group_count;
    ORVO_TRY_ASSIGN(L.attn_qkv, b.matrix("attn_qkv.weight", c.n_embd, conv_channels));
    ORVO_TRY_ASSIGN(L.attn_gate, b.matrix("attn_gate.weight", c.n_embd, c.ssm_inner_size));
    ORVO_TRY_ASSIGN(L.ssm_alpha, b.matrix("ssm_alpha.weight", c.n_embd, c.ssm_time_step_rank));
    ORVO_TRY_ASSIGN(L.ssm_beta, b.matrix("ssm_beta.weight", c.n_embd, c.ssm_time_step_rank));
    ORVO_TRY_ASSIGN(L.ssm_out, b.matrix("ssm_out.weight", c.ssm_inner_size, c.n_embd));
    // Bound as a flat vector of channels times kernel, e.g. 8192 * 4 = 32768 values.
    ORVO_TRY_ASSIGN(L.ssm_conv1d, b.vec("ssm_conv1d.weight", conv_channels * c.ssm_conv_kernel));
    ORVO_TRY_ASSIGN(L.ssm_dt_bias, b.vec("ssm_dt.bias", c.ssm_time_step_rank));
    ORVO_TRY_ASSIGN(L.ssm_a, b.vec("ssm_a", c.ssm_time_step_rank));
    // Length is the inner size divided by the time-step rank, e.g. 4096 / 32 = 128.
    ORVO_TRY_ASSIGN(L.ssm_norm, b.vec("ssm_norm.weight", c.ssm_inner_size / c.ssm_time_step_rank));
    ORVO_TRY_ASSIGN(L.ffn_norm, b.vec("post_attention_norm.weight", c.n_embd));
    if (auto s = bind_standard_ffn(b, L); !s) return s;
    // Delta layers have no attention matrices, so these four slots are filled with token_embd
    // rather than left default-constructed.
    L.attn_q = L.attn_k = L.attn_v = L.attn_output = token_embd;
    return {};
}

Status bind_attention_layer(const Binder& b, CpuLayer& L) {
    const ModelConfig& c = b.c;
    // With 32 heads, head_dim 128 and 8 KV heads, q_width is 4096 and kv_width is 1024.
    const uint64_t q_width = c.n_head * c.head_dim;
    const uint64_t kv_width = c.n_head_kv * c.head_dim;
    // Only the Q projection's rows are scaled by query_factor; the output projection takes q_width
    // columns.
    ORVO_TRY_ASSIGN(L.attn_q, b.matrix("attn_q.weight", c.n_embd, q_width * c.query_factor));
    ORVO_TRY_ASSIGN(L.attn_k, b.matrix("attn_k.weight", c.n_embd, kv_width));
    ORVO_TRY_ASSIGN(L.attn_v, b.matrix("attn_v.weight", c.n_embd, kv_width));
    ORVO_TRY_ASSIGN(L.attn_q_bias, b.vec_optional("attn_q.bias", q_width));
    ORVO_TRY_ASSIGN(L.attn_k_bias, b.vec_optional("attn_k.bias", kv_width));
    ORVO_TRY_ASSIGN(L.attn_v_bias, b.vec_optional("attn_v.bias", kv_width));
    ORVO_TRY_ASSIGN(L.attn_q_norm, b.vec_optional("attn_q_norm.weight", c.head_dim));
    ORVO_TRY_ASSIGN(L.attn_k_norm, b.vec_optional("attn_k_norm.weight", c.head_dim));
    ORVO_TRY_ASSIGN(L.attn_output, b.matrix("attn_output.weight", q_width, c.n_embd));
    const bool qwen35 = c.architecture == Architecture::Qwen35;
    // Qwen35 names this norm post_attention_norm, and other families name it ffn_norm.
    ORVO_TRY_ASSIGN(L.ffn_norm, b.vec(qwen35 ? "post_attention_norm.weight" : "ffn_norm.weight", c.n_embd));
    // Only Aria has norm biases; see also the attention norm in bind_layers.
    if (c.architecture == Architecture::Aria) ORVO_TRY_ASSIGN(L.ffn_norm_bias, b.vec("ffn_norm.bias", c.n_embd));
    return bind_standard_ffn(b, L);
}

Status bind_gemma_layer(const Binder& b, CpuLayer& L, const WeightMatrix& token_embd) {
    const ModelConfig& c = b.c;
    const uint64_t i = b.layer;
    const bool gemma4 = c.architecture == Architecture::Gemma4;
    const bool per_layer_inputs = gemma4 && c.per_layer_input_width != 0;
    L.sliding = c.sliding_layers[i];
    // Sliding-window layers use key_length_swa as their head size, and the others use head_dim.
    const uint64_t h = L.sliding ? c.key_length_swa : c.head_dim;
    L.owns_kv = i < c.kv_layers;
    // Example: with 20 KV layers, layer 25 reads layer 18's cache if it is sliding and layer 19's
    // otherwise. A non-owning layer needs kv_layers of at least 1, or at least 2 if it is sliding.
    const uint64_t source = L.owns_kv ? i : c.kv_layers - 1 - (L.sliding ? 1 : 0);
    // A layer that reads another layer's cache has that layer's KV heads.
    const uint64_t kv_heads = c.kv_heads_of(source);
    const uint64_t q_width = h * c.n_head, kv_width = h * kv_heads;

    ORVO_TRY_ASSIGN(L.attn_q, b.matrix("attn_q.weight", c.n_embd, q_width));
    if (L.owns_kv) {
        ORVO_TRY_ASSIGN(L.attn_k, b.matrix("attn_k.weight", c.n_embd, kv_width));
        // gemma4 layers without a value projection take V from the raw K projection.
        if (gemma4 && find_gguf_tensor(b.file, b.name("attn_v.weight")) == nullptr) {
            L.value_from_key = true;
            L.attn_v = WeightMatrix{};
        } else {
            ORVO_TRY_ASSIGN(L.attn_v, b.matrix("attn_v.weight", c.n_embd, kv_width));
        }
        ORVO_TRY_ASSIGN(L.attn_k_norm, b.vec("attn_k_norm.weight", h));
    } else {
        // Non-owning layers bind no K or V projection; the slots hold token_embd.
        L.attn_k = L.attn_v = token_embd;
    }
    ORVO_TRY_ASSIGN(L.attn_q_norm, b.vec("attn_q_norm.weight", h));
    ORVO_TRY_ASSIGN(L.attn_output, b.matrix("attn_output.weight", q_width, c.n_embd));
    ORVO_TRY_ASSIGN(L.ffn_norm, b.vec("ffn_norm.weight", c.n_embd));
    // Gemma layers may have their own feed-forward width, at most the configured maximum.
    {
        // The row count is left open, then required to be between 1 and n_ff. Up and down are
        // bound to that same width, so all three matrices agree.
        auto gate = get_weight_matrix_checked_rows(b.file, b.name("ffn_gate.weight"), c.n_embd, c.n_ff);
        if (!gate) return fail(gate.error());
        L.ffn_gate = *gate;
    }
    ORVO_TRY_ASSIGN(L.ffn_up, b.matrix("ffn_up.weight", c.n_embd, L.ffn_gate.rows));
    ORVO_TRY_ASSIGN(L.ffn_down, b.matrix("ffn_down.weight", L.ffn_gate.rows, c.n_embd));

    L.has_layer_geometry = true;
    L.head_size = h;
    L.n_kv_heads = kv_heads;
    L.q_width = q_width;
    L.kv_width = kv_width;
    // Holds the source layer index for now.
    L.kv_offset = source;  // replaced by the region offset once every layer is bound
    L.ffn_width = L.ffn_gate.rows;
    L.output_scale = 1.0f;
    if (gemma4) {
        VectorView scale;
        // A one-element vector whose only value becomes the layer's output scale; layers other
        // than gemma4 keep 1.
        ORVO_TRY_ASSIGN(scale, b.vec("layer_output_scale.weight", 1));
        L.output_scale = scale.data[0];
    }
    ORVO_TRY_ASSIGN(L.post_attention_norm, b.vec("post_attention_norm.weight", c.n_embd));
    ORVO_TRY_ASSIGN(L.post_ffw_norm, b.vec("post_ffw_norm.weight", c.n_embd));
    // Three cases: gemma4 with per-layer inputs binds these tensors, gemma3 aliases them to
    // ffn_norm and token_embd, and gemma4 without per-layer inputs leaves them default.
    if (per_layer_inputs) {
        ORVO_TRY_ASSIGN(L.post_norm, b.vec("post_norm.weight", c.n_embd));
        ORVO_TRY_ASSIGN(L.inp_gate, b.matrix("inp_gate.weight", c.n_embd, c.per_layer_input_width));
        ORVO_TRY_ASSIGN(L.proj, b.matrix("proj.weight", c.per_layer_input_width, c.n_embd));
    } else if (!gemma4) {
        L.post_norm = L.ffn_norm;
        L.inp_gate = L.proj = token_embd;
    }
    return {};
}

}  // namespace

Result<WeightMatrix> get_weight_matrix_checked_rows(const GgufFile& file, const std::string& name, uint64_t cols,
                                                    uint64_t max_rows) {
    // Passing true with 0 rows leaves the row count to the file, and the count is checked below.
    auto m = bind_matrix(file, name, MatrixShape{cols, 0, true});
    if (!m) return m;
    // With max_rows 8192, 6144 rows pass, while 6150 (not a multiple of 32), 0 or 8448 are refused
    // with the tensor's type.
    if (m->rows > max_rows || m->rows == 0 || m->rows % 32 != 0) return fail(refuse_shape(name, static_cast<uint32_t>(m->type)));
    return m;
}

Status bind_layers(const GgufFile& file, const ModelConfig& c, const WeightMatrix& token_embd,
                   std::vector<CpuLayer>& layers, uint64_t& linear_count) {
    // linear_index numbers only the delta layers, in layer order.
    linear_count = 0;
    for (uint64_t i = 0; i < layers.size(); ++i) {
        CpuLayer& L = layers[i];
        // Each layer is reset first, so no field survives from an earlier use of the vector.
        L = CpuLayer{};
        Binder b{file, c, i};
        ORVO_TRY_ASSIGN(L.attn_norm, b.vec("attn_norm.weight", c.n_embd));
        if (c.architecture == Architecture::Aria) ORVO_TRY_ASSIGN(L.attn_norm_bias, b.vec("attn_norm.bias", c.n_embd));
        Status s;
        // For Qwen35 with interval 4, layers 3, 7 and 11 (where i + 1 is divisible by 4) use full
        // attention and the rest are delta layers. An interval of 0 makes every layer an attention
        // layer.
        if (c.architecture == Architecture::Gemma3 || c.architecture == Architecture::Gemma4) {
            s = bind_gemma_layer(b, L, token_embd);
        } else if (c.architecture == Architecture::Qwen35 && c.full_attention_interval != 0 &&
                   (i + 1) % c.full_attention_interval != 0) {
            L.is_linear = true;
            L.linear_index = linear_count++;
            s = bind_delta_layer(b, L, token_embd);
        } else {
            s = bind_attention_layer(b, L);
        }
        // Returns at the first failing layer; layers before it stay bound.
        if (!s) return s;
    }
    return {};
}

}  // namespace orvo

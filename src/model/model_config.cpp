#include "model/model_config.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "model/metadata.h"

namespace orvo {

bool architecture_from_name(std::string_view name, Architecture& out) {
    struct Name {
        std::string_view text;
        Architecture arch;
    };
    static constexpr Name names[] = {
        {"llama", Architecture::Llama},   {"mistral", Architecture::Llama}, {"qwen2", Architecture::Qwen2},
        {"qwen3", Architecture::Qwen3},   {"qwen35", Architecture::Qwen35}, {"gemma3", Architecture::Gemma3},
        {"gemma4", Architecture::Gemma4}, {"aria", Architecture::Aria},
    };
    for (const auto& n : names) {
        if (n.text == name) {
            out = n.arch;
            return true;
        }
    }
    return false;
}

namespace {

// Limits of the gated delta-rule operator: per-head working vectors of 256 floats, state
// columns in blocks of 16.
constexpr uint64_t kDeltaMaxHeadDim = 256;
constexpr uint64_t kDeltaColumnBlock = 16;

// Refuses values that the engines would divide by, or that would index past a buffer sized
// from another value. Called once every field is read.
Status check_config(const ModelConfig& c, uint64_t shared_kv_layers) {
    if (c.n_head == 0 || c.n_head_kv == 0 || c.n_head % c.n_head_kv != 0) return fail(EngineError::BadModelConfig);
    if (c.n_embd == 0 || c.head_dim == 0 || c.n_vocab == 0) return fail(EngineError::BadModelConfig);
    if (c.rope_dims > c.head_dim) return fail(EngineError::BadModelConfig);
    if (c.key_length_swa != 0 && c.rope_dims_swa > c.key_length_swa) return fail(EngineError::BadModelConfig);
    // A layer that shares KV reads one of the last two KV-owning layers: there must be two.
    if (shared_kv_layers > c.block_count || (shared_kv_layers != 0 && c.kv_layers < 2))
        return fail(EngineError::BadModelConfig);
    // With an interval of 2 or more, layer 0 is a delta-rule layer.
    bool has_linear = c.architecture == Architecture::Qwen35 && c.full_attention_interval >= 2 && c.block_count >= 1;
    if (has_linear) {
        const uint64_t n_v = c.ssm_time_step_rank, n_k = c.ssm_group_count;
        if (n_v == 0 || n_k == 0 || c.ssm_conv_kernel == 0 || c.ssm_state_size == 0 || c.ssm_inner_size == 0)
            return fail(EngineError::BadModelConfig);
        if (c.ssm_inner_size % n_v != 0) return fail(EngineError::BadModelConfig);
        const uint64_t d_v = c.ssm_inner_size / n_v;
        if (c.ssm_state_size > kDeltaMaxHeadDim || d_v > kDeltaMaxHeadDim || d_v % kDeltaColumnBlock != 0)
            return fail(EngineError::BadModelConfig);
    }
    return {};
}

// Element i of an array of any integer element type, widened; none for other element types.
std::optional<int64_t> integer_at(const GgufArray& a, uint64_t i) {
    switch (a.elem_type) {
        case GgufValueType::Uint8: return gguf_array_at<uint8_t>(a, i);
        case GgufValueType::Int8: return gguf_array_at<int8_t>(a, i);
        case GgufValueType::Uint16: return gguf_array_at<uint16_t>(a, i);
        case GgufValueType::Int16: return gguf_array_at<int16_t>(a, i);
        case GgufValueType::Uint32: return gguf_array_at<uint32_t>(a, i);
        case GgufValueType::Int32: return gguf_array_at<int32_t>(a, i);
        case GgufValueType::Uint64: {
            const uint64_t v = gguf_array_at<uint64_t>(a, i);
            return v > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(v);
        }
        case GgufValueType::Int64: return gguf_array_at<int64_t>(a, i);
        default: return std::nullopt;
    }
}

std::string arch_key(const GgufFile& file, std::string_view key) {
    ArchKeyBuffer buf;
    return std::string(format_arch_key(file, buf, key));
}

// BadModelConfig with its explanation in `why` (when the caller asked for one).
std::unexpected<EngineError> refuse(std::string* why, std::string text) {
    if (why != nullptr) *why = std::move(text);
    return fail(EngineError::BadModelConfig);
}

// `attention.head_count_kv`: one count for all layers, or one per layer (`file_blocks`
// entries, each at least 1 and dividing the heads). Fills n_head_kv with the largest count
// and, for per-layer counts, layer_kv_heads. Counts that differ between layers are run only
// by gemma4.
Status read_kv_heads(const GgufFile& file, ModelConfig& c, uint64_t file_blocks, std::string* why) {
    const std::string key = arch_key(file, "attention.head_count_kv");
    if (auto v = get_gguf_u64(file, key)) {
        c.n_head_kv = *v;
        return {};
    }
    auto arr = get_gguf_array(file, key);
    if (!arr) {
        c.n_head_kv = c.n_head;
        return {};
    }
    if (arr->count != file_blocks || arr->count == 0)
        return refuse(why, key + ": " + std::to_string(arr->count) + " entries for " + std::to_string(file_blocks) +
                               " layers");
    uint64_t largest = 0, first = 0;
    bool uniform = true;
    for (uint64_t i = 0; i < arr->count; ++i) {
        auto v = integer_at(*arr, i);
        if (!v) return refuse(why, key + ": not an array of integers");
        if (*v < 1 || c.n_head % static_cast<uint64_t>(*v) != 0)
            return refuse(why, key + ": entry " + std::to_string(i) + " (" + std::to_string(*v) +
                                   ") does not divide the " + std::to_string(c.n_head) + " heads");
        const uint64_t h = static_cast<uint64_t>(*v);
        if (i == 0) first = h;
        uniform = uniform && h == first;
        largest = std::max(largest, h);
        if (i < 64) c.layer_kv_heads[i] = static_cast<uint32_t>(h);
    }
    if (!uniform && c.architecture != Architecture::Gemma4)
        return refuse(why, key + ": layers with different KV head counts are run for gemma4 files only");
    c.n_head_kv = largest;
    return {};
}

// gemma3: which layers slide. `attention.sliding_window_pattern` is a period P (layer i
// slides when i mod P < P - 1; 0: every layer slides) or one bool per layer; absent, P is 6.
// Without a sliding window no layer slides.
void read_gemma3_sliding(const GgufFile& file, ModelConfig& c) {
    if (c.sliding_window == 0) return;
    const uint64_t n = std::min<uint64_t>(c.block_count, 64);
    if (auto arr = get_arch_array(file, "attention.sliding_window_pattern");
        arr && gguf_value_type_size(static_cast<uint32_t>(arr->elem_type)) == 1) {
        for (uint64_t i = 0; i < n && i < arr->count; ++i) c.sliding_layers[i] = arr->data[i] != 0;
        return;
    }
    const uint64_t period = get_arch_u64(file, "attention.sliding_window_pattern").value_or(6);
    for (uint64_t i = 0; i < n; ++i) c.sliding_layers[i] = period == 0 || i % period < period - 1;
}

// gemma4 files this engine would compute wrongly: experts, value heads of another length than
// the key heads (a layer may take V from K), a sliding rotary width other than the sliding
// head size.
Status check_gemma4_layout(const GgufFile& file, const ModelConfig& c, std::string* why) {
    if (auto e = get_arch_u64(file, "expert_count"); e && *e > 0)
        return refuse(why, arch_key(file, "expert_count") + " " + std::to_string(*e) +
                               ": mixture-of-experts layers are not supported");
    for (uint64_t i = 0; i < c.block_count; ++i) {
        const std::string name = "blk." + std::to_string(i) + ".ffn_gate_inp.weight";
        if (find_gguf_tensor(file, name) != nullptr)
            return refuse(why, "tensor " + name + ": mixture-of-experts layers are not supported");
    }
    struct Pair {
        const char* key;
        const char* other;
        uint64_t want;
    } pairs[] = {{"attention.value_length", "attention.key_length", c.head_dim},
                 {"attention.value_length_swa", "attention.key_length_swa", c.key_length_swa},
                 {"rope.dimension_count_swa", "attention.key_length_swa", c.key_length_swa}};
    for (const Pair& p : pairs) {
        auto v = get_arch_u64(file, p.key);
        if (v && *v != p.want)
            return refuse(why, arch_key(file, p.key) + " " + std::to_string(*v) + " differs from " +
                                   arch_key(file, p.other) + " " + std::to_string(p.want));
    }
    return {};
}

}  // namespace

Result<ModelConfig> read_model_config(const GgufFile& file, std::string* why) {
    ModelConfig c;
    auto arch_name = get_gguf_string(file, "general.architecture");
    if (!arch_name || !architecture_from_name(*arch_name, c.architecture))
        return fail(EngineError::UnsupportedArchitecture);
    const Architecture a = c.architecture;
    const bool gemma = a == Architecture::Gemma3 || a == Architecture::Gemma4;
    uint64_t shared_kv_layers = 0;

    auto n_head = get_arch_u64(file, "attention.head_count");
    if (!n_head) return fail(EngineError::MissingMetadata);
    c.n_head = *n_head;
    auto n_embd = get_arch_u64(file, "embedding_length");
    if (!n_embd) return fail(EngineError::MissingMetadata);
    c.n_embd = *n_embd;
    if (auto kl = get_arch_u64(file, "attention.key_length")) {
        c.head_dim = *kl;
    } else {
        // The default head size divides by the head count: refuse zero heads here.
        if (c.n_head == 0) return fail(EngineError::BadModelConfig);
        c.head_dim = c.n_embd / c.n_head;
    }
    auto tokens = get_gguf_array(file, "tokenizer.ggml.tokens");
    if (tokens) c.n_vocab = tokens->count;
    auto blocks = get_arch_u64(file, "block_count");
    if (!blocks) return fail(EngineError::MissingMetadata);
    c.block_count = *blocks;
    if (auto s = read_kv_heads(file, c, *blocks, why); !s) return fail(s.error());

    if (auto ff = get_arch_u64(file, "feed_forward_length")) {
        c.n_ff = *ff;
    } else {
        ArchKeyBuffer buf;
        auto arr = get_gguf_array_of(file, format_arch_key(file, buf, "feed_forward_length"), GgufValueType::Int32);
        if (!arr) return fail(EngineError::MissingMetadata);
        int32_t largest = 0;
        for (uint64_t i = 0; i < arr->count; ++i) largest = std::max(largest, gguf_array_at<int32_t>(*arr, i));
        c.n_ff = static_cast<uint64_t>(largest);
    }
    if (!tokens) {
        auto vs = get_arch_u64(file, "vocab_size");
        if (!vs) return fail(EngineError::MissingMetadata);
        c.n_vocab = *vs;
    }
    c.context_length = get_arch_u64(file, "context_length").value_or(4096);
    c.rope_freq_base = get_arch_f32(file, "rope.freq_base").value_or(10000.0f);
    c.rope_dims = get_arch_u64(file, "rope.dimension_count").value_or(c.head_dim);
    if (auto e = get_arch_f32(file, "attention.layer_norm_rms_epsilon")) c.norm_eps = *e;
    else c.norm_eps = get_arch_f32(file, "attention.layer_norm_epsilon").value_or(1e-5f);
    if (a == Architecture::Qwen35) c.full_attention_interval = get_arch_u64(file, "full_attention_interval").value_or(4);
    c.ssm_conv_kernel = get_arch_u64(file, "ssm.conv_kernel").value_or(0);
    c.ssm_state_size = get_arch_u64(file, "ssm.state_size").value_or(0);
    c.ssm_group_count = get_arch_u64(file, "ssm.group_count").value_or(0);
    c.ssm_time_step_rank = get_arch_u64(file, "ssm.time_step_rank").value_or(0);
    c.ssm_inner_size = get_arch_u64(file, "ssm.inner_size").value_or(0);
    c.key_length_swa = get_arch_u64(file, "attention.key_length_swa").value_or(0);
    c.sliding_window = get_arch_u64(file, "attention.sliding_window").value_or(0);
    c.rope_freq_base_swa = get_arch_f32(file, "rope.freq_base_swa").value_or(10000.0f);
    c.rope_dims_swa = get_arch_u64(file, "rope.dimension_count_swa").value_or(0);
    if (a == Architecture::Qwen35) {
        c.nextn_predict_layers = get_arch_u64(file, "nextn_predict_layers").value_or(0);
        if (c.nextn_predict_layers >= c.block_count && c.nextn_predict_layers != 0)
            return refuse(why, arch_key(file, "nextn_predict_layers") + " " + std::to_string(c.nextn_predict_layers) +
                                   " leaves none of the " + std::to_string(c.block_count) + " layers to run");
        c.block_count -= c.nextn_predict_layers;
    }
    if (a == Architecture::Gemma4) {
        shared_kv_layers = get_arch_u64(file, "attention.shared_kv_layers").value_or(0);
        c.kv_layers = c.block_count - std::min(shared_kv_layers, c.block_count);
    }
    c.per_layer_input_width = get_arch_u64(file, "embedding_length_per_layer_input").value_or(0);
    c.final_logit_softcap = get_arch_f32(file, "final_logit_softcapping").value_or(0.0f);

    // Sizes a family does not use are not taken from the file, so that they size nothing.
    if (a != Architecture::Qwen35)
        c.ssm_conv_kernel = c.ssm_state_size = c.ssm_group_count = c.ssm_time_step_rank = c.ssm_inner_size = 0;
    if (a != Architecture::Gemma4) c.per_layer_input_width = 0;

    c.attention_scale = 1.0f;
    c.rope_scale = 1.0f;
    c.query_factor = a == Architecture::Qwen35 ? 2 : 1;
    c.rope_halves = a == Architecture::Llama ? 0 : 1;

    if (gemma && c.block_count > 64) return fail(EngineError::UnsupportedArchitecture);

    if (a == Architecture::Gemma3) {
        c.key_length_swa = c.head_dim;
        c.kv_layers = c.block_count;
        read_gemma3_sliding(file, c);
        if (c.head_dim == 0 || c.n_head == 0) return fail(EngineError::BadModelConfig);
        uint64_t scale_dim = c.block_count == 62 ? c.n_embd / c.n_head : c.head_dim;
        if (scale_dim == 0) return fail(EngineError::BadModelConfig);
        c.attention_scale = 1.0f / std::sqrt(static_cast<float>(scale_dim));
        auto scaling = get_arch_string(file, "rope.scaling.type");
        if (scaling && *scaling == "linear") c.rope_scale = get_arch_f32(file, "rope.scaling.factor").value_or(1.0f);
    } else if (a == Architecture::Gemma4) {
        auto pattern = get_arch_array(file, "attention.sliding_window_pattern");
        if (!pattern) return fail(EngineError::MissingMetadata);
        // Read one byte per element, as an array of bool: an array of wider or string elements
        // cannot be read so and counts as absent.
        if (gguf_value_type_size(static_cast<uint32_t>(pattern->elem_type)) != 1) return fail(EngineError::MissingMetadata);
        uint64_t n = std::min<uint64_t>(pattern->count, 64);
        for (uint64_t i = 0; i < n; ++i) c.sliding_layers[i] = pattern->data[i] != 0;
        if (auto s = check_gemma4_layout(file, c, why); !s) return fail(s.error());
    }

    if (auto s = check_config(c, shared_kv_layers); !s) return fail(s.error());
    return c;
}

Status check_layer_count(const GgufFile& file, const ModelConfig& c, std::string* why) {
    // The distinct layer numbers below the count that name a tensor ("blk.<i>."): at most one
    // per tensor of the file, so the check costs what the file holds, whatever it claims.
    const uint64_t blocks = c.block_count;
    std::vector<uint64_t> layers;
    layers.reserve(std::min<uint64_t>(blocks, file.tensors.size()));
    for (const auto& e : file.tensors) {
        std::string_view name = e.value.name;
        if (!name.starts_with("blk.")) continue;
        uint64_t i = 0;
        size_t k = 4;
        for (; k < name.size() && name[k] >= '0' && name[k] <= '9' && i < blocks; ++k) i = i * 10 + uint64_t(name[k] - '0');
        if (k == 4 || k >= name.size() || name[k] != '.' || i >= blocks) continue;
        layers.push_back(i);
    }
    std::sort(layers.begin(), layers.end());
    const uint64_t present = static_cast<uint64_t>(std::unique(layers.begin(), layers.end()) - layers.begin());
    if (present < blocks)
        return refuse(why, arch_key(file, "block_count") + " " + std::to_string(blocks + c.nextn_predict_layers) +
                               ": the file has tensors for " + std::to_string(present) + " of its layers");
    return {};
}

}  // namespace orvo

#pragma once

// The hyper-parameters of one model, read once from GGUF metadata for the seven supported
// families. Everything downstream sizes its buffers and picks its code paths from this record.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "model/gguf.h"

namespace orvo {

// The model family, from the exact text of `general.architecture`.
enum class Architecture : uint8_t {
    Llama = 0,   // "llama", "mistral"
    Qwen2 = 1,   // "qwen2"
    Qwen3 = 2,   // "qwen3"
    Qwen35 = 3,  // "qwen35": gated delta-rule layers between full-attention layers
    Gemma3 = 4,  // "gemma3"
    Gemma4 = 5,  // "gemma4"
    Aria = 6,    // "aria"
};

// The family of an architecture name (exact, case-sensitive); false when it is none of them.
bool architecture_from_name(std::string_view name, Architecture& out);

// Plain data, copied by value into every engine that uses it.
struct ModelConfig {
    uint64_t full_attention_interval = 0;  // qwen35: layer i is full attention when (i+1) % it == 0
    uint64_t key_length_swa = 0;           // head size of sliding-window layers
    uint64_t n_embd = 0;                   // hidden size
    uint64_t n_head = 0;                   // query heads
    uint64_t n_head_kv = 0;                // key/value heads
    uint64_t head_dim = 0;                 // head size of full-attention layers
    uint64_t n_ff = 0;                     // feed-forward width (the largest when given per layer)
    uint64_t n_vocab = 0;
    uint64_t context_length = 0;           // trained context length
    uint64_t per_layer_input_width = 0;    // gemma4 per-layer input embeddings; 0 when unused
    uint64_t rope_dims = 0;
    uint64_t kv_layers = 0;                // leading layers with their own KV cache (gemma only)
    uint64_t rope_dims_swa = 0;
    uint64_t query_factor = 1;             // 2 for qwen35 (query and gate in one projection)
    uint64_t block_count = 0;
    uint64_t ssm_state_size = 0;
    uint64_t sliding_window = 0;
    uint64_t ssm_group_count = 0;
    uint64_t ssm_time_step_rank = 0;
    uint64_t ssm_inner_size = 0;
    uint64_t ssm_conv_kernel = 0;
    // qwen35: prediction blocks the converter appended after the regular layers. They are not
    // run; `block_count` counts the regular layers only.
    uint64_t nextn_predict_layers = 0;
    float rope_freq_base_swa = 10000.0f;
    float norm_eps = 1e-5f;
    float rope_freq_base = 10000.0f;
    float final_logit_softcap = 0.0f;      // 0 = off
    float attention_scale = 1.0f;
    float rope_scale = 1.0f;               // linear RoPE scaling factor
    Architecture architecture = Architecture::Llama;
    uint8_t rope_halves = 0;               // 0: rotary pairs are adjacent; 1: i pairs with i + half
    bool sliding_layers[64] = {};          // per layer; only the gemma families set any
    // KV heads of each layer when the file gives one count per layer (gemma4); 0 where the
    // file gives one count for all layers. `n_head_kv` is the largest count.
    uint32_t layer_kv_heads[64] = {};

    // The KV head count the file gives layer i.
    uint64_t kv_heads_of(uint64_t i) const { return i < 64 && layer_kv_heads[i] != 0 ? layer_kv_heads[i] : n_head_kv; }

    // qwen35: true when layer i is a gated delta-rule (linear) layer.
    bool is_linear_layer(uint64_t i) const {
        return architecture == Architecture::Qwen35 && full_attention_interval != 0 &&
               (i + 1) % full_attention_interval != 0;
    }
};

// Reads the configuration of `file`. A pure function of the file; any thread. Sizes a family
// does not use (the delta-rule sizes outside qwen35, the per-layer input width outside gemma4)
// are 0 whatever the file says. When `why` is
// given, a BadModelConfig that names a key or tensor also leaves a one-line explanation there
// ("gemma4.attention.value_length 256 differs from gemma4.attention.key_length 128").
// Errors:
//   UnsupportedArchitecture  `general.architecture` absent, not a string or not a known name;
//                            gemma3/gemma4 with more than 64 layers
//   MissingMetadata          `attention.head_count`, `embedding_length` or `block_count` absent
//                            or not a non-negative integer; `feed_forward_length` neither an
//                            integer nor an int32 array; neither a token list nor `vocab_size`;
//                            gemma4 without an `attention.sliding_window_pattern` array
//   BadModelConfig           values the engines cannot run and that would divide by zero or
//                            index out of range later: zero heads, zero KV heads or KV heads
//                            that do not divide the heads, zero hidden size, head size or
//                            vocabulary, RoPE dimensions above the head size, gemma4 shared KV
//                            layers not below the layer count, qwen35 delta-rule sizes of zero
//                            or beyond what the delta-rule operator handles; an
//                            `attention.head_count_kv` array that does not give one usable
//                            count per layer, or whose counts differ outside gemma4; qwen35
//                            prediction blocks that leave no regular layer; gemma4 files with
//                            experts, value lengths other than the key lengths or a sliding
//                            rotary width other than the sliding head size
Result<ModelConfig> read_model_config(const GgufFile& file, std::string* why = nullptr);

// Checks the layer count of `c` against the tensors of `file` before an engine allocates per
// layer: every layer it counts must have tensors ("blk.<i>.<suffix>"). BadModelConfig, with an
// explanation in `why` when given. Allocates at most one bit per tensor of the file.
Status check_layer_count(const GgufFile& file, const ModelConfig& c, std::string* why = nullptr);

}  // namespace orvo

#pragma once

// Complete tiny models for tests: the configuration keys of a chosen architecture, a small
// tokenizer vocabulary and seeded random weights of chosen types, in the tensor layout the
// engine binds (token_embd, output_norm, output, blk.N.* per family).
//
//   TinyModelOptions o;
//   o.arch = "qwen3";
//   o.weight_type = GgufTensorType::Q8_0;
//   o.tensor_types["output.weight"] = GgufTensorType::Q6_K;   // one tensor
//   o.tensor_types["ffn_down.weight"] = GgufTensorType::F16;  // that suffix in every layer
//   o.extra_metadata = [](GgufWriter& w) { w.str("tokenizer.chat_template", "..."); };
//   write_tiny_model(o, dir.file("m.gguf"));
//
// Extend by adding fields with defaults; keep existing defaults stable (tests pin them).

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cpu/tensor_type.h"
#include "support/gguf_writer.h"

namespace orvo::test {

// The built-in vocabularies.
enum class TinyVocab {
    Spm,   // "llama" kind: <unk> <s> </s>, 256 byte tokens <0xNN>, then "▁"-marked pieces with scores
    Bpe,   // "gpt2" kind: the 256 byte-level symbols, merged pieces with merges, <|endoftext|>,
           // <|im_start|>, <|im_end|> as control tokens
    Music, // "aria" kind: the 17,727 texts of the music vocabulary (support/music_vocab.h), no merges
    None,  // no tokenizer keys at all (set `vocab_size` instead)
};

struct TinyModelOptions {
    std::string arch = "llama";  // llama, mistral, qwen2, qwen3, qwen35, gemma3, gemma4, aria
    std::string name = "tiny";   // general.name
    uint64_t n_embd = 64;
    uint64_t n_head = 4;
    uint64_t n_head_kv = 2;
    // KV heads per layer, written as an int32 array instead of `n_head_kv` when not empty
    // (gemma layers size their K and V projections from it).
    std::vector<int32_t> kv_heads_per_layer;
    uint64_t head_dim = 0;       // 0: n_embd / n_head, and no attention.key_length key (gemma: always written)
    uint64_t n_ff = 128;
    uint64_t n_layers = 2;
    uint64_t context_length = 256;
    uint64_t rope_dims = 0;      // 0: no rope.dimension_count key
    float rope_freq_base = 10000.0f;
    float norm_eps = 1e-5f;
    uint64_t vocab_size = 0;     // written as <arch>.vocab_size when not 0 (required with TinyVocab::None)

    // qwen35
    uint64_t full_attention_interval = 4;
    uint64_t ssm_conv_kernel = 4;
    uint64_t ssm_state_size = 16;
    uint64_t ssm_group_count = 2;
    uint64_t ssm_time_step_rank = 4;
    uint64_t ssm_inner_size = 64;
    uint64_t nextn_predict_layers = 0;  // prediction blocks appended after the n_layers layers


    // gemma3 / gemma4
    uint64_t sliding_window = 16;       // 0: no sliding layers (gemma3)
    uint64_t key_length_swa = 0;        // gemma4: 0 means head size / 2
    std::vector<bool> sliding_pattern;  // gemma4: empty means alternating true, false, ...
    int64_t gemma3_period = -1;         // gemma3: sliding_window_pattern as a number when >= 0
    uint64_t shared_kv_layers = 0;      // gemma4
    uint64_t per_layer_input_width = 8; // gemma4; 0: no per-layer input tensors
    // gemma4 layers without attn_v (V is taken from K); with `value_copies_key` they have an
    // attn_v holding the values of their attn_k instead.
    std::set<uint64_t> value_from_key_layers;
    bool value_copies_key = false;
    float final_logit_softcap = 0.0f;   // written when not 0

    TinyVocab vocab = TinyVocab::Spm;
    // Control tokens appended to the vocabulary (e.g. "<start_of_turn>", "<start_of_image>").
    std::vector<std::string> extra_control_tokens;
    GgufTensorType weight_type = GgufTensorType::F32;  // every matrix unless overridden
    // Type per tensor: a full name ("blk.0.attn_q.weight", "token_embd.weight") or a layer
    // suffix ("attn_q.weight") for that tensor in every layer. Vectors stay F32 unless listed.
    std::map<std::string, GgufTensorType> tensor_types;
    bool tied_output = false;            // no output.weight (logits from token_embd)
    std::set<std::string> omit_tensors;  // full names left out (missing-tensor tests)
    uint64_t seed = 1;
    uint32_t alignment = 32;             // data alignment; written as general.alignment when not 32

    // Called after the configuration and tokenizer keys / after the weights.
    std::function<void(GgufWriter&)> extra_metadata;
    std::function<void(GgufWriter&)> extra_tensors;
};

// One tensor of the model: name, GGUF dims (dims[0] is the row length) and whether it is a
// matrix (quantizable) or a vector (always F32 unless `tensor_types` names it).
struct TinyTensor {
    std::string name;
    std::vector<uint64_t> dims;
    bool matrix;
};

// The tensors `o` describes, in file order.
std::vector<TinyTensor> tiny_model_tensors(const TinyModelOptions& o);
// The vocabulary tokens of `vocab` (empty for None).
std::vector<std::string> tiny_vocab_tokens(TinyVocab vocab);
// The head size the options imply (head_dim, or n_embd / n_head).
uint64_t tiny_head_dim(const TinyModelOptions& o);

// A writer holding the whole model (add more before writing if needed).
GgufWriter tiny_model_writer(const TinyModelOptions& o);
// Writes the model to `path`; fails the current test on error.
void write_tiny_model(const TinyModelOptions& o, const std::string& path);

}  // namespace orvo::test

#pragma once

// Tiny-model options with each architecture's features switched on, shared by the loader,
// forward-pass and command tests: BPE vocabulary with chat markers, GQA, qwen2 biases, qwen3
// q/k norms, qwen35 delta-rule layers every other layer with partial rotary, gemma3 sliding
// windows shorter than the test prompts and soft-capping, gemma4 per-layer inputs, mixed head
// sizes and two shared-KV layers, aria LayerNorm biases.

#include <string>

#include "support/tiny_model.h"

namespace orvo::test {

inline TinyModelOptions tiny_arch_options(const std::string& arch) {
    TinyModelOptions o;
    o.arch = arch;
    o.vocab = TinyVocab::Bpe;
    o.head_dim = 16;
    o.n_layers = 2;
    o.seed = 7;
    if (arch == "qwen3" || arch == "aria") o.n_layers = 3;
    if (arch == "qwen35") {
        o.n_layers = 4;
        o.full_attention_interval = 2;
        o.rope_dims = 8;
        o.norm_eps = 1e-6f;
    }
    if (arch == "gemma3") {
        o.n_layers = 6;  // layer 5 is global, the others slide
        o.sliding_window = 8;
        o.final_logit_softcap = 30.0f;
        o.norm_eps = 1e-6f;
    }
    if (arch == "gemma4") {
        o.n_layers = 5;
        o.head_dim = 32;
        o.key_length_swa = 16;
        o.sliding_pattern = {true, true, false, true, false};
        o.shared_kv_layers = 2;
        o.per_layer_input_width = 32;
        o.sliding_window = 8;
        o.final_logit_softcap = 30.0f;
        o.norm_eps = 1e-6f;
    }
    return o;
}

// A wide variant whose rows hold whole 256-value super-blocks (K-quant types).
inline TinyModelOptions tiny_wide_options(const std::string& arch) {
    TinyModelOptions o = tiny_arch_options(arch);
    o.n_embd = 256;
    o.head_dim = 64;
    o.n_ff = 512;
    o.n_layers = 2;
    return o;
}

// gemma4 targets whose layers differ: per-layer KV head counts with V taken from K on two
// layers, and the same without per-layer inputs.
inline TinyModelOptions tiny_gemma4_per_layer_kv_options() {
    TinyModelOptions o = tiny_arch_options("gemma4");
    o.kv_heads_per_layer = {2, 4, 1, 2, 2};
    o.value_from_key_layers = {1, 2};
    return o;
}

inline TinyModelOptions tiny_gemma4_no_per_layer_options() {
    TinyModelOptions o = tiny_gemma4_per_layer_kv_options();
    o.per_layer_input_width = 0;
    return o;
}

inline const char* const kTinyArchs[] = {"llama", "mistral", "qwen2", "qwen3", "qwen35", "gemma3", "gemma4", "aria"};

}  // namespace orvo::test

/*
 * Writes a GGUF file for a gemma4-assistant drafter: its configuration keys first, then seeded
 * random F32 weights. Its head sizes come from the target options: key_length_swa, or else half
 * the target head size, for sliding layers, and the full target head size for the others. Its
 * width, head count, FFN size and layer count come from the assistant options. The sliding pattern
 * sets both the number of layers and each layer's head size, so the keys and the tensor shapes
 * stay consistent.
 */
#include "support/tiny_assistant.h"

#include <cmath>
#include <memory>

#include "support/gguf_writer.h"
#include "support/random.h"

namespace orvo::test {

void write_tiny_assistant(const TinyModelOptions& t, const TinyAssistantOptions& o, const std::string& path) {
    const std::string a = "gemma4-assistant.";
    const uint64_t hd = tiny_head_dim(t);
    // The same rule the target uses for its sliding head size: with tiny_arch gemma4, head size 32
    // and key_length_swa 16 give 16.
    const uint64_t swa = t.key_length_swa ? t.key_length_swa : hd / 2;
    // Defaults to the target's width, e.g. 64, so the pre-projection rows are 2 * 64 = 128 long.
    const uint64_t out = o.out_width_override ? o.out_width_override : t.n_embd;
    const uint64_t vocab = tiny_vocab_tokens(t.vocab).size();
    const uint64_t d = o.n_embd, L = o.sliding_pattern.size();
    GgufWriter w;
    w.str("general.architecture", "gemma4-assistant");
    w.u32(a + "embedding_length", static_cast<uint32_t>(d));
    w.u32(a + "embedding_length_out", static_cast<uint32_t>(out));
    w.u32(a + "attention.head_count", static_cast<uint32_t>(o.n_head));
    w.f32(a + "attention.layer_norm_rms_epsilon", 1e-6f);
    w.u32(a + "block_count", static_cast<uint32_t>(L));
    w.u32(a + "attention.key_length_swa", static_cast<uint32_t>(swa));
    w.u32(a + "attention.key_length", static_cast<uint32_t>(hd));
    // std::vector<bool> has no contiguous bool storage to span, so the flags are copied into a
    // plain array first.
    std::unique_ptr<bool[]> pat(new bool[L + 1]);
    for (uint64_t i = 0; i < L; ++i) pat[i] = o.sliding_pattern[i];
    w.arr_bool(a + "attention.sliding_window_pattern", std::span<const bool>(pat.get(), L));

    Rng rng(o.seed);
    auto add = [&](const std::string& name, std::vector<uint64_t> dims, bool matrix) {
        // An omitted tensor draws no random values, so every tensor after it gets different values
        // than it would in a full file.
        if (o.omit_tensors.count(name)) return;
        uint64_t n = 1;
        for (uint64_t x : dims) n *= x;
        std::vector<float> v(n);
        // Matrices are uniform in ±1/sqrt(row length), e.g. ±0.177 for d = 32; vectors are 1 ±
        // 0.1.
        const float scale = matrix ? 1.0f / std::sqrt(static_cast<float>(dims[0])) : 0.1f;
        for (auto& x : v) x = matrix ? rng.uniform(-scale, scale) : 1.0f + rng.uniform(-scale, scale);
        w.tensor_f32(name, dims, v);
    };
    add("token_embd.weight", {d, vocab}, true);
    add("output_norm.weight", {d}, false);
    add("nextn.pre_projection.weight", {2 * out, d}, true);
    add("nextn.post_projection.weight", {d, out}, true);
    add("rope_freqs.weight", {hd / 2}, false);
    for (uint64_t i = 0; i < L; ++i) {
        const std::string b = "blk." + std::to_string(i) + ".";
        // Each drafter layer uses the sliding head size or the full head size according to its own
        // pattern entry.
        const uint64_t h = o.sliding_pattern[i] ? swa : hd;
        add(b + "attn_norm.weight", {d}, false);
        add(b + "attn_q_norm.weight", {h}, false);
        add(b + "attn_q.weight", {d, h * o.n_head}, true);
        add(b + "attn_output.weight", {h * o.n_head, d}, true);
        add(b + "post_attention_norm.weight", {d}, false);
        add(b + "ffn_norm.weight", {d}, false);
        add(b + "ffn_gate.weight", {d, o.n_ff}, true);
        add(b + "ffn_up.weight", {d, o.n_ff}, true);
        add(b + "ffn_down.weight", {o.n_ff, d}, true);
        add(b + "post_ffw_norm.weight", {d}, false);
        add(b + "layer_output_scale.weight", {1}, false);
    }
    w.write(path);
}

}  // namespace orvo::test

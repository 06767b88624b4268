/*
 * Builds tiny GGUF models in memory. make_vocab produces the tokenizer arrays, and
 * tiny_model_tensors lists each tensor's name, dims and matrix flag for each architecture.
 * tiny_model_writer writes configuration keys, tokenizer keys and the caller's extra metadata,
 * then writes the tensors in list order with values drawn from one seeded Rng, followed by the
 * caller's extra tensors. Because that Rng is shared, any change to the tensor list or its order
 * changes the values of every later tensor. gemma_sliding and swa_head feed both the tensor shapes
 * and the keys, so the two agree.
 */
#include "support/tiny_model.h"

#include <cmath>

#include <gtest/gtest.h>

#include "support/music_vocab.h"
#include "support/quantize.h"
#include "support/random.h"

namespace orvo::test {

namespace {

bool is_gemma(const std::string& a) { return a == "gemma3" || a == "gemma4"; }

// gemma3 slides every layer except the last of each period, which defaults to 6, so with 6 layers
// only layer 5 is global. A period of 0 makes every layer slide, and sliding_window 0 makes none
// slide. gemma4 reads sliding_pattern, treating entries past its end as false, or alternates
// starting with a sliding layer 0 when the pattern is empty. Other architectures get all false.
std::vector<bool> gemma_sliding(const TinyModelOptions& o) {
    std::vector<bool> s(o.n_layers, false);
    for (uint64_t i = 0; i < o.n_layers; ++i) {
        const uint64_t period = o.gemma3_period >= 0 ? static_cast<uint64_t>(o.gemma3_period) : 6;
        if (o.arch == "gemma3") s[i] = o.sliding_window != 0 && (period == 0 || i % period != period - 1);
        else if (o.arch == "gemma4") s[i] = o.sliding_pattern.empty() ? i % 2 == 0 : (i < o.sliding_pattern.size() && o.sliding_pattern[i]);
    }
    return s;
}

// gemma3 sliding layers keep the full head size; gemma4 uses key_length_swa, or else half the head
// size, e.g. 32 gives 16.
uint64_t swa_head(const TinyModelOptions& o) {
    if (o.arch == "gemma3") return tiny_head_dim(o);
    return o.key_length_swa ? o.key_length_swa : tiny_head_dim(o) / 2;
}

// The GPT-2 byte-to-symbol map: printable bytes stand for themselves, the others are moved
// to U+0100 and up.
std::vector<std::string> byte_symbols() {
    std::vector<std::string> out(256);
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
        bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        // Non-printable bytes take the next code point from 0x100 in byte order. Bytes 0x00 to
        // 0x20 are the first 33 of them, so the space 0x20 becomes U+0120, the "Ġ" of the merges.
        uint32_t cp = printable ? static_cast<uint32_t>(b) : 0x100u + static_cast<uint32_t>(extra++);
        std::string s;
        // The 68 moved bytes reach at most U+0143, below 0x800, so one or two UTF-8 bytes always
        // suffice.
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
        out[static_cast<size_t>(b)] = s;
    }
    return out;
}

const char* const kSpmPieces[] = {"▁", "▁the", "▁a", "▁and", "▁of", "▁to", "▁in", "▁is", "▁Hello", "▁world",
                                  "e", "t", "a", "o", "n", "s", "h", "r", "d", "l", "▁t", "he", "in", "er", "an",
                                  ",", ".", "!", "?", "▁I", "▁you", "ing", "▁it", "▁that", "▁was", "▁for"};

// Pairs merged by the BPE vocabulary, in rank order ("Ġ" is the space symbol).
const char* const kBpeMerges[][2] = {{"Ġ", "t"}, {"h", "e"}, {"i", "n"}, {"Ġ", "a"}, {"e", "r"}, {"o", "n"},
                                     {"Ġt", "he"}, {"r", "e"}, {"a", "n"}, {"Ġ", "w"}, {"o", "r"}, {"l", "l"},
                                     {"H", "e"}, {"He", "ll"}, {"Hell", "o"}, {"Ġw", "or"}, {"Ġwor", "l"},
                                     {"Ġworl", "d"}, {"i", "s"}, {"Ġ", "is"}};

// Parallel arrays indexed by token id; scores are filled only for Spm and merges only for Bpe.
struct VocabKeys {
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<int32_t> types;
    std::vector<std::string> merges;
};

VocabKeys make_vocab(TinyVocab v) {
    VocabKeys k;
    if (v == TinyVocab::Spm) {
        k.tokens = {"<unk>", "<s>", "</s>"};
        // GGUF token types: 1 normal, 2 unknown, 3 control, 6 byte.
        k.types = {2, 3, 3};
        char buf[8];
        for (int b = 0; b < 256; ++b) {
            std::snprintf(buf, sizeof buf, "<0x%02X>", b);
            k.tokens.push_back(buf);
            k.types.push_back(6);
        }
        for (const char* p : kSpmPieces) {
            k.tokens.push_back(p);
            k.types.push_back(1);
        }
        k.scores.assign(k.tokens.size(), 0.0f);
        // Ids 0 to 258 score 0, and pieces from id 259 score 0, -1, -2 and so on, so earlier
        // pieces rank higher; "▁the" at id 260 scores -1.
        for (size_t i = 259; i < k.tokens.size(); ++i) k.scores[i] = -static_cast<float>(i - 259);
    } else if (v == TinyVocab::Bpe) {
        k.tokens = byte_symbols();
        // Bpe ids are 0 to 255 for the byte symbols, 256 to 275 for the merged pieces in merge
        // order, and 276 to 278 for the three control tokens.
        k.types.assign(256, 1);
        for (const auto& m : kBpeMerges) {
            k.tokens.push_back(std::string(m[0]) + m[1]);
            k.types.push_back(1);
            k.merges.push_back(std::string(m[0]) + " " + m[1]);
        }
        for (const char* s : {"<|endoftext|>", "<|im_start|>", "<|im_end|>"}) {
            k.tokens.push_back(s);
            k.types.push_back(3);
        }
    } else if (v == TinyVocab::Music) {
        k.tokens = music_vocab_tokens();
        k.types.assign(k.tokens.size(), 1);
        // Only the first six music tokens are typed as control.
        for (int i = 0; i < 6; ++i) k.types[i] = 3;
    }
    return k;
}

// An exact name in tensor_types wins. Otherwise the suffix after "blk.N." is looked up; for
// "blk.12.ffn_down.weight" the dot search starts past "blk." and finds "ffn_down.weight".
// Otherwise matrices use weight_type and vectors use F32.
GgufTensorType type_of(const TinyModelOptions& o, const TinyTensor& t) {
    auto it = o.tensor_types.find(t.name);
    if (it != o.tensor_types.end()) return it->second;
    if (t.name.rfind("blk.", 0) == 0) {
        size_t dot = t.name.find('.', 4);
        it = o.tensor_types.find(t.name.substr(dot + 1));
        if (it != o.tensor_types.end()) return it->second;
    }
    return t.matrix ? o.weight_type : GgufTensorType::F32;
}

// Values of one tensor: matrices uniform with scale 1/sqrt(row length); norms near 1; the
// few special vectors as their meaning wants them.
std::vector<float> values_of(const TinyTensor& t, Rng& rng) {
    uint64_t n = 1;
    for (uint64_t d : t.dims) n *= d;
    std::vector<float> v(n);
    auto ends_with = [&](const char* s) {
        std::string_view name = t.name, suf = s;
        return name.size() >= suf.size() && name.substr(name.size() - suf.size()) == suf;
    };
    if (t.matrix) {
        // The scale comes from the row length dims[0]: a 64-wide row gives ±0.125.
        float scale = 1.0f / std::sqrt(static_cast<float>(t.dims[0]));
        for (auto& x : v) x = rng.uniform(-scale, scale);
    } else if (ends_with("layer_output_scale.weight") || ends_with("rope_freqs.weight")) {
        for (auto& x : v) x = 1.0f;
    } else if (ends_with("ssm_a")) {
        for (auto& x : v) x = -rng.uniform(0.5f, 2.0f);
    } else if (ends_with(".bias")) {
        for (auto& x : v) x = rng.uniform(-0.05f, 0.05f);
    } else {
        for (auto& x : v) x = 1.0f + rng.uniform(-0.1f, 0.1f);
    }
    return v;
}

}  // namespace

// n_embd / n_head is used only when head_dim is 0, e.g. 64 / 4 = 16.
uint64_t tiny_head_dim(const TinyModelOptions& o) { return o.head_dim ? o.head_dim : o.n_embd / o.n_head; }

// Builds the whole vocabulary and keeps only its tokens; None yields an empty list.
std::vector<std::string> tiny_vocab_tokens(TinyVocab vocab) { return make_vocab(vocab).tokens; }

std::vector<TinyTensor> tiny_model_tensors(const TinyModelOptions& o) {
    const uint64_t E = o.n_embd, H = o.n_head, KV = o.n_head_kv, F = o.n_ff, hd = tiny_head_dim(o);
    // This is the row count of token_embd and output. It is the built-in vocabulary plus
    // extra_control_tokens, matching the token array the writer stores, e.g. 279 for Bpe without
    // extras. With None it is vocab_size.
    const uint64_t V = o.vocab != TinyVocab::None ? tiny_vocab_tokens(o.vocab).size() + o.extra_control_tokens.size()
                                                  : o.vocab_size;
    const bool aria = o.arch == "aria", q35 = o.arch == "qwen35", g4 = o.arch == "gemma4";
    const uint64_t P = o.per_layer_input_width;
    std::vector<TinyTensor> ts;
    // mat stores dims as {cols, rows}, so cols is the row length that a quantization block size
    // must divide.
    auto mat = [&](std::string n, uint64_t cols, uint64_t rows) { ts.push_back({std::move(n), {cols, rows}, true}); };
    auto vec = [&](std::string n, std::vector<uint64_t> dims) { ts.push_back({std::move(n), std::move(dims), false}); };

    mat("token_embd.weight", E, V);
    vec("output_norm.weight", {E});
    if (aria) vec("output_norm.bias", {E});
    if (!o.tied_output) mat("output.weight", E, V);
    if (g4) vec("rope_freqs.weight", {hd / 2});
    if (g4 && P != 0) {
        mat("per_layer_token_embd.weight", P * o.n_layers, V);
        mat("per_layer_model_proj.weight", E, P * o.n_layers);
        vec("per_layer_proj_norm.weight", {P});
    }
    const std::vector<bool> sliding = gemma_sliding(o);
    // Only the first kv_layers gemma4 layers own K and V, and min keeps the subtraction from
    // wrapping. With 5 layers and 2 shared, layers 3 and 4 get no attn_k, attn_v or attn_k_norm.
    const uint64_t kv_layers = o.n_layers - std::min(o.shared_kv_layers, o.n_layers);
    for (uint64_t i = 0; i < o.n_layers; ++i) {
        const std::string b = "blk." + std::to_string(i) + ".";
        vec(b + "attn_norm.weight", {E});
        if (aria) vec(b + "attn_norm.bias", {E});
        if (is_gemma(o.arch)) {
            const uint64_t h = sliding[i] ? swa_head(o) : hd;
            const bool owns = !g4 || i < kv_layers;
            // Layers past the end of kv_heads_per_layer fall back to n_head_kv.
            const uint64_t kvh = i < o.kv_heads_per_layer.size() ? static_cast<uint64_t>(o.kv_heads_per_layer[i]) : KV;
            // attn_v is left out only for gemma4 layers listed in value_from_key_layers, and is
            // kept there when value_copies_key asks for a copy of K.
            const bool has_v = !g4 || !o.value_from_key_layers.count(i) || o.value_copies_key;
            mat(b + "attn_q.weight", E, H * h);
            if (owns) {
                mat(b + "attn_k.weight", E, kvh * h);
                if (has_v) mat(b + "attn_v.weight", E, kvh * h);
                vec(b + "attn_k_norm.weight", {h});
            }
            vec(b + "attn_q_norm.weight", {h});
            mat(b + "attn_output.weight", H * h, E);
            vec(b + "ffn_norm.weight", {E});
            mat(b + "ffn_gate.weight", E, F);
            mat(b + "ffn_up.weight", E, F);
            mat(b + "ffn_down.weight", F, E);
            if (g4) vec(b + "layer_output_scale.weight", {1});
            vec(b + "post_attention_norm.weight", {E});
            vec(b + "post_ffw_norm.weight", {E});
            if (g4 && P != 0) {
                vec(b + "post_norm.weight", {E});
                mat(b + "inp_gate.weight", E, P);
                mat(b + "proj.weight", P, E);
            }
            // gemma layers have already added their FFN tensors, so the shared FFN below is
            // skipped.
            continue;
        }
        // A qwen35 layer is linear unless i + 1 is a multiple of the interval. With interval 2 and
        // 4 layers, layers 0 and 2 are linear and layers 1 and 3 use full attention. An interval
        // of 0 makes every layer full attention.
        const bool linear = q35 && o.full_attention_interval != 0 && (i + 1) % o.full_attention_interval != 0;
        if (linear) {
            // Width of the joint qkv projection; the defaults give 64 + 2 * 16 * 2 = 128.
            const uint64_t C = o.ssm_inner_size + 2 * o.ssm_state_size * o.ssm_group_count;
            const uint64_t nv = o.ssm_time_step_rank;
            mat(b + "attn_qkv.weight", E, C);
            mat(b + "attn_gate.weight", E, o.ssm_inner_size);
            mat(b + "ssm_alpha.weight", E, nv);
            mat(b + "ssm_beta.weight", E, nv);
            mat(b + "ssm_out.weight", o.ssm_inner_size, E);
            vec(b + "ssm_conv1d.weight", {o.ssm_conv_kernel, C});
            vec(b + "ssm_dt.bias", {nv});
            vec(b + "ssm_a", {nv});
            // Inner size per time-step rank, 64 / 4 = 16 by default; a rank of 0 gives width 0
            // instead of dividing by zero.
            vec(b + "ssm_norm.weight", {nv ? o.ssm_inner_size / nv : 0});
            vec(b + "post_attention_norm.weight", {E});
        } else {
            // qwen35 full-attention layers double the query projection's row count.
            const uint64_t qf = q35 ? 2 : 1;
            mat(b + "attn_q.weight", E, qf * H * hd);
            mat(b + "attn_k.weight", E, KV * hd);
            mat(b + "attn_v.weight", E, KV * hd);
            if (o.arch == "qwen2") {
                vec(b + "attn_q.bias", {H * hd});
                vec(b + "attn_k.bias", {KV * hd});
                vec(b + "attn_v.bias", {KV * hd});
            }
            if (o.arch == "qwen3" || q35) {
                vec(b + "attn_q_norm.weight", {hd});
                vec(b + "attn_k_norm.weight", {hd});
            }
            mat(b + "attn_output.weight", H * hd, E);
            // qwen35 names its pre-FFN norm post_attention_norm instead of ffn_norm.
            vec(b + (q35 ? "post_attention_norm.weight" : "ffn_norm.weight"), {E});
            if (aria) vec(b + "ffn_norm.bias", {E});
        }
        mat(b + "ffn_gate.weight", E, F);
        mat(b + "ffn_up.weight", E, F);
        mat(b + "ffn_down.weight", F, E);
    }
    // qwen35 prediction blocks after the regular layers: a full-attention layer and its
    // projection of the embedding and hidden rows.
    for (uint64_t i = o.n_layers; q35 && i < o.n_layers + o.nextn_predict_layers; ++i) {
        const std::string b = "blk." + std::to_string(i) + ".";
        vec(b + "attn_norm.weight", {E});
        vec(b + "post_attention_norm.weight", {E});
        mat(b + "attn_q.weight", E, 2 * H * hd);
        mat(b + "attn_k.weight", E, KV * hd);
        mat(b + "attn_v.weight", E, KV * hd);
        mat(b + "attn_output.weight", H * hd, E);
        vec(b + "attn_q_norm.weight", {hd});
        vec(b + "attn_k_norm.weight", {hd});
        mat(b + "ffn_gate.weight", E, F);
        mat(b + "ffn_up.weight", E, F);
        mat(b + "ffn_down.weight", F, E);
        // eh_proj rows are 2 * E long, e.g. 128 at the default width.
        mat(b + "nextn.eh_proj.weight", 2 * E, E);
        vec(b + "nextn.enorm.weight", {E});
        vec(b + "nextn.hnorm.weight", {E});
        vec(b + "nextn.shared_head_norm.weight", {E});
    }
    // Omission happens after the full list is built, so the remaining tensors keep their dims,
    // though in the writer the later ones draw different random values.
    std::erase_if(ts, [&](const TinyTensor& t) { return o.omit_tensors.count(t.name) != 0; });
    return ts;
}

GgufWriter tiny_model_writer(const TinyModelOptions& o) {
    GgufWriter w;
    const std::string a = o.arch + ".";
    w.str("general.architecture", o.arch).str("general.name", o.name);
    // data_alignment is always applied, but the key is written only when it differs from 32.
    if (o.alignment != 32) w.u32("general.alignment", o.alignment);
    w.data_alignment(o.alignment);
    w.u32(a + "context_length", static_cast<uint32_t>(o.context_length));
    w.u32(a + "embedding_length", static_cast<uint32_t>(o.n_embd));
    // For qwen35 the prediction blocks count too, so 4 layers plus 1 prediction layer report 5.
    w.u32(a + "block_count", static_cast<uint32_t>(o.n_layers + (o.arch == "qwen35" ? o.nextn_predict_layers : 0)));
    w.u32(a + "feed_forward_length", static_cast<uint32_t>(o.n_ff));
    w.u32(a + "attention.head_count", static_cast<uint32_t>(o.n_head));
    // A non-empty per-layer list replaces the scalar key with an int32 array under the same name.
    if (o.kv_heads_per_layer.empty()) w.u32(a + "attention.head_count_kv", static_cast<uint32_t>(o.n_head_kv));
    else w.arr_i32(a + "attention.head_count_kv", o.kv_heads_per_layer);
    // gemma always gets key_length, taken from n_embd / n_head when head_dim is 0.
    if (o.head_dim || is_gemma(o.arch)) w.u32(a + "attention.key_length", static_cast<uint32_t>(tiny_head_dim(o)));
    if (o.rope_dims) w.u32(a + "rope.dimension_count", static_cast<uint32_t>(o.rope_dims));
    w.f32(a + "rope.freq_base", o.rope_freq_base);
    if (o.arch == "aria") w.f32(a + "attention.layer_norm_epsilon", o.norm_eps);
    else w.f32(a + "attention.layer_norm_rms_epsilon", o.norm_eps);
    if (o.vocab_size) w.u32(a + "vocab_size", static_cast<uint32_t>(o.vocab_size));
    if (o.arch == "qwen35") {
        w.u32(a + "full_attention_interval", static_cast<uint32_t>(o.full_attention_interval));
        w.u32(a + "ssm.conv_kernel", static_cast<uint32_t>(o.ssm_conv_kernel));
        w.u32(a + "ssm.state_size", static_cast<uint32_t>(o.ssm_state_size));
        w.u32(a + "ssm.group_count", static_cast<uint32_t>(o.ssm_group_count));
        w.u32(a + "ssm.time_step_rank", static_cast<uint32_t>(o.ssm_time_step_rank));
        w.u32(a + "ssm.inner_size", static_cast<uint32_t>(o.ssm_inner_size));
        if (o.nextn_predict_layers) w.u32(a + "nextn_predict_layers", static_cast<uint32_t>(o.nextn_predict_layers));
    }
    if (is_gemma(o.arch)) {
        if (o.sliding_window) w.u32(a + "attention.sliding_window", static_cast<uint32_t>(o.sliding_window));
        w.f32(a + "rope.freq_base_swa", 10000.0f);
    }
    if (o.arch == "gemma3" && o.gemma3_period >= 0)
        w.u32(a + "attention.sliding_window_pattern", static_cast<uint32_t>(o.gemma3_period));
    if (o.arch == "gemma4") {
        w.u32(a + "attention.key_length_swa", static_cast<uint32_t>(swa_head(o)));
        w.u32(a + "rope.dimension_count_swa", static_cast<uint32_t>(swa_head(o)));
        std::vector<bool> s = gemma_sliding(o);
        // The flags go through a fixed bool array because std::vector<bool> cannot back a span;
        // patterns longer than 64 layers are cut to 64 entries.
        bool arr[64] = {};
        for (size_t i = 0; i < s.size() && i < 64; ++i) arr[i] = s[i];
        w.arr_bool(a + "attention.sliding_window_pattern", std::span<const bool>(arr, std::min<size_t>(s.size(), 64)));
        w.u32(a + "attention.shared_kv_layers", static_cast<uint32_t>(o.shared_kv_layers));
        w.u32(a + "embedding_length_per_layer_input", static_cast<uint32_t>(o.per_layer_input_width));
    }
    if (o.final_logit_softcap != 0.0f) w.f32(a + "final_logit_softcapping", o.final_logit_softcap);

    if (o.vocab != TinyVocab::None) {
        VocabKeys k = make_vocab(o.vocab);
        const bool spm = o.vocab == TinyVocab::Spm;
        const bool music = o.vocab == TinyVocab::Music;
        // Computed before extra control tokens are appended, so for Bpe it is <|endoftext|> at id
        // 276. Spm and Music use fixed ids below instead.
        const uint32_t eot = static_cast<uint32_t>(k.tokens.size() - 3);
        for (const std::string& t : o.extra_control_tokens) {
            k.tokens.push_back(t);
            k.types.push_back(3);
            // Keeps the scores array the same length as the tokens array.
            if (spm) k.scores.push_back(0.0f);
        }
        w.str("tokenizer.ggml.model", spm ? "llama" : music ? "aria" : "gpt2");
        if (!music) w.str("tokenizer.ggml.pre", spm ? "default" : "gpt-2");
        w.arr_str("tokenizer.ggml.tokens", k.tokens);
        if (spm) w.arr_f32("tokenizer.ggml.scores", k.scores);
        w.arr_i32("tokenizer.ggml.token_type", k.types);
        if (!spm && !music) w.arr_str("tokenizer.ggml.merges", k.merges);
        // Bpe uses <|endoftext|> for both BOS and EOS, Spm uses <s> and </s> at ids 1 and 2, and
        // Music uses ids 0 and 1.
        w.u32("tokenizer.ggml.bos_token_id", spm ? 1 : music ? 0 : eot);
        w.u32("tokenizer.ggml.eos_token_id", spm ? 2 : music ? 1 : eot);
        if (spm) w.u32("tokenizer.ggml.unknown_token_id", 0);
        w.boolean("tokenizer.ggml.add_bos_token", spm);
        w.boolean("tokenizer.ggml.add_eos_token", false);
    }
    if (o.extra_metadata) o.extra_metadata(w);

    Rng rng(o.seed);
    std::vector<float> last_k;  // the latest attn_k values, for value projections that copy them
    for (const TinyTensor& t : tiny_model_tensors(o)) {
        // 13 is the length of "attn_v.weight", and the name must be longer than that, so only
        // "blk.N."-prefixed names match.
        const bool is_v = t.name.size() > 13 && t.name.compare(t.name.size() - 13, 13, "attn_v.weight") == 0;
        // stoull reads the layer number after "blk." and stops at the next dot. Short-circuiting
        // means it runs only for attn_v names. A copied V draws nothing from the Rng.
        const bool copies_k = is_v && o.value_copies_key && o.arch == "gemma4" &&
                              o.value_from_key_layers.count(std::stoull(t.name.substr(4)));
        std::vector<float> v = copies_k ? last_k : values_of(t, rng);
        // Within each layer's list, attn_k precedes attn_v, so last_k holds that same layer's K
        // when a copy is made.
        if (t.name.size() > 13 && t.name.compare(t.name.size() - 13, 13, "attn_k.weight") == 0) last_k = v;
        GgufTensorType type = type_of(o, t);
        uint64_t bs = block_size_of(static_cast<uint32_t>(type));
        // A type that cannot be quantized, or whose block size does not divide the row length,
        // fails the test and falls back to F32, e.g. a 32-value block against a 16-wide row.
        if (!can_quantize(type) || bs == 0 || t.dims[0] % bs != 0) {
            ADD_FAILURE() << "tiny model: " << t.name << " (row length " << t.dims[0] << ") cannot be stored as "
                          << tensor_type_name(static_cast<uint32_t>(type));
            type = GgufTensorType::F32;
        }
        w.tensor_quantized(t.name, type, t.dims, v);
    }
    // Extra tensors follow all generated ones and do not disturb the Rng draws of the model's own
    // tensors.
    if (o.extra_tensors) o.extra_tensors(w);
    return w;
}

void write_tiny_model(const TinyModelOptions& o, const std::string& path) { tiny_model_writer(o).write(path); }

}  // namespace orvo::test

// Writes a model of realistic size for `orvo bench` speed comparisons: a llama of about 1.1B
// parameters (2048 wide, 22 layers, 32 heads / 4 KV heads, FFN 5632, a 32,000-id SentencePiece
// vocabulary) with seeded random Q4_0 weights. Not run by default; run it explicitly:
//
//   ORVO_BENCH_MODEL=/tmp/bench/llama-1b-q4_0.gguf build/tests/orvo_tests_generate --gtest_also_run_disabled_tests --gtest_filter='*MakeBenchModel*'
//   build/orvo bench /tmp/bench/llama-1b-q4_0.gguf -t 1
//
// ORVO_BENCH_TYPE picks the weights: q4_0 (the default), q8_0, or q4_k_m (Q4_K matrices with
// Q6_K for the output and for attn_v / ffn_down of every other layer, the usual medium mix).
//
// The file (about 620 MB) belongs in a temporary directory, never in the repository.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/tiny_model.h"

namespace orvo::test {
namespace {

// A SentencePiece vocabulary of `n` ids: <unk> <s> </s>, the 256 byte tokens, then distinct
// word pieces.
void write_spm_vocab(GgufWriter& w, size_t n) {
    std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
    std::vector<int32_t> types = {2, 3, 3};
    for (int b = 0; b < 256; ++b) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "<0x%02X>", b);
        tokens.push_back(buf);
        types.push_back(6);
    }
    static const char* const kLetters = "etaoinshrdlucmfwypvbgkjqxz";
    for (size_t i = 0; tokens.size() < n; ++i) {
        std::string piece = (i % 3 == 0) ? "\xE2\x96\x81" : "";
        for (size_t k = i; ; k /= 26) {
            piece += kLetters[k % 26];
            if (k < 26) break;
        }
        tokens.push_back(piece);
        types.push_back(1);
    }
    std::vector<float> scores(tokens.size(), 0.0f);
    for (size_t i = 259; i < scores.size(); ++i) scores[i] = -static_cast<float>(i - 259);
    w.str("tokenizer.ggml.model", "llama");
    w.arr_str("tokenizer.ggml.tokens", tokens);
    w.arr_f32("tokenizer.ggml.scores", scores);
    w.arr_i32("tokenizer.ggml.token_type", types);
    w.u32("tokenizer.ggml.bos_token_id", 1);
    w.u32("tokenizer.ggml.eos_token_id", 2);
    w.u32("tokenizer.ggml.unknown_token_id", 0);
    w.boolean("tokenizer.ggml.add_bos_token", true);
}

TEST(BenchModel, DISABLED_MakeBenchModel) {
    const char* path = std::getenv("ORVO_BENCH_MODEL");
    if (path == nullptr || *path == 0) GTEST_SKIP() << "set ORVO_BENCH_MODEL to the file to write";
    TinyModelOptions o;
    o.arch = "llama";
    o.name = "bench-llama-1b";
    o.n_embd = 2048;
    o.n_head = 32;
    o.n_head_kv = 4;
    o.n_ff = 5632;
    o.n_layers = 22;
    o.context_length = 2048;
    o.vocab = TinyVocab::None;
    o.vocab_size = 32000;
    const char* type = std::getenv("ORVO_BENCH_TYPE");
    const std::string kind = type != nullptr && *type != 0 ? type : "q4_0";
    if (kind == "q4_0") {
        o.weight_type = GgufTensorType::Q4_0;
        o.tensor_types["output.weight"] = GgufTensorType::Q8_0;
    } else if (kind == "q8_0") {
        o.weight_type = GgufTensorType::Q8_0;
    } else if (kind == "q4_k_m") {
        o.weight_type = GgufTensorType::Q4_K;
        o.tensor_types["output.weight"] = GgufTensorType::Q6_K;
        for (uint64_t i = 0; i < o.n_layers; i += 2)
            for (const char* t : {"attn_v.weight", "ffn_down.weight"})
                o.tensor_types["blk." + std::to_string(i) + "." + t] = GgufTensorType::Q6_K;
    } else {
        FAIL() << "ORVO_BENCH_TYPE must be q4_0, q8_0 or q4_k_m";
    }
    o.seed = 2024;
    o.extra_metadata = [](GgufWriter& w) { write_spm_vocab(w, 32000); };
    write_tiny_model(o, path);
}

}  // namespace
}  // namespace orvo::test

// Model configuration: every family, defaults, derived values and the refused files.
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "model/gguf.h"
#include "model/model_config.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"

namespace orvo {
namespace {

using test::GgufWriter;

// Fixture whose members last for the whole test: every config() call writes into the same TempDir
// and opens through the same IoContext, and `n` numbers the files so each call writes a new one.
class ModelConfigTest : public ::testing::Test {
protected:
    // A metadata-only file: the required keys of `arch` (head_count 4, embedding_length 64,
    // block_count 2, feed_forward_length 128, vocab_size 100; qwen35: runnable delta-rule sizes
    // unless `skip` holds "ssm"; gemma4: a two-entry pattern) except those in `skip`, then
    // whatever `add` writes (a key written again takes the later value).
    Result<ModelConfig> config(const std::string& arch, const std::function<void(GgufWriter&, const std::string&)>& add = {},
                               const std::set<std::string>& skip = {}, std::string* why = nullptr) {
        GgufWriter w;
        const std::string p = arch + ".";
        // Entries in `skip` are the unprefixed key names, except "general.architecture" and "ssm";
        // "ssm" drops all five delta-rule keys at once.
        if (!skip.count("general.architecture")) w.str("general.architecture", arch);
        if (!skip.count("attention.head_count")) w.u32(p + "attention.head_count", 4);
        if (!skip.count("embedding_length")) w.u32(p + "embedding_length", 64);
        if (!skip.count("block_count")) w.u32(p + "block_count", 2);
        if (!skip.count("feed_forward_length")) w.u32(p + "feed_forward_length", 128);
        if (!skip.count("vocab_size")) w.u32(p + "vocab_size", 100);
        // Defaults that RefusesUnrunnableValues treats as runnable: ssm.time_step_rank 4 and
        // ssm.group_count 2 are the counts that its zero-value-heads and zero-key-heads rows set
        // to 0.
        if (arch == "qwen35" && !skip.count("ssm")) {
            w.u32(p + "ssm.conv_kernel", 4).u32(p + "ssm.state_size", 64).u32(p + "ssm.group_count", 2)
                .u32(p + "ssm.time_step_rank", 4).u32(p + "ssm.inner_size", 256);
        }
        // gemma4 is refused without a pattern (see Gemma4Pattern), so the default writes two bools
        // for the two default layers: layer 0 slides and layer 1 does not.
        if (arch == "gemma4" && !skip.count("attention.sliding_window_pattern")) {
            bool pat[2] = {true, false};
            w.arr_bool(p + "attention.sliding_window_pattern", pat);
        }
        // `p` is passed so callbacks write keys under the same architecture prefix as the
        // defaults.
        if (add) add(w, p);
        // The counter gives every call its own file name, so the files of one test never collide.
        std::string path = dir.file("c" + std::to_string(n++) + ".gguf");
        w.write(path);
        auto f = open_gguf(io, path);
        // An open failure is reported without stopping the test, and the open error is returned so
        // the caller's own checks see a failed Result.
        if (!f) {
            ADD_FAILURE() << error_name(f.error());
            return fail(f.error());
        }
        // `why` is forwarded so refusal tests can compare the exact explanation text.
        return read_model_config(*f, why);
    }

    test::TempDir dir;
    IoContext io;
    int n = 0;
};

// Only the defaults of config() are written. head_dim is 64 / 4 = 16, rope_dims and n_head_kv take
// their derived values, and every other field takes its default.
TEST_F(ModelConfigTest, LlamaDefaults) {
    auto c = config("llama");
    ASSERT_TRUE(c) << error_name(c.error());
    EXPECT_EQ(c->architecture, Architecture::Llama);
    EXPECT_EQ(c->n_head, 4u);
    EXPECT_EQ(c->n_embd, 64u);
    EXPECT_EQ(c->head_dim, 16u);     // n_embd / n_head
    EXPECT_EQ(c->rope_dims, 16u);    // head_dim
    EXPECT_EQ(c->n_head_kv, 4u);     // n_head
    EXPECT_EQ(c->n_ff, 128u);
    EXPECT_EQ(c->n_vocab, 100u);
    EXPECT_EQ(c->block_count, 2u);
    EXPECT_EQ(c->context_length, 4096u);
    EXPECT_EQ(c->rope_freq_base, 10000.0f);
    EXPECT_EQ(c->rope_freq_base_swa, 10000.0f);
    EXPECT_EQ(c->norm_eps, 1e-5f);
    EXPECT_EQ(c->full_attention_interval, 0u);
    EXPECT_EQ(c->kv_layers, 0u);
    EXPECT_EQ(c->query_factor, 1u);
    EXPECT_EQ(c->rope_halves, 0u);
    EXPECT_EQ(c->attention_scale, 1.0f);
    EXPECT_EQ(c->rope_scale, 1.0f);
    EXPECT_EQ(c->final_logit_softcap, 0.0f);
    // sliding_layers is a fixed array; no entry is set for llama.
    for (bool s : c->sliding_layers) EXPECT_FALSE(s);
}

TEST_F(ModelConfigTest, FamiliesByExactName) {
    // Expected architecture enum, rope_halves and query_factor for one general.architecture
    // string; ok false means UnsupportedArchitecture.
    struct Row { const char* name; bool ok; Architecture arch; uint8_t rope_halves; uint64_t query_factor; };
    // Matching is exact and case-sensitive: "Llama", "qwen", "" and "unknown" are refused. mistral
    // maps to Architecture::Llama, llama and mistral are the only rows with rope_halves 0, and
    // qwen35 is the only row with query_factor 2.
    const Row rows[] = {
        {"llama", true, Architecture::Llama, 0, 1},   {"mistral", true, Architecture::Llama, 0, 1},
        {"qwen2", true, Architecture::Qwen2, 1, 1},   {"qwen3", true, Architecture::Qwen3, 1, 1},
        {"qwen35", true, Architecture::Qwen35, 1, 2}, {"gemma3", true, Architecture::Gemma3, 1, 1},
        {"gemma4", true, Architecture::Gemma4, 1, 1}, {"aria", true, Architecture::Aria, 1, 1},
        {"Llama", false, {}, 0, 0},                   {"qwen", false, {}, 0, 0},
        {"", false, {}, 0, 0},                        {"unknown", false, {}, 0, 0},
    };
    for (const auto& r : rows) {
        auto c = config(r.name);
        if (!r.ok) {
            ASSERT_FALSE(c) << r.name;
            EXPECT_EQ(c.error(), EngineError::UnsupportedArchitecture) << r.name;
            continue;
        }
        ASSERT_TRUE(c) << r.name << ": " << error_name(c.error());
        EXPECT_EQ(c->architecture, r.arch) << r.name;
        EXPECT_EQ(c->rope_halves, r.rope_halves) << r.name;
        EXPECT_EQ(c->query_factor, r.query_factor) << r.name;
    }
    // A missing architecture key or a non-string one is refused as UnsupportedArchitecture, not as
    // MissingMetadata.
    auto absent = config("llama", {}, {"general.architecture"});
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), EngineError::UnsupportedArchitecture);
    auto as_int = config("llama", [](GgufWriter& w, const std::string&) { w.i32("general.architecture", 0); });
    ASSERT_FALSE(as_int);
    EXPECT_EQ(as_int.error(), EngineError::UnsupportedArchitecture);
}

TEST_F(ModelConfigTest, MistralAndLlamaAgree) {
    // Same extra keys for both names, so the two files differ only in the architecture string and
    // key prefix.
    auto add = [](GgufWriter& w, const std::string& p) {
        w.u32(p + "attention.head_count_kv", 2).f32(p + "rope.freq_base", 500000.0f).u32(p + "context_length", 8192);
    };
    auto a = config("llama", add), b = config("mistral", add);
    ASSERT_TRUE(a && b);
    // All scalar fields are packed into one tuple so a single comparison covers them.
    // sliding_layers is an array and is compared separately with std::equal.
    auto fields = [](const ModelConfig& c) {
        return std::tuple(c.full_attention_interval, c.key_length_swa, c.n_embd, c.n_head, c.n_head_kv, c.head_dim, c.n_ff,
                          c.n_vocab, c.context_length, c.per_layer_input_width, c.rope_dims, c.kv_layers, c.rope_dims_swa,
                          c.query_factor, c.block_count, c.ssm_state_size, c.sliding_window, c.ssm_group_count,
                          c.ssm_time_step_rank, c.ssm_inner_size, c.ssm_conv_kernel, c.rope_freq_base_swa, c.norm_eps,
                          c.rope_freq_base, c.final_logit_softcap, c.attention_scale, c.rope_scale, c.architecture,
                          c.rope_halves);
    };
    EXPECT_EQ(fields(*a), fields(*b));
    EXPECT_TRUE(std::equal(std::begin(a->sliding_layers), std::end(a->sliding_layers), std::begin(b->sliding_layers)));
}

TEST_F(ModelConfigTest, KeysAndConversions) {
    // Keys are written with assorted widths and types (u16, i64, u32 read as float, f64 narrowed
    // to float). key_length 32 sets head_dim instead of 64 / 4 = 16.
    auto c = config("qwen3", [](GgufWriter& w, const std::string& p) {
        w.u16(p + "attention.key_length", 32).i64(p + "attention.head_count_kv", 2).u32(p + "rope.dimension_count", 8)
            .u32(p + "rope.freq_base", 1000000).f64(p + "attention.layer_norm_rms_epsilon", 1e-6)
            .f32(p + "attention.layer_norm_epsilon", 0.5f).u64(p + "context_length", 40960)
            .f32(p + "final_logit_softcapping", 30.0f).u32(p + "attention.sliding_window", 64)
            .u32(p + "embedding_length_per_layer_input", 0);
    });
    ASSERT_TRUE(c) << error_name(c.error());
    EXPECT_EQ(c->head_dim, 32u);
    EXPECT_EQ(c->n_head_kv, 2u);
    EXPECT_EQ(c->rope_dims, 8u);
    EXPECT_EQ(c->rope_freq_base, 1000000.0f);  // integer read as f32
    EXPECT_EQ(c->norm_eps, 1e-6f);             // the RMS epsilon wins
    EXPECT_EQ(c->context_length, 40960u);
    EXPECT_EQ(c->final_logit_softcap, 30.0f);
    EXPECT_EQ(c->sliding_window, 64u);
    for (bool s : c->sliding_layers) EXPECT_FALSE(s);  // only gemma sets sliding layers

    // Without the RMS key, the plain layer-norm epsilon is used.
    auto only_ln = config("aria", [](GgufWriter& w, const std::string& p) { w.f32(p + "attention.layer_norm_epsilon", 1e-6f); });
    ASSERT_TRUE(only_ln);
    EXPECT_EQ(only_ln->norm_eps, 1e-6f);
}

TEST_F(ModelConfigTest, FeedForwardLength) {
    // One encoding of feed_forward_length per row; the default key is skipped so only that row's
    // form is present.
    struct Row {
        const char* what;
        std::function<void(GgufWriter&, const std::string&)> add;
        std::optional<uint64_t> n_ff;  // none: MissingMetadata
    };
    // An int32 array gives its largest entry, so {10240, 10240, 16384, -1} gives 16384. Negative
    // entries never raise the result, so {-5, -1} and {} both give 0. An int64 array, a float and
    // a negative scalar all count as missing.
    const Row rows[] = {
        {"int32 array, largest", [](GgufWriter& w, const std::string& p) { w.arr_i32(p + "feed_forward_length", {10240, 10240, 16384, -1}); }, 16384},
        {"empty int32 array", [](GgufWriter& w, const std::string& p) { w.arr_i32(p + "feed_forward_length", {}); }, 0},
        {"negative only", [](GgufWriter& w, const std::string& p) { w.arr_i32(p + "feed_forward_length", {-5, -1}); }, 0},
        {"int64 array", [](GgufWriter& w, const std::string& p) { int64_t v[] = {1, 2}; w.arr_i64(p + "feed_forward_length", v); }, std::nullopt},
        {"float", [](GgufWriter& w, const std::string& p) { w.f32(p + "feed_forward_length", 128.0f); }, std::nullopt},
        {"negative int", [](GgufWriter& w, const std::string& p) { w.i32(p + "feed_forward_length", -1); }, std::nullopt},
    };
    for (const auto& r : rows) {
        auto c = config("llama", r.add, {"feed_forward_length"});
        if (r.n_ff) {
            ASSERT_TRUE(c) << r.what << ": " << error_name(c.error());
            EXPECT_EQ(c->n_ff, *r.n_ff) << r.what;
        } else {
            ASSERT_FALSE(c) << r.what;
            EXPECT_EQ(c.error(), EngineError::MissingMetadata) << r.what;
        }
    }
}

// The length of tokenizer.ggml.tokens takes precedence over vocab_size: 7 strings give 7 even
// though vocab_size 100 is written. The element type does not matter (three int32 give 3), and
// with neither key the load fails with MissingMetadata.
TEST_F(ModelConfigTest, VocabularySize) {
    std::vector<std::string> toks(7, "t");
    auto from_tokens = config("llama", [&](GgufWriter& w, const std::string&) { w.arr_str("tokenizer.ggml.tokens", toks); });
    ASSERT_TRUE(from_tokens);
    EXPECT_EQ(from_tokens->n_vocab, 7u);  // vocab_size (100) is not read
    auto any_elem = config("llama", [&](GgufWriter& w, const std::string&) { w.arr_i32("tokenizer.ggml.tokens", {1, 2, 3}); }, {"vocab_size"});
    ASSERT_TRUE(any_elem);
    EXPECT_EQ(any_elem->n_vocab, 3u);
    auto none = config("llama", {}, {"vocab_size"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), EngineError::MissingMetadata);
}

// head_count, embedding_length and block_count are required; skipping any one gives
// MissingMetadata.
TEST_F(ModelConfigTest, RequiredKeys) {
    for (const char* key : {"attention.head_count", "embedding_length", "block_count"}) {
        auto c = config("llama", {}, {key});
        ASSERT_FALSE(c) << key;
        EXPECT_EQ(c.error(), EngineError::MissingMetadata) << key;
    }
    // A negative or float head_count is treated as missing, not converted.
    auto neg = config("llama", [](GgufWriter& w, const std::string& p) { w.i32(p + "attention.head_count", -1); });
    ASSERT_FALSE(neg);
    EXPECT_EQ(neg.error(), EngineError::MissingMetadata);
    auto flt = config("llama", [](GgufWriter& w, const std::string& p) { w.f32(p + "attention.head_count", 32.0f); });
    ASSERT_FALSE(flt);
    EXPECT_EQ(flt.error(), EngineError::MissingMetadata);
    // A u16 head_count is accepted. The later embedding_length 4096 replaces the default 64, so
    // head_dim is 4096 / 32 = 128 and rope_dims follows it.
    auto u16 = config("llama", [](GgufWriter& w, const std::string& p) { w.u16(p + "attention.head_count", 32).u32(p + "embedding_length", 4096); });
    ASSERT_TRUE(u16);
    EXPECT_EQ(u16->n_head, 32u);
    EXPECT_EQ(u16->head_dim, 128u);
    EXPECT_EQ(u16->rope_dims, 128u);
}

// qwen35 needs the five delta-rule sizes, so each call writes them explicitly.
TEST_F(ModelConfigTest, Qwen35Interval) {
    auto ssm = [](GgufWriter& w, const std::string& p) {
        w.u32(p + "ssm.conv_kernel", 4).u32(p + "ssm.state_size", 128).u32(p + "ssm.group_count", 16)
            .u32(p + "ssm.time_step_rank", 32).u32(p + "ssm.inner_size", 4096);
    };
    auto c = config("qwen35", ssm);
    ASSERT_TRUE(c) << error_name(c.error());
    EXPECT_EQ(c->full_attention_interval, 4u);  // default
    EXPECT_EQ(c->query_factor, 2u);
    EXPECT_EQ(c->ssm_conv_kernel, 4u);
    EXPECT_EQ(c->ssm_state_size, 128u);
    EXPECT_EQ(c->ssm_group_count, 16u);
    EXPECT_EQ(c->ssm_time_step_rank, 32u);
    EXPECT_EQ(c->ssm_inner_size, 4096u);
    // With the default interval 4, layer i runs the delta rule unless (i + 1) % 4 == 0, so layers
    // 3, 7 and 11 use full attention.
    for (uint64_t i = 0; i < 12; ++i) EXPECT_EQ(c->is_linear_layer(i), (i + 1) % 4 != 0) << i;

    // With interval 3, layer 2 ((2 + 1) % 3 == 0) is full attention and layer 3 is linear.
    auto every_third = config("qwen35", [&](GgufWriter& w, const std::string& p) { ssm(w, p); w.u32(p + "full_attention_interval", 3); });
    ASSERT_TRUE(every_third);
    EXPECT_EQ(every_third->full_attention_interval, 3u);
    EXPECT_FALSE(every_third->is_linear_layer(2));
    EXPECT_TRUE(every_third->is_linear_layer(3));

    // Interval 0: no delta-rule layers, so the delta-rule sizes are not needed.
    auto all_full = config("qwen35", [](GgufWriter& w, const std::string& p) { w.u32(p + "full_attention_interval", 0); }, {"ssm"});
    ASSERT_TRUE(all_full) << error_name(all_full.error());
    EXPECT_FALSE(all_full->is_linear_layer(0));
}

// With 34 layers and a 1024-token window, layers 5, 11, 17, 23 and 29 are full attention and every
// other layer below 34 slides. key_length 256 sets head_dim 256, and the written key_length_swa 7
// is ignored.
TEST_F(ModelConfigTest, Gemma3Layers) {
    auto c = config("gemma3", [](GgufWriter& w, const std::string& p) {
        w.u32(p + "block_count", 34).u32(p + "attention.sliding_window", 1024).u32(p + "attention.key_length", 256)
            .u32(p + "attention.key_length_swa", 7).u32(p + "embedding_length", 2560).u32(p + "attention.head_count", 8);
    });
    ASSERT_TRUE(c) << error_name(c.error());
    // Entries past block_count, checked up to index 63, never slide.
    for (uint64_t i = 0; i < 64; ++i) {
        bool full = i == 5 || i == 11 || i == 17 || i == 23 || i == 29;
        EXPECT_EQ(c->sliding_layers[i], i < 34 && !full) << i;
    }
    EXPECT_EQ(c->head_dim, 256u);
    EXPECT_EQ(c->key_length_swa, 256u);  // always head_dim
    EXPECT_EQ(c->kv_layers, 34u);
    // 1 / sqrt(256) = 1 / 16.
    EXPECT_FLOAT_EQ(c->attention_scale, 1.0f / 16.0f);
    EXPECT_EQ(c->rope_scale, 1.0f);

    // 62 layers: the scale comes from n_embd / n_head; head_dim is unchanged.
    auto big = config("gemma3", [](GgufWriter& w, const std::string& p) {
        w.u32(p + "block_count", 62).u32(p + "embedding_length", 5376).u32(p + "attention.head_count", 32)
            .u32(p + "attention.head_count_kv", 16).u32(p + "attention.key_length", 128);
    });
    ASSERT_TRUE(big) << error_name(big.error());
    EXPECT_EQ(big->head_dim, 128u);
    EXPECT_EQ(big->attention_scale, 1.0f / std::sqrt(168.0f));
    for (bool s : big->sliding_layers) EXPECT_FALSE(s);  // no sliding window key

    // 34 and 62 layers load, but 65 is refused as UnsupportedArchitecture.
    auto too_many = config("gemma3", [](GgufWriter& w, const std::string& p) { w.u32(p + "block_count", 65); });
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), EngineError::UnsupportedArchitecture);

    // The scaling factor becomes rope_scale only for type "linear"; with "yarn" it stays 1.
    auto linear = config("gemma3", [](GgufWriter& w, const std::string& p) {
        w.str(p + "rope.scaling.type", "linear").f32(p + "rope.scaling.factor", 8.0f);
    });
    ASSERT_TRUE(linear);
    EXPECT_EQ(linear->rope_scale, 8.0f);
    auto yarn = config("gemma3", [](GgufWriter& w, const std::string& p) {
        w.str(p + "rope.scaling.type", "yarn").f32(p + "rope.scaling.factor", 8.0f);
    });
    ASSERT_TRUE(yarn);
    EXPECT_EQ(yarn->rope_scale, 1.0f);
}

TEST_F(ModelConfigTest, Gemma4Pattern) {
    // 30 pattern entries for 35 layers: entry i is false when i % 5 == 4, and layers 30 to 34 have
    // no entry. shared_kv_layers 20 leaves 35 - 20 = 15 KV layers, and gemma4 keeps
    // attention_scale 1, unlike gemma3.
    auto c = config("gemma4", [](GgufWriter& w, const std::string& p) {
        bool pat[30];
        for (int i = 0; i < 30; ++i) pat[i] = i % 5 != 4;
        w.u32(p + "block_count", 35).arr_bool(p + "attention.sliding_window_pattern", pat)
            .u32(p + "attention.shared_kv_layers", 20).u32(p + "attention.key_length", 512)
            .u32(p + "attention.key_length_swa", 256).u32(p + "embedding_length_per_layer_input", 256)
            .u32(p + "rope.dimension_count", 512).u32(p + "rope.dimension_count_swa", 256);
    });
    ASSERT_TRUE(c) << error_name(c.error());
    for (uint64_t i = 0; i < 35; ++i) EXPECT_EQ(c->sliding_layers[i], i < 30 && i % 5 != 4) << i;
    EXPECT_EQ(c->kv_layers, 15u);
    EXPECT_EQ(c->key_length_swa, 256u);
    EXPECT_EQ(c->per_layer_input_width, 256u);
    EXPECT_EQ(c->attention_scale, 1.0f);

    // gemma4 without a pattern is refused with MissingMetadata, unlike gemma3 (which defaults to a
    // period of 6).
    auto no_pattern = config("gemma4", {}, {"attention.sliding_window_pattern"});
    ASSERT_FALSE(no_pattern);
    EXPECT_EQ(no_pattern.error(), EngineError::MissingMetadata);
    // A pattern of wider elements cannot be read as bytes of bool: absent.
    auto ints = config("gemma4", [](GgufWriter& w, const std::string& p) { w.arr_i32(p + "attention.sliding_window_pattern", {1, 0}); },
                       {"attention.sliding_window_pattern"});
    ASSERT_FALSE(ints);
    EXPECT_EQ(ints.error(), EngineError::MissingMetadata);
    // u8 elements are read as bools, so 0 gives false and 3 gives true. An empty bool array is
    // accepted and leaves no layer sliding.
    auto u8s = config("gemma4", [](GgufWriter& w, const std::string& p) { uint8_t v[] = {0, 3}; w.arr_u8(p + "attention.sliding_window_pattern", v); },
                      {"attention.sliding_window_pattern"});
    ASSERT_TRUE(u8s);
    EXPECT_FALSE(u8s->sliding_layers[0]);
    EXPECT_TRUE(u8s->sliding_layers[1]);
    auto empty = config("gemma4", [](GgufWriter& w, const std::string& p) { w.arr_bool(p + "attention.sliding_window_pattern", {}); },
                        {"attention.sliding_window_pattern"});
    ASSERT_TRUE(empty);
    for (bool s : empty->sliding_layers) EXPECT_FALSE(s);
    // As for gemma3, 65 layers are refused as UnsupportedArchitecture.
    auto too_many = config("gemma4", [](GgufWriter& w, const std::string& p) { w.u32(p + "block_count", 65); });
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), EngineError::UnsupportedArchitecture);
}

// `attention.head_count_kv` as one count or one per layer: the largest sizes the buffers, each
// layer keeps its own; only gemma4 runs counts that differ between layers.
TEST_F(ModelConfigTest, KvHeadsPerLayer) {
    using Add = std::function<void(GgufWriter&, const std::string&)>;
    // Refused rows have n_head_kv 0 and an empty per_layer; `why` is the exact explanation
    // expected for them and empty for the rows that load.
    struct Row {
        const char* what;
        const char* arch;
        Add add;
        uint64_t n_head_kv;               // 0: refused
        std::vector<uint64_t> per_layer;  // kv_heads_of(0 ..)
        const char* why;
    } rows[] = {
        {"scalar", "llama", [](GgufWriter& w, const std::string& p) { w.u32(p + "attention.head_count_kv", 2); }, 2, {2, 2}, ""},
        {"uniform int32 array", "llama", [](GgufWriter& w, const std::string& p) { w.arr_i32(p + "attention.head_count_kv", {2, 2}); }, 2, {2, 2}, ""},
        {"uniform u16 array", "qwen3", [](GgufWriter& w, const std::string& p) { uint16_t v[] = {1, 1}; w.arr_u16(p + "attention.head_count_kv", v); }, 1, {1, 1}, ""},
        {"per layer on gemma4", "gemma4", [](GgufWriter& w, const std::string& p) { w.arr_i32(p + "attention.head_count_kv", {2, 1}); }, 2, {2, 1}, ""},
        {"differing on llama", "llama", [](GgufWriter& w, const std::string& p) { w.arr_i32(p + "attention.head_count_kv", {2, 1}); }, 0, {},
         "llama.attention.head_count_kv: layers with different KV head counts are run for gemma4 files only"},
        {"differing on gemma3", "gemma3", [](GgufWriter& w, const std::string& p) { w.arr_i32(p + "attention.head_count_kv", {4, 2}); }, 0, {},
         "gemma3.attention.head_count_kv: layers with different KV head counts are run for gemma4 files only"},
        {"one entry short", "gemma4", [](GgufWriter& w, const std::string& p) { w.arr_i32(p + "attention.head_count_kv", {2}); }, 0, {},
         "gemma4.attention.head_count_kv: 1 entries for 2 layers"},
        {"zero entry", "gemma4", [](GgufWriter& w, const std::string& p) { w.arr_i32(p + "attention.head_count_kv", {2, 0}); }, 0, {},
         "gemma4.attention.head_count_kv: entry 1 (0) does not divide the 4 heads"},
        {"negative entry", "gemma4", [](GgufWriter& w, const std::string& p) { w.arr_i32(p + "attention.head_count_kv", {-2, 2}); }, 0, {},
         "gemma4.attention.head_count_kv: entry 0 (-2) does not divide the 4 heads"},
        {"entry not dividing", "gemma4", [](GgufWriter& w, const std::string& p) { w.arr_i32(p + "attention.head_count_kv", {2, 3}); }, 0, {},
         "gemma4.attention.head_count_kv: entry 1 (3) does not divide the 4 heads"},
        {"floats", "gemma4", [](GgufWriter& w, const std::string& p) { w.arr_f32(p + "attention.head_count_kv", {2.0f, 2.0f}); }, 0, {},
         "gemma4.attention.head_count_kv: not an array of integers"},
    };
    // Every refusal is BadModelConfig with its explanation in `why`; a successful load also prints
    // `why` if an assertion fails.
    for (const Row& r : rows) {
        std::string why;
        auto c = config(r.arch, r.add, {}, &why);
        if (r.n_head_kv == 0) {
            ASSERT_FALSE(c) << r.what;
            EXPECT_EQ(error_name(c.error()), "BadModelConfig") << r.what;
            EXPECT_EQ(why, r.why) << r.what;
            continue;
        }
        ASSERT_TRUE(c) << r.what << ": " << error_name(c.error()) << " " << why;
        EXPECT_EQ(c->n_head_kv, r.n_head_kv) << r.what;
        for (size_t i = 0; i < r.per_layer.size(); ++i) EXPECT_EQ(c->kv_heads_of(i), r.per_layer[i]) << r.what << " " << i;
    }
}

// gemma3 `attention.sliding_window_pattern`: a period P (layer i slides when i mod P < P - 1;
// P 0: every layer slides), 6 when absent; no window, no sliding layer.
TEST_F(ModelConfigTest, Gemma3SlidingPeriod) {
    // The expected sliding state of layers 0 to 7 for one period and window; period -1 leaves the
    // key out and window 0 leaves out the window key.
    struct Row {
        const char* what;
        int64_t period;   // -1: key absent
        uint64_t window;
        const char* slides;  // one character per layer of 8
    } rows[] = {
        {"absent", -1, 512, "11111011"},
        {"6", 6, 512, "11111011"},
        {"2", 2, 512, "10101010"},
        {"3", 3, 512, "11011011"},
        {"1", 1, 512, "00000000"},
        {"0", 0, 512, "11111111"},
        {"0 without a window", 0, 0, "00000000"},
    };
    for (const Row& r : rows) {
        auto c = config("gemma3", [&](GgufWriter& w, const std::string& p) {
            w.u32(p + "block_count", 8);
            if (r.window) w.u32(p + "attention.sliding_window", static_cast<uint32_t>(r.window));
            // gemma3 writes the period as a u32 scalar, whereas gemma4 writes a per-layer array
            // under the same key name.
            if (r.period >= 0) w.u32(p + "attention.sliding_window_pattern", static_cast<uint32_t>(r.period));
        });
        ASSERT_TRUE(c) << r.what;
        for (uint64_t i = 0; i < 8; ++i) EXPECT_EQ(c->sliding_layers[i], r.slides[i] == '1') << r.what << " layer " << i;
    }
}

// qwen35 files count their appended prediction blocks in block_count; the regular layers are
// the first block_count - nextn_predict_layers.
TEST_F(ModelConfigTest, Qwen35PredictionBlocks) {
    // block_count 5 minus 1 prediction block gives 4 regular layers.
    auto c = config("qwen35", [](GgufWriter& w, const std::string& p) {
        w.u32(p + "block_count", 5).u32(p + "nextn_predict_layers", 1);
    });
    ASSERT_TRUE(c) << error_name(c.error());
    EXPECT_EQ(c->block_count, 4u);
    EXPECT_EQ(c->nextn_predict_layers, 1u);
    std::string why;
    // 2 prediction blocks with the default block_count 2 would leave 0 layers, so the load fails
    // with BadModelConfig.
    auto all = config("qwen35", [](GgufWriter& w, const std::string& p) { w.u32(p + "nextn_predict_layers", 2); }, {}, &why);
    ASSERT_FALSE(all);
    EXPECT_EQ(error_name(all.error()), "BadModelConfig");
    EXPECT_EQ(why, "qwen35.nextn_predict_layers 2 leaves none of the 2 layers to run");
    // Another family's key of that name is not read.
    auto llama = config("llama", [](GgufWriter& w, const std::string& p) { w.u32(p + "nextn_predict_layers", 1); });
    ASSERT_TRUE(llama);
    EXPECT_EQ(llama->block_count, 2u);
}

// gemma4 files this engine would compute wrongly are refused with the key that says so.
TEST_F(ModelConfigTest, Gemma4RefusesLayoutsItCannotRun) {
    using Add = std::function<void(GgufWriter&, const std::string&)>;
    // Each row adds one gemma4 key or tensor; an empty `why` means the file must load.
    struct Row {
        const char* what;
        Add add;
        const char* why;  // "": accepted
    } rows[] = {
        {"experts", [](GgufWriter& w, const std::string& p) { w.u32(p + "expert_count", 8); },
         "gemma4.expert_count 8: mixture-of-experts layers are not supported"},
        {"no experts", [](GgufWriter& w, const std::string& p) { w.u32(p + "expert_count", 0); }, ""},
        {"router tensor",
         [](GgufWriter& w, const std::string&) {
             // A 64 x 4 zero tensor; its name is what the expected message cites.
             std::vector<float> v(64 * 4, 0.0f);
             w.tensor_f32("blk.1.ffn_gate_inp.weight", {64, 4}, v);
         },
         "tensor blk.1.ffn_gate_inp.weight: mixture-of-experts layers are not supported"},
        {"value length", [](GgufWriter& w, const std::string& p) { w.u32(p + "attention.value_length", 32); },
         "gemma4.attention.value_length 32 differs from gemma4.attention.key_length 16"},
        {"equal value length", [](GgufWriter& w, const std::string& p) { w.u32(p + "attention.value_length", 16); }, ""},
        {"sliding value length",
         [](GgufWriter& w, const std::string& p) { w.u32(p + "attention.key_length_swa", 8).u32(p + "attention.value_length_swa", 16); },
         "gemma4.attention.value_length_swa 16 differs from gemma4.attention.key_length_swa 8"},
        {"sliding rotary width",
         [](GgufWriter& w, const std::string& p) { w.u32(p + "attention.key_length_swa", 8).u32(p + "rope.dimension_count_swa", 4); },
         "gemma4.rope.dimension_count_swa 4 differs from gemma4.attention.key_length_swa 8"},
        {"matching sliding sizes",
         [](GgufWriter& w, const std::string& p) {
             w.u32(p + "attention.key_length_swa", 8).u32(p + "attention.value_length_swa", 8).u32(p + "rope.dimension_count_swa", 8);
         },
         ""},
    };
    for (const Row& r : rows) {
        std::string why;
        auto c = config("gemma4", r.add, {}, &why);
        // An empty `why` marks the accepted rows.
        if (*r.why == '\0') {
            EXPECT_TRUE(c) << r.what << ": " << why;
            continue;
        }
        ASSERT_FALSE(c) << r.what;
        EXPECT_EQ(error_name(c.error()), "BadModelConfig") << r.what;
        EXPECT_EQ(why, r.why) << r.what;
    }
}

// Values the engines would divide by, or index past, are refused at load with a named error.
TEST_F(ModelConfigTest, RefusesUnrunnableValues) {
    using Add = std::function<void(GgufWriter&, const std::string&)>;
    struct Row { const char* what; const char* arch; Add add; };
    // Delta-rule sizes that load on their own (see `ok` below); each qwen35 row then overrides one
    // of them.
    auto ssm = [](GgufWriter& w, const std::string& p) {
        w.u32(p + "ssm.conv_kernel", 4).u32(p + "ssm.state_size", 64).u32(p + "ssm.group_count", 2)
            .u32(p + "ssm.time_step_rank", 4).u32(p + "ssm.inner_size", 256);
    };
    // Each row must fail with BadModelConfig. For example, embedding_length 3 with 4 heads gives
    // head_dim 3 / 4 = 0, 3 KV heads do not divide 4, 8 KV heads exceed 4 heads, and rope dims 32
    // exceed head_dim 16.
    const Row rows[] = {
        {"zero heads, default head size", "llama", [](GgufWriter& w, const std::string& p) { w.u32(p + "attention.head_count", 0); }},
        {"zero heads with a key length", "llama", [](GgufWriter& w, const std::string& p) { w.u32(p + "attention.head_count", 0).u32(p + "attention.key_length", 16); }},
        {"zero KV heads", "llama", [](GgufWriter& w, const std::string& p) { w.u32(p + "attention.head_count_kv", 0); }},
        {"KV heads do not divide heads", "llama", [](GgufWriter& w, const std::string& p) { w.u32(p + "attention.head_count_kv", 3); }},
        {"more KV heads than heads", "qwen2", [](GgufWriter& w, const std::string& p) { w.u32(p + "attention.head_count_kv", 8); }},
        {"zero hidden size", "llama", [](GgufWriter& w, const std::string& p) { w.u32(p + "embedding_length", 0).u32(p + "attention.key_length", 16); }},
        {"zero head size", "qwen3", [](GgufWriter& w, const std::string& p) { w.u32(p + "attention.key_length", 0); }},
        {"head size 0 from n_embd < n_head", "llama", [](GgufWriter& w, const std::string& p) { w.u32(p + "embedding_length", 3); }},
        {"zero vocabulary", "llama", [](GgufWriter& w, const std::string& p) { w.u32(p + "vocab_size", 0); }},
        {"rope dims above head size", "llama", [](GgufWriter& w, const std::string& p) { w.u32(p + "rope.dimension_count", 32); }},
        {"zero heads gemma3", "gemma3", [](GgufWriter& w, const std::string& p) { w.u32(p + "attention.head_count", 0).u32(p + "attention.key_length", 16); }},
        {"gemma4 shares every layer", "gemma4", [](GgufWriter& w, const std::string& p) { w.u32(p + "attention.shared_kv_layers", 2); }},
        {"gemma4 shares more than all", "gemma4", [](GgufWriter& w, const std::string& p) { w.u32(p + "attention.shared_kv_layers", 9); }},
        {"gemma4 one KV layer left", "gemma4", [](GgufWriter& w, const std::string& p) { w.u32(p + "block_count", 3).u32(p + "attention.shared_kv_layers", 2); }},
        {"qwen35 zero value heads", "qwen35", [&](GgufWriter& w, const std::string& p) { ssm(w, p); w.u32(p + "ssm.time_step_rank", 0); }},
        {"qwen35 zero key heads", "qwen35", [&](GgufWriter& w, const std::string& p) { ssm(w, p); w.u32(p + "ssm.group_count", 0); }},
        {"qwen35 zero conv kernel", "qwen35", [&](GgufWriter& w, const std::string& p) { ssm(w, p); w.u32(p + "ssm.conv_kernel", 0); }},
        {"qwen35 inner not divisible", "qwen35", [&](GgufWriter& w, const std::string& p) { ssm(w, p); w.u32(p + "ssm.inner_size", 250); }},
        {"qwen35 value head too wide", "qwen35", [&](GgufWriter& w, const std::string& p) { ssm(w, p); w.u32(p + "ssm.inner_size", 4 * 512); }},
        {"qwen35 key head too wide", "qwen35", [&](GgufWriter& w, const std::string& p) { ssm(w, p); w.u32(p + "ssm.state_size", 512); }},
    };
    for (const auto& r : rows) {
        auto c = config(r.arch, r.add);
        ASSERT_FALSE(c) << r.what;
        EXPECT_EQ(error_name(c.error()), "BadModelConfig") << r.what;
    }
    // With the default interval 4 there are delta-rule layers, so leaving out their sizes is
    // refused; interval 0 in Qwen35Interval is what lets them be omitted.
    auto no_ssm = config("qwen35", {}, {"ssm"});
    ASSERT_FALSE(no_ssm);
    EXPECT_EQ(error_name(no_ssm.error()), "BadModelConfig");
    auto ok = config("qwen35", ssm);
    EXPECT_TRUE(ok) << error_name(ok.error());
    // 4 layers sharing 2 leaves 2 KV layers, the smallest accepted count in these rows.
    auto shared_ok = config("gemma4", [](GgufWriter& w, const std::string& p) { w.u32(p + "block_count", 4).u32(p + "attention.shared_kv_layers", 2); });
    ASSERT_TRUE(shared_ok) << error_name(shared_ok.error());
    EXPECT_EQ(shared_ok->kv_layers, 2u);
}

// The tiny-model writer produces files whose configuration reads back as written.
TEST_F(ModelConfigTest, TinyModelsReadBack) {
    // For each family the tiny-model writer's file must load. The expected head size and
    // vocabulary length come from the same test helpers that wrote the file.
    for (const char* arch : {"llama", "mistral", "qwen2", "qwen3", "qwen35", "gemma3", "gemma4", "aria"}) {
        test::TinyModelOptions o;
        o.arch = arch;
        o.n_layers = 4;
        std::string path = dir.file(std::string(arch) + ".gguf");
        test::write_tiny_model(o, path);
        auto f = open_gguf(io, path);
        ASSERT_TRUE(f) << arch << ": " << error_name(f.error());
        auto c = read_model_config(*f);
        ASSERT_TRUE(c) << arch << ": " << error_name(c.error());
        EXPECT_EQ(c->n_embd, o.n_embd) << arch;
        EXPECT_EQ(c->n_head, o.n_head) << arch;
        EXPECT_EQ(c->n_head_kv, o.n_head_kv) << arch;
        EXPECT_EQ(c->head_dim, test::tiny_head_dim(o)) << arch;
        EXPECT_EQ(c->block_count, 4u) << arch;
        EXPECT_EQ(c->n_vocab, test::tiny_vocab_tokens(o.vocab).size()) << arch;
        EXPECT_EQ(c->context_length, o.context_length) << arch;
    }
}

}  // namespace
}  // namespace orvo

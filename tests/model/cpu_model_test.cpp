// CPU model and session loading: every architecture binds, layer kinds and KV sharing come out
// as the configuration says, context and range rules, refusals of files whose tensors do not
// fit the configuration, the drafter, and the peer-written fixtures.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/io.h"
#include "model/cpu_model.h"
#include "model/draft_model.h"
#include "model/session.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "support/tiny_arch.h"
#include "support/tiny_assistant.h"
#include "support/param_names.h"

namespace orvo::test {
namespace {

// A ctx of 0 asks for the default context, which the loader caps at the file's trained length.
// EveryArch expects 256 from it.
Result<std::unique_ptr<ModelSession>> load(const std::string& path, uint64_t ctx = 0) {
    IoContext io;
    SessionOptions so;
    so.model_path = path;
    so.threads = 2;
    so.ctx = ctx;
    return load_session(io, so);
}

// Keeps the worker pool and the open file alive together for load_cpu_model. Members are destroyed
// in reverse order, so the file and pool go before io.
struct PoolAndFile {
    IoContext io;
    std::unique_ptr<WorkerPool> pool;
    GgufFile file;
};

// The pool has one worker. If the file fails to open, the test is marked failed through EXPECT and
// p.file stays default-constructed.
PoolAndFile open_for_cpu(const std::string& path) {
    PoolAndFile p;
    p.pool = std::move(*worker_pool_init(p.io, 1));
    auto f = open_gguf(p.io, path);
    EXPECT_TRUE(f.has_value());
    if (f) p.file = std::move(*f);
    return p;
}

class EveryArch : public ::testing::TestWithParam<const char*> {};

TEST_P(EveryArch, LoadsInF32AndQuantized) {
    // Each architecture is written and loaded once for each of the three weight types, so the
    // quantized binding paths are covered too.
    for (GgufTensorType type : {GgufTensorType::F32, GgufTensorType::Q8_0, GgufTensorType::Q4_0}) {
        // A fresh directory for each type, so a file from the previous iteration cannot be loaded
        // by mistake.
        TempDir dir;
        TinyModelOptions o = tiny_arch_options(GetParam());
        o.weight_type = type;
        write_tiny_model(o, dir.file("m.gguf"));
        auto s = load(dir.file("m.gguf"));
        ASSERT_TRUE(s.has_value()) << GetParam() << " " << tensor_type_name(static_cast<uint32_t>(type)) << ": "
                                   << error_name(s.error());
        const CpuModel& m = *(*s)->cpu_model;
        EXPECT_EQ(m.layers.size(), o.n_layers);
        // With no range given, end_layer covers every layer and there is nothing to clip.
        EXPECT_EQ(m.end_layer, o.n_layers);
        EXPECT_EQ(m.n_ctx, 256u);
        EXPECT_FALSE(m.capture_enabled);
        EXPECT_FALSE(m.remote_forward.enabled);
        EXPECT_EQ((*s)->engine_kind, EngineKind::cpu);
        EXPECT_EQ((*s)->template_family, ChatTemplateFamily::chatml);
    }
}

// ParamText names each instance after its architecture string, so a failure shows which
// architecture it came from.
INSTANTIATE_TEST_SUITE_P(Archs, EveryArch, ::testing::ValuesIn(kTinyArchs), test::ParamText{});

TEST(CpuModelLoad, LayerKindsFollowTheConfiguration) {
    TempDir dir;
    // qwen35: every second layer is a full-attention layer; the others are numbered delta-rule layers.
    write_tiny_model(tiny_arch_options("qwen35"), dir.file("q.gguf"));
    auto q = load(dir.file("q.gguf"));
    ASSERT_TRUE(q.has_value());
    const CpuModel& qm = *(*q)->cpu_model;
    // Layers 0 and 2 are delta-rule layers and layer 1 is full attention. linear_index counts only
    // delta-rule layers, so layer 2 is number 1 of 2.
    EXPECT_TRUE(qm.layers[0].is_linear);
    EXPECT_FALSE(qm.layers[1].is_linear);
    EXPECT_TRUE(qm.layers[2].is_linear);
    EXPECT_EQ(qm.layers[2].linear_index, 1u);
    EXPECT_EQ(qm.linear_layer_count, 2u);
    // The state is sized only for the 2 delta-rule layers: 2 × 4 × 16 × 16 = 2048 values.
    EXPECT_EQ(qm.ssm_state.size(), 2u * 4 * 16 * 16);  // layers x value heads x d_k x d_v

    // gemma4: layers 0-2 own their KV; shared sliding layer 3 reads layer 1, shared global
    // layer 4 reads layer 2.
    write_tiny_model(tiny_arch_options("gemma4"), dir.file("g.gguf"));
    auto g = load(dir.file("g.gguf"));
    ASSERT_TRUE(g.has_value());
    const CpuModel& gm = *(*g)->cpu_model;
    EXPECT_TRUE(gm.layers[2].owns_kv);
    EXPECT_FALSE(gm.layers[3].owns_kv);
    // Shared layers get no region of their own: they reuse their source layer's offset.
    EXPECT_EQ(gm.layers[3].kv_offset, gm.layers[1].kv_offset);
    EXPECT_EQ(gm.layers[4].kv_offset, gm.layers[2].kv_offset);
    // Sliding and global layers have different head sizes (16 and 32), so the regions differ in
    // width.
    EXPECT_EQ(gm.layers[0].head_size, 16u);
    EXPECT_EQ(gm.layers[2].head_size, 32u);
    // Regions are packed in layer order: 256 positions x (2 KV heads x head size).
    EXPECT_EQ(gm.layers[1].kv_offset, 256u * 32);
    EXPECT_EQ(gm.layers[2].kv_offset, 2u * 256 * 32);
    EXPECT_EQ(gm.k_cache.size(), 2u * 256 * 32 + 256u * 64);

    // aria binds its norm biases; a tied model computes logits with the embedding.
    TinyModelOptions ao = tiny_arch_options("aria");
    ao.tied_output = true;
    write_tiny_model(ao, dir.file("a.gguf"));
    auto a = load(dir.file("a.gguf"));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)->cpu_model->layers[0].attn_norm_bias.len, 64u);
    EXPECT_EQ((*a)->cpu_model->output_norm_bias.len, 64u);
    // With a tied output, the output matrix is the embedding's own data, not a copy.
    EXPECT_EQ((*a)->cpu_model->output.data, (*a)->cpu_model->token_embd.data);
}

TEST(CpuModelLoad, ContextAndRangeRules) {
    TempDir dir;
    TinyModelOptions o = tiny_arch_options("llama");
    // A trained context of 8192 lets the cases show both the 4096 default and the cap, where 20000
    // becomes 8192.
    o.context_length = 8192;
    write_tiny_model(o, dir.file("m.gguf"));
    // The file and pool are opened once and reused by every case, each of which loads its own
    // model from them.
    PoolAndFile p = open_for_cpu(dir.file("m.gguf"));
    struct Case {
        uint64_t ctx;
        // A range is begin layer, end layer, and whether this range owns the output. An end of
        // UINT64_MAX is clipped to the 2 layers.
        LayerRange range;
        uint64_t want_ctx;  // 0: BadRange
        uint64_t want_end;
    } cases[] = {
        {0, {0, UINT64_MAX, true}, 4096, 2},   // default context, range clipped to the layers
        {100, {0, UINT64_MAX, true}, 100, 2},
        {20000, {0, UINT64_MAX, true}, 8192, 2},  // capped at the trained context
        {64, {1, 2, false}, 64, 2},
        {64, {2, 5, false}, 0, 0},              // empty after clipping
        {64, {1, 1, true}, 0, 0},
    };
    for (const Case& c : cases) {
        // load_cpu_model is called directly, so the context and range rules are tested without a
        // session.
        auto m = load_cpu_model(p.file, p.pool.get(), c.ctx, c.range);
        if (c.want_ctx == 0) {
            ASSERT_FALSE(m.has_value());
            EXPECT_EQ(m.error(), EngineError::BadRange);
            continue;
        }
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ((*m)->n_ctx, c.want_ctx);
        EXPECT_EQ((*m)->end_layer, c.want_end);
        // Only a range that owns the output computes it; any other range skips it.
        EXPECT_EQ((*m)->skip_output, !c.range.owns_output);
        // Standard cache: layers x positions x KV width, for every layer of the file.
        EXPECT_EQ((*m)->k_cache.size(), 2u * c.want_ctx * 2 * 16);
    }
}

// Files whose tensors or sizes the engine cannot use are refused with a named error, and the
// load leaves nothing behind (the sanitizer build checks the last part).
TEST(CpuModelLoad, RefusesTensorsThatDoNotFitTheConfiguration) {
    struct Case {
        const char* what;
        const char* arch;
        std::function<void(TinyModelOptions&)> change;
        // A value-initialized EngineError marks a case that must load.
        EngineError want;
    } cases[] = {
        {"missing matrix", "llama", [](TinyModelOptions& o) { o.omit_tensors.insert("blk.1.ffn_up.weight"); },
         EngineError::MissingTensor},
        {"missing norm", "qwen3", [](TinyModelOptions& o) { o.omit_tensors.insert("blk.2.ffn_norm.weight"); },
         EngineError::MissingTensor},
        {"norm not f32", "llama", [](TinyModelOptions& o) { o.tensor_types["output_norm.weight"] = GgufTensorType::F16; },
         EngineError::BadNormTensor},
        {"aria without output bias", "aria", [](TinyModelOptions& o) { o.omit_tensors.insert("output_norm.bias"); },
         EngineError::MissingTensor},
        {"gemma4 without rope_freqs", "gemma4", [](TinyModelOptions& o) { o.omit_tensors.insert("rope_freqs.weight"); },
         EngineError::MissingTensor},
        {"drafter capture on qwen35 is not the loader's business", "qwen35", [](TinyModelOptions&) {}, EngineError{}},
        {"k projection wider than the KV heads", "llama",
         [](TinyModelOptions& o) {
             // Replacing attn_k with a 64 × 48 matrix gives it more outputs than llama's 2 KV
             // heads × 16 = 32.
             o.omit_tensors.insert("blk.0.attn_k.weight");
             o.extra_tensors = [](GgufWriter& w) {
                 std::vector<float> v(64 * 48, 0.01f);
                 w.tensor_f32("blk.0.attn_k.weight", {64, 48}, v);
             };
         },
         EngineError::BadTensorShape},
        {"embedding shorter than the vocabulary", "llama",
         [](TinyModelOptions& o) {
             // Replacing the embedding with only 10 rows leaves fewer rows than the vocabulary has
             // tokens.
             o.omit_tensors.insert("token_embd.weight");
             o.extra_tensors = [](GgufWriter& w) {
                 std::vector<float> v(64 * 10, 0.01f);
                 w.tensor_f32("token_embd.weight", {64, 10}, v);
             };
         },
         EngineError::BadTensorShape},
        {"bias of the wrong length", "qwen2",
         [](TinyModelOptions& o) {
             // A bias of length 7 matches no projection width.
             o.omit_tensors.insert("blk.0.attn_k.bias");
             o.extra_tensors = [](GgufWriter& w) {
                 std::vector<float> v(7, 0.01f);
                 w.tensor_f32("blk.0.attn_k.bias", {7}, v);
             };
         },
         EngineError::BadTensorShape},
        {"unsupported weight type", "llama",
         [](TinyModelOptions& o) {
             o.omit_tensors.insert("blk.0.attn_q.weight");
             o.extra_tensors = [](GgufWriter& w) {
                 // The tensor holds zero bytes. Its type alone decides the refusal.
                 w.tensor("blk.0.attn_q.weight", GgufTensorType::Q2_K, {256, 64}, std::string(84 * 64, '\0'));
             };
         },
         EngineError::UnsupportedQuantType},
        {"feed-forward wider than the configuration", "gemma3",
         [](TinyModelOptions& o) {
             // A gate matrix with 256 columns is wider than the configured feed-forward length.
             o.omit_tensors.insert("blk.0.ffn_gate.weight");
             o.extra_tensors = [](GgufWriter& w) {
                 std::vector<float> v(64 * 256, 0.01f);
                 w.tensor_f32("blk.0.ffn_gate.weight", {64, 256}, v);
             };
         },
         EngineError::BadTensorShape},
        {"gemma4 output scale of two values", "gemma4",
         [](TinyModelOptions& o) {
             // The scale tensor is replaced with two values, which the loader refuses as
             // BadNormTensor.
             o.omit_tensors.insert("blk.0.layer_output_scale.weight");
             o.extra_tensors = [](GgufWriter& w) {
                 std::vector<float> v(2, 0.5f);
                 w.tensor_f32("blk.0.layer_output_scale.weight", {2}, v);
             };
         },
         EngineError::BadNormTensor},
    };
    // Each case writes its own file in a fresh directory, so one change never leaks into another
    // case.
    for (const Case& c : cases) {
        TempDir dir;
        TinyModelOptions o = tiny_arch_options(c.arch);
        c.change(o);
        write_tiny_model(o, dir.file("m.gguf"));
        auto s = load(dir.file("m.gguf"));
        if (c.want == EngineError{}) {
            EXPECT_TRUE(s.has_value()) << c.what;
            continue;
        }
        ASSERT_FALSE(s.has_value()) << c.what;
        // Errors are compared by name, so a mismatch prints both names in the failure message.
        EXPECT_EQ(error_name(s.error()), error_name(c.want)) << c.what;
    }
}

// Sizes that would divide by zero or overflow the operators' fixed vectors are refused at load.
TEST(CpuModelLoad, RefusesGeometryTheEngineCannotRun) {
    struct Case {
        const char* what;
        const char* arch;
        std::function<void(TinyModelOptions&)> change;
    } cases[] = {
        {"delta-rule value heads wider than 256", "qwen35",
         [](TinyModelOptions& o) {
             // An inner size of 1024 split over 2 value heads gives 512 per head, above the 256
             // limit.
             o.ssm_inner_size = 2 * 512;
             o.ssm_time_step_rank = 2;
         }},
        {"delta-rule key heads wider than 256", "qwen35", [](TinyModelOptions& o) { o.ssm_state_size = 320; }},
        {"no delta-rule value heads", "qwen35", [](TinyModelOptions& o) { o.ssm_time_step_rank = 0; }},
        {"more shared KV layers than layers", "gemma4", [](TinyModelOptions& o) { o.shared_kv_layers = 9; }},
        {"one KV-owning layer for shared layers", "gemma4", [](TinyModelOptions& o) { o.shared_kv_layers = 4; }},
        {"per-layer width not a whole number of blocks", "gemma4", [](TinyModelOptions& o) { o.per_layer_input_width = 8; }},
        {"KV heads that do not divide the heads", "llama", [](TinyModelOptions& o) { o.n_head_kv = 3; }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        TinyModelOptions o = tiny_arch_options(c.arch);
        c.change(o);
        write_tiny_model(o, dir.file("m.gguf"));
        auto s = load(dir.file("m.gguf"));
        ASSERT_FALSE(s.has_value()) << c.what;
        // The comparison sits inside EXPECT_TRUE, so the actual error name is streamed after it.
        EXPECT_TRUE(s.error() == EngineError::BadModelConfig) << c.what << ": " << error_name(s.error());
    }
}

// Refusals that name a key log one line before the load fails.
TEST(CpuModelLoad, LayoutRefusalsLogTheKey) {
    struct Case {
        std::function<void(GgufWriter&)> add;
        std::string log;
    } cases[] = {
        {[](GgufWriter& w) { w.u32("gemma4.expert_count", 4); },
         "error: gemma4.expert_count 4: mixture-of-experts layers are not supported (BadModelConfig)\n"},
        {[](GgufWriter& w) { w.u32("gemma4.attention.value_length", 16); },
         "error: gemma4.attention.value_length 16 differs from gemma4.attention.key_length 32 (BadModelConfig)\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        TinyModelOptions o = tiny_arch_options("gemma4");
        o.extra_metadata = c.add;
        write_tiny_model(o, dir.file("m.gguf"));
        ::testing::internal::CaptureStderr();
        auto s = load(dir.file("m.gguf"));
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(s.has_value()) << c.log;
        EXPECT_EQ(s.error(), EngineError::BadModelConfig);
        // The refusal writes exactly one line naming the key, its value and the error.
        EXPECT_EQ(err, c.log);
    }
}

// A gemma4 layer's KV heads are its own entry, or its source layer's when it shares KV; a layer
// without attn_v takes V from K; without per-layer inputs the per-layer tensors are not read.
TEST(CpuModelLoad, Gemma4LayerGeometry) {
    TempDir dir;
    TinyModelOptions o = tiny_arch_options("gemma4");  // layers 0-2 own KV; 3 reads 1, 4 reads 2
    // The entries given for the shared layers 3 and 4 (1 and 4) are replaced by their source
    // layers' entries. Layer 3 reads layer 1 and gets 4; layer 4 reads layer 2 and gets 1.
    o.kv_heads_per_layer = {2, 4, 1, 1, 4};
    // Only layer 2 takes its V from K.
    o.value_from_key_layers = {2};
    o.per_layer_input_width = 0;
    write_tiny_model(o, dir.file("m.gguf"));
    auto s = load(dir.file("m.gguf"));
    ASSERT_TRUE(s.has_value()) << error_name(s.error());
    const CpuModel& m = *(*s)->cpu_model;
    const uint64_t kv_heads[] = {2, 4, 1, 4, 1};
    for (uint64_t i = 0; i < 5; ++i) {
        EXPECT_EQ(m.layers[i].n_kv_heads, kv_heads[i]) << i;
        EXPECT_EQ(m.layers[i].kv_width, kv_heads[i] * m.layers[i].head_size) << i;
        EXPECT_EQ(m.layers[i].value_from_key, i == 2) << i;
        // Without per-layer inputs, no layer binds its input gate.
        EXPECT_EQ(m.layers[i].inp_gate.data, nullptr) << i;
    }
    EXPECT_EQ(m.config.n_head_kv, 4u);
    EXPECT_TRUE(m.per_layer_inputs.empty());
    // Regions of the KV-owning layers: 256 positions x (2 x 16), x (4 x 16), x (1 x 32).
    EXPECT_EQ(m.layers[3].kv_offset, m.layers[1].kv_offset);
    // The owning layers' regions are 256 × (2 × 16 + 4 × 16 + 1 × 32) = 256 × 128 = 32768.
    EXPECT_EQ(m.k_cache.size(), 256u * (32 + 64 + 32));

    // attn_v stays required outside gemma4.
    TinyModelOptions g3 = tiny_arch_options("gemma3");
    // Dropping attn_v from a gemma3 layer is still a missing tensor: taking V from K is allowed
    // only for gemma4.
    g3.omit_tensors.insert("blk.1.attn_v.weight");
    write_tiny_model(g3, dir.file("g3.gguf"));
    auto bad = load(dir.file("g3.gguf"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), EngineError::MissingTensor);
}

// Sizes from the header are checked against what the file holds before anything is allocated:
// a layer count beyond the layers present is refused at once; a width the family does not use,
// or that no tensor shows, sizes no buffer.
TEST(CpuModelLoad, HeaderSizesAreCheckedAgainstTheFile) {
    // Builds a change that writes one extra u32 key. The key and value are captured by value
    // because the lambdas run after the helper returns.
    auto set = [](std::string key, uint32_t value) {
        return [key, value](TinyModelOptions& o) { o.extra_metadata = [key, value](GgufWriter& w) { w.u32(key, value); }; };
    };
    struct Case {
        const char* what;
        const char* arch;
        std::function<void(TinyModelOptions&)> change;
        bool loads;
        const char* log;  // the refusal's line, when it has one
    } cases[] = {
        {"four million layers", "llama", set("llama.block_count", 4000000), false,
         "error: llama.block_count 4000000: the file has tensors for 2 of its layers (BadModelConfig)\n"},
        {"one layer more than the file has", "llama", set("llama.block_count", 3), false,
         "error: llama.block_count 3: the file has tensors for 2 of its layers (BadModelConfig)\n"},
        {"gemma4 sliding head size that no tensor shows", "gemma4",
         [](TinyModelOptions& o) {
             // With no sliding layers, the huge sliding sizes belong to no layer. The load fails
             // without a log line, as the empty text expects.
             o.sliding_pattern = {false, false, false, false, false};
             o.extra_metadata = [](GgufWriter& w) {
                 w.u32("gemma4.attention.key_length_swa", 1 << 20).u32("gemma4.rope.dimension_count_swa", 1 << 20);
             };
         },
         false, ""},
        {"delta-rule width on llama", "llama", set("llama.ssm.inner_size", 50000000), true, ""},
        {"per-layer input width on qwen3", "qwen3", set("qwen3.embedding_length_per_layer_input", 50000000), true, ""},
        {"gemma3 feed-forward width above every layer's", "gemma3", set("gemma3.feed_forward_length", 50000000), true, ""},
        {"qwen35 without delta-rule layers", "qwen35", [](TinyModelOptions& o) { o.full_attention_interval = 1; }, true, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        TinyModelOptions o = tiny_arch_options(c.arch);
        c.change(o);
        write_tiny_model(o, dir.file("m.gguf"));
        ::testing::internal::CaptureStderr();
        auto s = load(dir.file("m.gguf"));
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (!c.loads) {
            ASSERT_FALSE(s.has_value()) << c.what;
            EXPECT_EQ(s.error(), EngineError::BadModelConfig) << c.what;
            EXPECT_EQ(err, c.log) << c.what;
            continue;
        }
        ASSERT_TRUE(s.has_value()) << c.what << ": " << error_name(s.error()) << " " << err;
        const CpuModel& m = *(*s)->cpu_model;
        // Every buffer is sized by the tensors: the widest activation is the widest matrix input.
        EXPECT_LE(m.activations.max_width, std::max<uint64_t>({o.n_embd, o.n_ff, o.n_head * m.max_head})) << c.what;
        // The gate buffer follows the configured n_ff, not the 50000000 from the header.
        EXPECT_EQ(m.ffn_gate_rows.size(), o.n_ff * kCpuBatchRows) << c.what;
        EXPECT_TRUE(m.ssm_qkv_rows.empty() && m.ssm_state.empty()) << c.what;
        EXPECT_TRUE(m.per_layer_rows.empty()) << c.what;
        EXPECT_EQ(m.config.per_layer_input_width, 0u) << c.what;
    }

    TempDir dir;
    // An assistant without layers: its head count sizes nothing.
    TinyAssistantOptions none;
    // The assistant has no layers, so its enormous head count must size no buffer.
    none.sliding_pattern = {};
    none.n_head = 50000000;
    TinyModelOptions t = tiny_arch_options("gemma4");
    write_tiny_model(t, dir.file("t.gguf"));
    write_tiny_assistant(t, none, dir.file("t-assistant.gguf"));
    IoContext io;
    SessionOptions so;
    so.model_path = dir.file("t.gguf");
    so.threads = 1;
    so.draft_path = dir.file("t-assistant.gguf");
    auto d = load_session(io, so);
    ASSERT_TRUE(d.has_value()) << error_name(d.error());
    ASSERT_NE((*d)->drafter, nullptr);
    EXPECT_TRUE((*d)->drafter->att_scores.empty());
    // The drafter's activations stay within twice the embedding width plus 32.
    EXPECT_LE((*d)->drafter->acts.max_width, 2 * t.n_embd + 32);
}

TEST(Session, FindsTheAssistantDrafterBesideAGemma4Model) {
    TempDir dir;
    const TinyModelOptions t = tiny_arch_options("gemma4");
    write_tiny_model(t, dir.file("model.gguf"));
    // A file named like a drafter but of another architecture is skipped.
    write_tiny_model(tiny_arch_options("llama"), dir.file("notes-draft.gguf"));
    // Despite the capitalized name, this assistant file is found beside "model.gguf".
    write_tiny_assistant(t, {}, dir.file("Model-Assistant.gguf"));
    IoContext io;
    SessionOptions so;
    so.model_path = dir.file("model.gguf");
    so.threads = 2;
    so.load_drafter = true;
    auto s = load_session(io, so);
    ASSERT_TRUE(s.has_value()) << error_name(s.error());
    ASSERT_NE((*s)->drafter, nullptr);
    const DraftModel& d = *(*s)->drafter;
    EXPECT_EQ(d.layers.size(), 2u);
    // The target has 5 layers. The drafter's sliding layer reads the KV of target layer 3 (T-2)
    // and its global layer reads layer 4 (T-1).
    EXPECT_EQ(d.layers[0].kv_offset, (*s)->cpu_model->layers[3].kv_offset);  // sliding: target layer T-2
    EXPECT_EQ(d.layers[1].kv_offset, (*s)->cpu_model->layers[4].kv_offset);  // global: target layer T-1
    // Loading a drafter turns on capture in the target model.
    EXPECT_TRUE((*s)->cpu_model->capture_enabled);

    // Without the discovery flag nothing is looked for.
    so.load_drafter = false;
    auto plain = load_session(io, so);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ((*plain)->drafter, nullptr);
}

TEST(Session, ExplicitDrafterFailuresFailTheLoad) {
    TempDir dir;
    const TinyModelOptions t = tiny_arch_options("gemma4");
    write_tiny_model(t, dir.file("model.gguf"));
    TinyAssistantOptions missing;
    missing.omit_tensors.insert("blk.1.ffn_up.weight");
    write_tiny_assistant(t, missing, dir.file("broken.gguf"));
    TinyAssistantOptions wide;
    // The overridden output width of 128 no longer matches the target, so the load fails with
    // DrafterTargetMismatch.
    wide.out_width_override = 128;
    write_tiny_assistant(t, wide, dir.file("wide.gguf"));
    write_tiny_model(tiny_arch_options("llama"), dir.file("llama.gguf"));
    struct Case {
        const char* drafter;
        EngineError want;
    } cases[] = {{"broken.gguf", EngineError::MissingTensor},
                 {"wide.gguf", EngineError::DrafterTargetMismatch},
                 {"llama.gguf", EngineError::UnsupportedArchitecture},
                 {"absent.gguf", EngineError::FileNotFound}};
    for (const Case& c : cases) {
        IoContext io;
        SessionOptions so;
        so.model_path = dir.file("model.gguf");
        so.threads = 1;
        so.draft_path = dir.file(c.drafter);
        auto s = load_session(io, so);
        ASSERT_FALSE(s.has_value()) << c.drafter;
        EXPECT_EQ(error_name(s.error()), error_name(c.want)) << c.drafter;
    }
    // On a model of another family an explicit drafter is ignored.
    IoContext io;
    SessionOptions so;
    // A llama model ignores the explicit drafter, even a broken one, and loads without it.
    so.model_path = dir.file("llama.gguf");
    so.threads = 1;
    so.draft_path = dir.file("broken.gguf");
    auto s = load_session(io, so);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->drafter, nullptr);
}

TEST(Session, DraftCaptureIsRefusedForQwen35) {
    TempDir dir;
    write_tiny_model(tiny_arch_options("qwen35"), dir.file("m.gguf"));
    auto s = load(dir.file("m.gguf"));
    ASSERT_TRUE(s.has_value());
    // Capture is refused for qwen35 and the flag stays off, so a failed request changes nothing.
    auto st = enable_draft_capture(*(*s)->cpu_model);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), EngineError::NotSupported);
    EXPECT_FALSE((*s)->cpu_model->capture_enabled);
}

TEST(Session, LinkBoundaries) {
    struct Case {
        uint64_t layers, peers;
        std::vector<uint64_t> given;
        std::vector<uint64_t> want;  // empty: BadSplit with `text`
        const char* text;
    } cases[] = {
        {30, 1, {}, {15}, ""},
        {30, 2, {}, {10, 20}, ""},
        {26, 3, {}, {7, 13, 20}, ""},
        {35, 2, {}, {12, 23}, ""},
        {2, 3, {}, {}, "bad layer split: boundaries must increase and stay inside 1..1"},
        {30, 2, {5}, {}, "--link-layers needs 2 boundary value(s) for 2 peer(s)"},
        {30, 1, {30}, {}, "bad layer split: boundaries must increase and stay inside 1..29"},
        {30, 2, {4, 4}, {}, "bad layer split: boundaries must increase and stay inside 1..29"},
        {30, 2, {3, 9}, {3, 9}, ""},
    };
    for (const Case& c : cases) {
        std::string text;
        // The error text is written through the out parameter, and the test compares it exactly.
        auto b = link_boundaries(c.layers, c.peers, c.given, text);
        if (c.want.empty()) {
            ASSERT_FALSE(b.has_value());
            EXPECT_EQ(b.error(), EngineError::BadSplit);
            EXPECT_EQ(text, c.text);
        } else {
            ASSERT_TRUE(b.has_value());
            EXPECT_EQ(*b, c.want);
        }
    }
}

TEST(Session, ModelDirectory) {
    // A path with no slash gives "." and a root file gives "/". Trailing slashes are dropped
    // before the last part is removed, so "a/b//" gives "a".
    EXPECT_EQ(model_directory("m.gguf"), ".");
    EXPECT_EQ(model_directory("/m.gguf"), "/");
    EXPECT_EQ(model_directory("a/b/m.gguf"), "a/b");
    EXPECT_EQ(model_directory("a/b//"), "a");
}

// The independent writer's tiny models load, and so do its files in the layouts real files use:
// per-layer KV head counts with value-less global layers, gemma4 without per-layer inputs, a
// qwen35 file with an appended prediction block.
TEST(PeerFixtures, EveryModelLoads) {
    const std::string dir = fixtures_dir();
    // The test is skipped rather than failed when the shared fixtures are absent.
    if (!std::filesystem::exists(dir + "/models")) GTEST_SKIP() << "no shared fixtures";
    uint64_t loaded = 0;
    for (const char* sub : {"/models", "/layouts"}) {
        for (const auto& e : std::filesystem::directory_iterator(dir + sub)) {
            if (e.path().extension() != ".gguf") continue;
            // A small context of 64 keeps the caches for every fixture small.
            auto s = load(e.path().string(), 64);
            EXPECT_TRUE(s.has_value()) << e.path() << ": " << (s ? "" : error_name(s.error()));
            loaded += s.has_value();
        }
    }
    // Every .gguf file in both directories is counted, so the 26 must match exactly.
    EXPECT_EQ(loaded, 26u);

    // The larger-model layout: layers 1 and 3 are global with one KV head and take V from K.
    auto g = load(dir + "/layouts/tiny-gemma4-31b-like-f32.gguf", 64);
    ASSERT_TRUE(g.has_value());
    const CpuModel& m = *(*g)->cpu_model;
    struct Want { uint64_t kv_heads, head, kv_width; bool v_from_k; } want[] = {
        {2, 64, 128, false}, {1, 128, 128, true}, {2, 64, 128, false}, {1, 128, 128, true}};
    for (uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(m.layers[i].n_kv_heads, want[i].kv_heads) << i;
        EXPECT_EQ(m.layers[i].head_size, want[i].head) << i;
        EXPECT_EQ(m.layers[i].kv_width, want[i].kv_width) << i;
        EXPECT_EQ(m.layers[i].value_from_key, want[i].v_from_k) << i;
    }
    EXPECT_EQ(m.config.n_head_kv, 2u);
    // The cache covers all 4 layers: 4 × 64 × 128 = 32768.
    EXPECT_EQ(m.k_cache.size(), 4u * 64 * 128);

    auto q = load(dir + "/layouts/tiny-qwen35-mtp-f32.gguf", 64);
    ASSERT_TRUE(q.has_value());
    // block_count includes the appended prediction layer, so the 4 counted layers include it.
    EXPECT_EQ((*q)->cpu_model->config.block_count, 4u);
    EXPECT_EQ((*q)->cpu_model->config.nextn_predict_layers, 1u);
    EXPECT_EQ((*q)->cpu_model->layers.size(), 4u);
}

}  // namespace
}  // namespace orvo::test

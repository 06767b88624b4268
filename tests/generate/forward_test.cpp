// The CPU forward pass of every architecture against the double-precision reference, plus the
// properties the generation routine relies on: batches equal row-by-row steps, the qwen35
// recurrent state does not depend on the batch split, thread counts do not change results.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <set>

#include "common/io.h"
#include "generate/forward.h"
#include "model/session.h"
#include "reference_model.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "support/tiny_arch.h"
#include "support/param_names.h"

namespace orvo::test {
namespace {

// Thin wrappers over the shared tiny-model helpers: arch_options gives the default tiny layout of
// an architecture, and wide_options gives the wider one that the K-quant cases below select
// through QuantCase::wide.
TinyModelOptions arch_options(const std::string& arch) { return tiny_arch_options(arch); }
TinyModelOptions wide_options(const std::string& arch) { return tiny_wide_options(arch); }

// Owns the loaded session. model() dereferences session->cpu_model without a check, so callers
// ASSERT that session is non-null before using it.
struct Loaded {
    std::unique_ptr<ModelSession> session;
    CpuModel& model() { return *session->cpu_model; }
};

// On a load error the EXPECT records the error name and a Loaded with a null session comes back,
// so one bad file fails the test without crashing the loader.
Loaded load(const std::string& path, uint64_t threads) {
    IoContext io;
    SessionOptions so;
    so.model_path = path;
    so.threads = threads;
    auto s = load_session(io, so);
    // The ternary reads error() only when s holds no value, so a successful load never touches the
    // error side.
    EXPECT_TRUE(s.has_value()) << path << ": " << (s ? "" : error_name(s.error()));
    Loaded l;
    if (s) l.session = std::move(*s);
    return l;
}

// Deterministic pseudo-random ids in [0, vocab). The same (n, vocab, seed) always yields the same
// prompt, so the reference and the CPU model see identical input. vocab must be nonzero.
std::vector<uint32_t> prompt_ids(uint64_t n, uint64_t vocab, uint64_t seed) {
    std::vector<uint32_t> ids(n);
    // The seed is mixed by a multiply-add first so that neighbouring seeds start from well
    // separated states.
    uint64_t x = seed * 2654435761u + 12345;
    for (auto& id : ids) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // Each id advances a 64-bit linear congruential state and keeps its top 31 bits, reduced
        // modulo vocab.
        id = static_cast<uint32_t>((x >> 33) % vocab);
    }
    return ids;
}

// Feeds ids in chunks of `chunk` and returns the last row's logits.
std::vector<float> run(CpuModel& m, const std::vector<uint32_t>& ids, uint64_t chunk) {
    // Positions advance by chunk. For 70 ids and chunk 32 the calls are (pos 0, 32 rows), (32,
    // 32), (64, 6). Only the call that reaches the end asks for last-row logits, and earlier ones
    // ask only for hidden output.
    for (uint64_t pos = 0; pos < ids.size(); pos += chunk) {
        const uint64_t n = std::min<uint64_t>(chunk, ids.size() - pos);
        EXPECT_TRUE(cpu_forward(m, ids.data() + pos, n, pos, pos + n == ids.size() ? kOutputLastRow : kOutputHidden));
    }
    // Copies n_vocab floats from the model's logits buffer, which the final kOutputLastRow call
    // filled. With an empty ids vector no call is made and the buffer's old contents are returned.
    return std::vector<float>(m.logits.data(), m.logits.data() + m.config.n_vocab);
}

// Returns indices of the k largest values in descending order. stable_sort keeps ties in index
// order so the result is deterministic. k must not exceed v.size(), or resize pads with index 0.
std::vector<uint64_t> top_ids(const std::vector<double>& v, size_t k) {
    std::vector<uint64_t> idx(v.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::stable_sort(idx.begin(), idx.end(), [&](uint64_t a, uint64_t b) { return v[a] > v[b]; });
    idx.resize(k);
    return idx;
}

// Lengths placed around the 32-row chunk used by run: one row, one short chunk, exactly one full
// chunk, a full chunk plus one, and three chunks ending in a partial one.
const uint64_t kLengths[] = {1, 31, 32, 33, 70};

// The last-row logits of every prompt length in kLengths agree with the reference.
void expect_matches_reference(const TinyModelOptions& o, const std::string& what) {
    // Each call writes its own file into a fresh temporary directory, so cases never share a
    // model.
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    write_tiny_model(o, path);
    RefModel ref = load_ref_model(path);
    Loaded l = load(path, 2);
    ASSERT_TRUE(l.session) << what;
    // 70 ids cover the longest entry of kLengths. ref_logits is indexed all[n - 1] for the row
    // after n ids, so one call serves every prefix length.
    const auto ids = prompt_ids(70, l.model().config.n_vocab, 3);
    const auto all = ref_logits(ref, ids);
    for (uint64_t n : kLengths) {
        // The same CpuModel is re-run on every prefix from position 0, which relies on a
        // position-0 pass discarding the previous prompt's history.
        std::vector<uint32_t> prefix(ids.begin(), ids.begin() + static_cast<long>(n));
        const auto got = run(l.model(), prefix, 32);
        const auto& want = all[n - 1];
        // scale is the largest absolute reference logit. Both tolerances grow with it but never
        // drop below the absolute values: scale 12 allows 1.2e-3 on the top 8 and 1.2e-2 over the
        // row, while scale 0.5 allows 1e-4 and 1e-3.
        double scale = 0;
        for (double v : want) scale = std::max(scale, std::fabs(v));
        // The eight most likely ids are held ten times tighter than the rest of the row, since
        // they decide sampling.
        for (uint64_t id : top_ids(want, 8)) {
            EXPECT_NEAR(got[id], want[id], 1e-4 * std::max(scale, 1.0)) << what << " n=" << n << " id=" << id;
        }
        double worst = 0;
        for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
        EXPECT_LT(worst, 1e-3 * std::max(scale, 1.0)) << what << " n=" << n;
    }
}

// Parameterized by an architecture name drawn from kTinyArchs.
class ForwardF32 : public ::testing::TestWithParam<const char*> {};

TEST_P(ForwardF32, MatchesDoublePrecisionReferenceAtEveryPromptLength) {
    expect_matches_reference(arch_options(GetParam()), GetParam());
}

// ParamText turns each architecture name into the instance name shown by gtest.
INSTANTIATE_TEST_SUITE_P(Archs, ForwardF32, ::testing::ValuesIn(kTinyArchs), test::ParamText{});

struct QuantCase {
    const char* name;
    const char* arch;
    // Picks wide_options instead of arch_options for this architecture.
    bool wide;
    // Weight type applied to every tensor. A "mixed" case replaces it below.
    GgufTensorType type;
    double gap;  // reference gaps above this must keep their order
};

class ForwardQuantized : public ::testing::TestWithParam<QuantCase> {};

TEST_P(ForwardQuantized, KeepsTheReferenceTopIdsWhereGapsAreClear) {
    const QuantCase& qc = GetParam();
    TinyModelOptions o = qc.wide ? wide_options(qc.arch) : arch_options(qc.arch);
    o.weight_type = qc.type;
    // A case whose name contains "mixed" ignores qc.type. It uses Q4_K by default and overrides
    // the listed tensors, so one file combines several formats.
    if (std::string(qc.name).find("mixed") != std::string::npos) {
        o.weight_type = GgufTensorType::Q4_K;
        o.tensor_types["ffn_down.weight"] = GgufTensorType::Q6_K;
        o.tensor_types["output.weight"] = GgufTensorType::Q6_K;
        o.tensor_types["attn_v.weight"] = GgufTensorType::Q8_0;
        o.tensor_types["ffn_up.weight"] = GgufTensorType::Q4_0;
        o.tensor_types["token_embd.weight"] = GgufTensorType::F16;
    }
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    write_tiny_model(o, path);
    RefModel ref = load_ref_model(path);
    Loaded l = load(path, 2);
    ASSERT_TRUE(l.session);
    // Seed 5 gives a prompt different from the F32 test's seed 3.
    const auto ids = prompt_ids(70, l.model().config.n_vocab, 5);
    const auto all = ref_logits(ref, ids);
    for (uint64_t n : kLengths) {
        std::vector<uint32_t> prefix(ids.begin(), ids.begin() + static_cast<long>(n));
        const auto got = run(l.model(), prefix, 32);
        const auto& want = all[n - 1];
        // Nine reference ids are taken so that the gap after rank k can be measured for every k up
        // to 8.
        const auto want_top = top_ids(want, 9);
        std::vector<double> got_d(got.begin(), got.end());
        const auto got_top = top_ids(got_d, 8);
        double err = 0;
        // err is the largest logit error over the reference top 9 only. It must stay under the
        // same gap that decides which rankings are checked.
        for (uint64_t id : want_top) err = std::max(err, std::fabs(got[id] - want[id]));
        EXPECT_LT(err, qc.gap) << qc.name << " n=" << n << ": quantization error beyond its budget";
        // For each k whose reference gap between ranks k and k+1 exceeds qc.gap, the top-k ids
        // must match as sets, so order inside the set is ignored. With gap 0.03 and reference
        // values 5.0, 4.99, 4.5: k=1 is skipped (gap 0.01), and k=2 is checked (gap 0.49).
        for (size_t k = 1; k <= 8; ++k) {
            if (want[want_top[k - 1]] - want[want_top[k]] <= qc.gap) continue;
            std::vector<uint64_t> a(want_top.begin(), want_top.begin() + static_cast<long>(k));
            std::vector<uint64_t> b(got_top.begin(), got_top.begin() + static_cast<long>(k));
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            EXPECT_EQ(a, b) << qc.name << " n=" << n << " top-" << k;
        }
    }
}

// Each case pairs an architecture and weight type with its gap budget. Coarser formats and the
// gemma architectures get larger budgets.
INSTANTIATE_TEST_SUITE_P(
    Types, ForwardQuantized,
    ::testing::Values(QuantCase{"llama_q8_0", "llama", false, GgufTensorType::Q8_0, 0.03},
                      QuantCase{"qwen2_q8_0", "qwen2", false, GgufTensorType::Q8_0, 0.06},
                      QuantCase{"qwen35_q8_0", "qwen35", false, GgufTensorType::Q8_0, 0.06},
                      QuantCase{"gemma3_q8_0", "gemma3", false, GgufTensorType::Q8_0, 0.15},
                      QuantCase{"gemma4_q8_0", "gemma4", false, GgufTensorType::Q8_0, 0.15},
                      QuantCase{"aria_q8_0", "aria", false, GgufTensorType::Q8_0, 0.03},
                      QuantCase{"llama_q4_0", "llama", false, GgufTensorType::Q4_0, 0.15},
                      QuantCase{"qwen3_q4_0", "qwen3", false, GgufTensorType::Q4_0, 0.15},
                      QuantCase{"gemma4_q4_0", "gemma4", false, GgufTensorType::Q4_0, 0.45},
                      QuantCase{"llama_q4_k", "llama", true, GgufTensorType::Q4_K, 0.15},
                      QuantCase{"qwen3_q6_k", "qwen3", true, GgufTensorType::Q6_K, 0.05},
                      QuantCase{"llama_mixed", "llama", true, GgufTensorType::Q4_K, 0.15}),
    [](const auto& info) { return std::string(info.param.name); });

class ForwardProperties : public ::testing::TestWithParam<const char*> {};

TEST_P(ForwardProperties, BatchedEqualsRowByRowAndThreadCountsAgree) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    TinyModelOptions o = arch_options(GetParam());
    // Q8_0 weights, so the equalities below cover the quantized kernels, not only F32.
    o.weight_type = GgufTensorType::Q8_0;
    write_tiny_model(o, path);
    // Two sessions of one file that differ only in thread count.
    Loaded one = load(path, 1), three = load(path, 3);
    ASSERT_TRUE(one.session && three.session);
    const auto ids = prompt_ids(45, one.model().config.n_vocab, 9);
    // batched and stepped reuse the three-thread model. The stepped run restarts at position 0,
    // overwriting the batched history.
    const auto batched = run(three.model(), ids, 32);
    const auto stepped = run(three.model(), ids, 1);
    // Batched and row-by-row results may differ by rounding, so they are compared within 1e-4.
    for (size_t i = 0; i < batched.size(); ++i) ASSERT_NEAR(batched[i], stepped[i], 1e-4) << GetParam() << " id " << i;
    const auto single_thread = run(one.model(), ids, 32);
    // Thread counts must give bit-identical logits. Exact vector equality is required here, unlike
    // the batching tolerance above.
    EXPECT_EQ(single_thread, batched) << "results depend on the thread count";
}

INSTANTIATE_TEST_SUITE_P(Archs, ForwardProperties, ::testing::ValuesIn(kTinyArchs), test::ParamText{});

TEST(ForwardQwen35, RecurrentStateIsTheSameFedRowByRowOrBatched) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    write_tiny_model(arch_options("qwen35"), path);
    // Two separate sessions, so each recurrent state is built only by its own feeding pattern.
    Loaded a = load(path, 2), b = load(path, 2);
    ASSERT_TRUE(a.session && b.session);
    const auto ids = prompt_ids(20, a.model().config.n_vocab, 4);
    // One 20-row chunk against twenty single-row calls over the same ids.
    run(a.model(), ids, 20);
    run(b.model(), ids, 1);
    // Equal and nonzero sizes, so the element loop cannot pass vacuously.
    ASSERT_EQ(a.model().ssm_state.size(), b.model().ssm_state.size());
    ASSERT_GT(a.model().ssm_state.size(), 0u);
    // The recurrent state may differ by rounding (1e-5), but the convolution state must match
    // exactly.
    for (uint64_t i = 0; i < a.model().ssm_state.size(); ++i)
        ASSERT_NEAR(a.model().ssm_state[i], b.model().ssm_state[i], 1e-5) << i;
    for (uint64_t i = 0; i < a.model().ssm_conv_state.size(); ++i)
        ASSERT_EQ(a.model().ssm_conv_state[i], b.model().ssm_conv_state[i]) << i;
    // A pass at position 0 starts from an empty history again.
    const auto first = run(a.model(), {ids[0]}, 1);
    // A freshly loaded session serves as the baseline for a pass that starts with no history.
    Loaded fresh = load(path, 2);
    EXPECT_EQ(first, run(fresh.model(), {ids[0]}, 1));
}

TEST(ForwardFrame, ContextFullLeavesTheCacheUntouchedAndModesBehave) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    TinyModelOptions o = arch_options("llama");
    // A context of 40 lets a 32-row chunk plus 8 more rows fill it exactly.
    o.context_length = 40;
    write_tiny_model(o, path);
    Loaded l = load(path, 2);
    ASSERT_TRUE(l.session);
    CpuModel& m = l.model();
    ASSERT_EQ(m.n_ctx, 40u);
    const auto ids = prompt_ids(40, m.config.n_vocab, 1);
    // Fills positions 0 to 31.
    EXPECT_TRUE(cpu_forward(m, ids.data(), 32, 0, kOutputHidden));
    // Snapshot of the K cache before the rejected call.
    std::vector<float> k_before(m.k_cache.data(), m.k_cache.data() + m.k_cache.size());
    // 32 + 9 = 41 exceeds n_ctx 40, so the call must return ContextFull.
    auto full = cpu_forward(m, ids.data(), 9, 32, kOutputLastRow);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), EngineError::ContextFull);
    // A rejected call must not have written any K cache entry.
    EXPECT_TRUE(std::equal(k_before.begin(), k_before.end(), m.k_cache.data()));
    // An empty batch and a 33-row batch are both BadBatch even at position 0. The 33-row batch
    // fits the context, and a 32-row batch was accepted above.
    for (uint64_t bad : {0u, 33u}) {
        auto r = cpu_forward(m, ids.data(), bad, 0, kOutputLastRow);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), EngineError::BadBatch);
    }
    // Mode 0 leaves the logits row alone; position + n == n_ctx is allowed.
    std::fill(m.logits.data(), m.logits.data() + m.logits.size(), 7.0f);
    // 32 + 8 == 40, which is exactly the context length.
    EXPECT_TRUE(cpu_forward(m, ids.data() + 32, 8, 32, kOutputHidden));
    EXPECT_EQ(m.logits[0], 7.0f);
}

TEST(ForwardFrame, AllRowLogitsAreComputedLazilyFromTheCapturedRows) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    write_tiny_model(arch_options("qwen3"), path);
    Loaded a = load(path, 2), b = load(path, 2);
    ASSERT_TRUE(a.session && b.session);
    // Draft capture is enabled only on model a. Model b computes the expected rows by ordinary
    // passes.
    ASSERT_TRUE(enable_draft_capture(a.model()));
    ASSERT_TRUE(enable_draft_capture(a.model()));  // a second call changes nothing
    const auto ids = prompt_ids(6, a.model().config.n_vocab, 2);
    ASSERT_TRUE(cpu_forward(a.model(), ids.data(), 6, 0, kOutputAllRows));
    // No row's logits have been computed yet after the all-rows pass.
    EXPECT_EQ(a.model().computed_rows, 0u);
    for (uint64_t row = 0; row < 6; ++row) {
        std::vector<uint32_t> prefix(ids.begin(), ids.begin() + static_cast<long>(row) + 1);
        // Each expected row is the last-row logits of the prefix ending at that row, computed from
        // position 0 on b.
        const auto want = run(b.model(), prefix, 32);
        auto got = compute_logits_row(a.model(), row);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5) << "row " << row;
    }
    // 0x3F has one bit set for each of the six rows 0 to 5, matching every row having been
    // requested once.
    EXPECT_EQ(a.model().computed_rows, 0x3Fu);
}

// Layouts of real files: per-layer KV head counts (a sharing layer takes its source's), layers
// that take V from K, gemma4 without per-layer inputs, the gemma3 sliding period, qwen35
// prediction blocks appended after the layers.
TinyModelOptions gemma4_layout(std::vector<int32_t> kv_heads, std::set<uint64_t> value_less, uint64_t per_layer) {
    TinyModelOptions o = arch_options("gemma4");
    o.kv_heads_per_layer = std::move(kv_heads);
    o.value_from_key_layers = std::move(value_less);
    // A width of 0 gives a gemma4 file without per-layer inputs, as the third layout case uses.
    o.per_layer_input_width = per_layer;
    return o;
}

TinyModelOptions gemma3_period(int64_t period) {
    TinyModelOptions o = arch_options("gemma3");
    o.gemma3_period = period;
    return o;
}

TinyModelOptions qwen35_nextn(uint64_t blocks) {
    TinyModelOptions o = arch_options("qwen35");
    o.nextn_predict_layers = blocks;
    return o;
}

TEST(ForwardLayouts, MatchTheReference) {
    struct Case {
        const char* what;
        TinyModelOptions o;
    } cases[] = {
        // Layers 0-2 own their KV (sliding, sliding, global); shared layer 3 reads layer 1's four
        // heads, shared layer 4 layer 2's single head, whatever their own entries say.
        {"gemma4 per-layer KV heads", gemma4_layout({2, 4, 1, 2, 2}, {}, 32)},
        {"gemma4 value-less layers", gemma4_layout({2, 4, 1, 2, 2}, {1, 2}, 32)},
        {"gemma4 without per-layer inputs", gemma4_layout({2, 2, 1, 2, 1}, {2}, 0)},
        {"gemma3 period 2", gemma3_period(2)},
        {"gemma3 period 0", gemma3_period(0)},
        {"gemma3 period 1", gemma3_period(1)},
        {"qwen35 with a prediction block", qwen35_nextn(1)},
    };
    // Every layout goes through the same prefix-length checks as the plain architectures.
    for (const Case& c : cases) expect_matches_reference(c.o, c.what);
}

// Files that differ only in how they say the same thing compute the same logits, bit for bit;
// the sliding period changes which layers slide.
TEST(ForwardLayouts, EquivalentFilesGiveIdenticalLogits) {
    // A per-layer array with equal counts for every layer, compared below against the single-count
    // form.
    TinyModelOptions uniform_array = arch_options("gemma4");
    uniform_array.kv_heads_per_layer = {2, 2, 2, 2, 2};
    TinyModelOptions llama_array = arch_options("llama");
    llama_array.kv_heads_per_layer = {2, 2};
    TinyModelOptions v_copy = gemma4_layout({2, 4, 1, 2, 2}, {1, 2}, 32);
    // The file stores attn_v equal to attn_k instead of marking those layers as taking V from K.
    v_copy.value_copies_key = true;
    struct Case {
        const char* what;
        TinyModelOptions a, b;
        bool same;
    } cases[] = {
        {"gemma4 uniform KV head array vs one count", uniform_array, arch_options("gemma4"), true},
        {"llama uniform KV head array vs one count", llama_array, arch_options("llama"), true},
        {"V taken from K vs attn_v holding attn_k", gemma4_layout({2, 4, 1, 2, 2}, {1, 2}, 32), v_copy, true},
        {"qwen35 with vs without its prediction block", qwen35_nextn(1), qwen35_nextn(0), true},
        {"gemma3 period 6 vs no period", gemma3_period(6), arch_options("gemma3"), true},
        {"gemma3 period 2 vs 6", gemma3_period(2), gemma3_period(6), false},
        {"gemma3 period 0 vs 6", gemma3_period(0), gemma3_period(6), false},
    };
    // Each case gets its own directory, and both files are loaded with two threads.
    for (const Case& c : cases) {
        TempDir dir;
        write_tiny_model(c.a, dir.file("a.gguf"));
        write_tiny_model(c.b, dir.file("b.gguf"));
        Loaded a = load(dir.file("a.gguf"), 2), b = load(dir.file("b.gguf"), 2);
        ASSERT_TRUE(a.session && b.session) << c.what;
        const auto ids = prompt_ids(40, a.model().config.n_vocab, 8);
        const auto la = run(a.model(), ids, 32), lb = run(b.model(), ids, 32);
        // "Same" requires bit-identical logits after 40 ids. "Different" requires only some logit
        // to differ.
        if (c.same) EXPECT_EQ(la, lb) << c.what;
        else EXPECT_NE(la, lb) << c.what;
    }
}

// The independent writer's F32 models against the reference (the gemma3 one slides with period 2,
// the gemma4 ones have per-layer KV heads and value-less global layers).
TEST(ForwardPeerFixtures, F32ModelsMatchTheReference) {
    // Fixtures come from a separate writer. Without the models directory the test is skipped
    // instead of failing.
    const std::string dir = fixtures_dir() + "/models";
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no shared fixtures";
    for (const std::string name : {"models/tiny-llama-f32", "models/tiny-qwen2-f32", "models/tiny-qwen3-f32",
                                   "models/tiny-qwen35-f32", "models/tiny-gemma3-f32", "models/tiny-gemma4-f32",
                                   "layouts/tiny-gemma4-31b-like-f32", "layouts/tiny-gemma4-noperlayer-f32",
                                   "layouts/tiny-qwen35-mtp-f32"}) {
        // Names hold their own subdirectory, either models or layouts, under fixtures_dir.
        const std::string path = fixtures_dir() + "/" + name + ".gguf";
        RefModel ref = load_ref_model(path);
        Loaded l = load(path, 2);
        ASSERT_TRUE(l.session) << path;
        const auto ids = prompt_ids(40, l.model().config.n_vocab, 6);
        // Only the reference row after all 40 ids is compared.
        const auto want = ref_logits(ref, ids).back();
        const auto got = run(l.model(), ids, 32);
        double scale = 0;
        for (double v : want) scale = std::max(scale, std::fabs(v));
        // Only the reference top 8 are checked here. No whole-row bound is applied, unlike
        // expect_matches_reference.
        for (uint64_t id : top_ids(want, 8)) EXPECT_NEAR(got[id], want[id], 1e-4 * std::max(scale, 1.0)) << name;
    }
}

}  // namespace
}  // namespace orvo::test

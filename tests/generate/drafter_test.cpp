// The assistant drafter's pass over a tiny gemma4 target's cache.
#include "generate/drafter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "generate/forward.h"
#include "model/draft_model.h"
#include "model/session.h"
#include "support/temp_dir.h"
#include "support/tiny_arch.h"
#include "support/tiny_assistant.h"
#include "support/tiny_model.h"

namespace orvo {
namespace {

using namespace test;

std::unique_ptr<ModelSession> load_pair(const TempDir& dir, uint64_t threads) {
    IoContext io;
    SessionOptions so;
    so.model_path = dir.file("g4.gguf");
    so.load_drafter = true;
    so.threads = threads;
    auto s = load_session(io, so);
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
}

// Drafts `count` ids after feeding `prompt` to the target (last prompt id = the last token).
std::vector<uint32_t> draft_after(ModelSession& s, const std::vector<uint32_t>& prompt, uint64_t count) {
    CpuModel& m = *s.cpu_model;
    const uint64_t n = prompt.size() - 1;  // the cache holds all but the last token
    EXPECT_TRUE(cpu_forward(m, prompt.data(), n, 0, 1));
    std::vector<uint32_t> out(count, 0xDEADu);
    const float* hidden = m.capture_hidden.data() + (n - 1) * m.config.n_embd;
    EXPECT_EQ(draft_with_assistant(*s.drafter, prompt.back(), hidden, n, count, out.data()), count);
    return out;
}

// Targets of every gemma4 layout: the drafter reads the caches of the target's last two KV-owning
// layers with those layers' own geometry (one KV head on the global layer, V taken from K, no
// per-layer inputs).
TEST(DraftWithAssistant, DraftsIdsOfTheVocabularyIndependentOfThreads) {
    const TinyModelOptions per_layer_kv = tiny_gemma4_per_layer_kv_options();
    const TinyModelOptions no_per_layer = tiny_gemma4_no_per_layer_options();
    for (const TinyModelOptions& target : {tiny_arch_options("gemma4"), per_layer_kv, no_per_layer}) {
        TempDir dir;
        write_tiny_model(target, dir.file("g4.gguf"));
        write_tiny_assistant(target, {}, dir.file("g4-assistant.gguf"));
        auto one = load_pair(dir, 1);
        auto four = load_pair(dir, 4);
        ASSERT_TRUE(one && four && one->drafter && four->drafter);
        const CpuModel& m = *one->cpu_model;
        const DraftModel& d = *one->drafter;
        EXPECT_EQ(d.layers[0].kv_width, m.layers[1].kv_width);  // sliding: KV-owning layer 1
        EXPECT_EQ(d.layers[1].kv_width, m.layers[2].kv_width);  // global: KV-owning layer 2
        EXPECT_EQ(d.layers[1].kv_width, m.layers[2].head_size * m.layers[2].n_kv_heads);

        // Position 0: nothing to attend to, nothing written.
        uint32_t untouched[2] = {7, 7};
        const std::vector<float> zeros(m.config.n_embd, 0.0f);
        EXPECT_EQ(draft_with_assistant(*one->drafter, 5, zeros.data(), 0, 2, untouched), 0u);
        EXPECT_EQ(untouched[0], 7u);

        // Longer than the sliding window (8) so that sliding layers attend to a suffix only.
        std::vector<uint32_t> prompt;
        for (uint32_t i = 0; i < 20; ++i) prompt.push_back(260 + (i * 5) % 40);
        const auto a = draft_after(*one, prompt, 3);
        const auto b = draft_after(*four, prompt, 3);
        EXPECT_EQ(a, b) << "the thread count changes nothing";
        for (uint32_t id : a) EXPECT_LT(id, m.config.n_vocab);
        // A shorter call gives the first ids of a longer one (each step feeds the previous id).
        const auto first = draft_after(*one, prompt, 1);
        EXPECT_EQ(first[0], a[0]);
    }
}

}  // namespace
}  // namespace orvo

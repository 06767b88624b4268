// A model split across in-process link workers against the same model run locally: prefill
// chunks (with replies left in flight), decode steps, verification rows and image rows give
// the same logits bit for bit (within a tolerance when rows travel in half precision), for one
// and two workers and Gemma 4 splits on each side of its shared K/V layers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "generate/forward.h"
#include "in_process_worker.h"
#include "link/coordinator.h"
#include "model/session.h"
#include "support/random.h"
#include "support/tiny_arch.h"

namespace orvo::test {
namespace {

struct SplitCase {
    const char* name;
    const char* arch;
    uint64_t layers;                   // 0: the architecture's tiny default
    std::vector<uint64_t> boundaries;  // empty: the even split
    size_t workers;
    bool fp16;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<ModelSession> load(IoContext& io, const std::string& path, const std::vector<std::string>& peers,
                                   const std::vector<uint64_t>& boundaries, bool fp16) {
    SessionOptions o;
    o.model_path = path;
    o.ctx = 256;
    o.threads = 2;
    o.raw = true;
    if (!peers.empty()) {
        o.link_enabled = true;
        o.link_peers = peers;
        o.link_boundaries = boundaries;
        o.link_key = *parse_pairing_key(kTestCode);
        o.link_fp16 = fp16;
        install_link_plugins(o.plugins);
    }
    auto s = load_session(io, o);
    EXPECT_TRUE(s.has_value()) << (s ? "" : error_name(s.error()));
    return s ? std::move(*s) : nullptr;
}

// Compares two logits rows: identical bits, or within `tol` of the largest magnitude.
void expect_same(std::span<const float> a, std::span<const float> b, bool exact, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    if (exact) {
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << what;
        return;
    }
    float scale = 0, worst = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        scale = std::max(scale, std::fabs(a[i]));
        worst = std::max(worst, std::fabs(a[i] - b[i]));
    }
    EXPECT_LE(worst, 0.02f * scale) << what << " (largest " << scale << ")";
}

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, SameLogitsAsALocalRun) {
    const SplitCase& c = GetParam();
    TempDir dir;
    TinyModelOptions opts = tiny_arch_options(c.arch);
    if (c.layers != 0) opts.n_layers = c.layers;
    opts.context_length = 512;
    write_tiny_model(opts, dir.file("m.gguf"));
    IoContext io;
    std::vector<std::unique_ptr<InProcessWorker>> workers;
    std::vector<std::string> peers;
    for (size_t i = 0; i < c.workers; ++i) {
        workers.push_back(std::make_unique<InProcessWorker>(dir.file("m.gguf"), LinkWorkerLimits{}, 2));
        peers.push_back(workers.back()->address());
    }
    auto local = load(io, dir.file("m.gguf"), {}, {}, false);
    auto linked = load(io, dir.file("m.gguf"), peers, c.boundaries, c.fp16);
    ASSERT_TRUE(local && linked);
    ASSERT_TRUE(enable_draft_capture(*local->cpu_model).has_value());
    CpuModel& a = *local->cpu_model;
    CpuModel& b = *linked->cpu_model;
    const uint64_t V = a.config.n_vocab, d = a.config.n_embd;
    auto& last = static_cast<CoordinatorPeer&>(*linked->peer_list->peers.back());

    Rng rng(11);
    std::vector<uint32_t> ids(5 * 32 + 3 + 4 + 4);
    for (auto& id : ids) id = static_cast<uint32_t>(rng.below(V));
    uint64_t pos = 0;
    // Prefill: five chunks whose rows are not wanted, then the chunk that ends the prompt.
    for (int chunk = 0; chunk < 5; ++chunk, pos += 32) {
        ASSERT_TRUE(cpu_forward(a, ids.data() + pos, 32, pos, kOutputHidden).has_value());
        ASSERT_TRUE(cpu_forward(b, ids.data() + pos, 32, pos, kOutputHidden).has_value());
        EXPECT_EQ(last.in_flight(), std::min<uint64_t>(chunk + 1, 3));
    }
    ASSERT_TRUE(cpu_forward(a, ids.data() + pos, 3, pos, kOutputLastRow).has_value());
    ASSERT_TRUE(cpu_forward(b, ids.data() + pos, 3, pos, kOutputLastRow).has_value());
    EXPECT_EQ(last.in_flight(), 0u);
    expect_same({a.logits.data(), V}, {b.logits.data(), V}, !c.fp16, "prompt");
    pos += 3;
    // Decode steps.
    for (int step = 0; step < 4; ++step, ++pos) {
        ASSERT_TRUE(cpu_forward(a, ids.data() + pos, 1, pos, kOutputLastRow).has_value());
        ASSERT_TRUE(cpu_forward(b, ids.data() + pos, 1, pos, kOutputLastRow).has_value());
        expect_same({a.logits.data(), V}, {b.logits.data(), V}, !c.fp16, "step " + std::to_string(step));
    }
    // A verification batch: every row's logits.
    ASSERT_TRUE(cpu_forward(a, ids.data() + pos, 4, pos, kOutputAllRows).has_value());
    ASSERT_TRUE(cpu_forward(b, ids.data() + pos, 4, pos, kOutputAllRows).has_value());
    for (uint64_t r = 0; r < 4; ++r) {
        auto ra = compute_logits_row(a, r);
        std::vector<float> kept(ra.begin(), ra.end());
        expect_same(kept, compute_logits_row(b, r), !c.fp16, "verify row " + std::to_string(r));
    }
    pos += 4;
    // Image rows (gemma3): the rows enter through the embedding-rows input on both sides.
    if (std::string(c.arch) == "gemma3") {
        const std::vector<float> rows = random_floats(5, 6 * d, 0.5f);
        const uint32_t zeros[6] = {};
        a.image_rows = rows;
        b.image_rows = rows;
        ASSERT_TRUE(cpu_forward(a, zeros, 6, pos, kOutputLastRow).has_value());
        ASSERT_TRUE(cpu_forward(b, zeros, 6, pos, kOutputLastRow).has_value());
        expect_same({a.logits.data(), V}, {b.logits.data(), V}, !c.fp16, "image rows");
    }
    linked.reset();  // end messages before the workers go
}

INSTANTIATE_TEST_SUITE_P(
    Link, Split,
    ::testing::Values(SplitCase{"llama_even", "llama", 0, {}, 1, false},
                      SplitCase{"llama_two_workers", "qwen3", 4, {1, 3}, 2, false},
                      SplitCase{"qwen2_three_workers", "qwen2", 4, {}, 3, false},
                      SplitCase{"gemma3", "gemma3", 0, {4}, 1, false},
                      // gemma4: 5 layers, layers 0-2 keep K/V, 3 and 4 read layers 1 and 2.
                      SplitCase{"gemma4_worker_shares_both", "gemma4", 0, {4}, 1, false},
                      SplitCase{"gemma4_worker_shares_one", "gemma4", 0, {2}, 1, false},
                      SplitCase{"gemma4_worker_owns_both", "gemma4", 0, {1}, 1, false},
                      SplitCase{"llama_fp16", "llama", 0, {}, 1, true},
                      SplitCase{"gemma4_fp16", "gemma4", 0, {4}, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A coordinator that comes back with the same range and context finds the worker's layers
// (and their K/V cache) as it left them; another range loads anew.
TEST(SplitSessions, SameRangeKeepsTheLoadedLayers) {
    TempDir dir;
    write_tiny_model(tiny_arch_options("llama"), dir.file("m.gguf"));
    IoContext io;
    InProcessWorker w(dir.file("m.gguf"));
    auto first = load(io, dir.file("m.gguf"), {w.address()}, {}, false);
    ASSERT_TRUE(first);
    first.reset();
    ASSERT_TRUE(w.wait_sessions_ended());
    const CpuModel* loaded = w.worker().model.get();
    ASSERT_NE(loaded, nullptr);
    auto again = load(io, dir.file("m.gguf"), {w.address()}, {}, false);
    ASSERT_TRUE(again);
    again.reset();
    ASSERT_TRUE(w.wait_sessions_ended());
    EXPECT_EQ(w.worker().model.get(), loaded);
    EXPECT_EQ(w.out(), "link: coordinator connected, serving layers 1..2 of 2\n"
                       "link: coordinator connected, serving layers 1..2 of 2\n");
}

}  // namespace
}  // namespace orvo::test

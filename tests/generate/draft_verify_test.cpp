// Speculative decoding against a scripted engine whose logits depend only on the ids cached
// before each row, so a verify row and a one-token forward agree exactly: the drafted path
// must emit the plain loop's tokens, keep its cache honest and never overfill a verify batch.
#include "generate/draft_verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "generate/generate.h"
#include "generate/history.h"

namespace orvo {
namespace {

constexpr uint64_t kVocab = 16;

// A little "language model" with a strong habit of repeating itself: the favourite next id
// follows from the last two ids, and every id gets a small seeded offset so that sampling at a
// temperature has something to choose from. `tie_rows` makes the two best ids nearly equal.
class DraftingEngine final : public ForwardEngine {
public:
    bool gpu = false;
    bool verify = true;
    bool near_ties = false;
    bool contrary = false;
    uint64_t ctx = 512;
    std::vector<std::optional<uint32_t>> cache = std::vector<std::optional<uint32_t>>(ctx);
    std::vector<float> last = std::vector<float>(kVocab);
    std::vector<std::vector<float>> rows = std::vector<std::vector<float>>(8, std::vector<float>(kVocab));
    uint64_t verify_calls = 0;
    uint64_t single_calls = 0;
    uint64_t largest_batch = 0;
    std::string calls;  // decode forwards in order: '1' one token, 'V' a verify batch

    bool on_gpu() const override { return gpu; }
    uint64_t context_length() const override { return ctx; }
    uint64_t vocab_size() const override { return kVocab; }
    uint64_t embedding_width() const override { return 4; }
    bool has_recurrent_layers() const override { return false; }
    bool accepts_image_rows() const override { return false; }
    uint64_t prefill_chunk() const override { return 32; }

    Status forward(std::span<const uint32_t> ids, uint64_t position, OutputMode mode) override {
        if (position + ids.size() > ctx) return fail(EngineError::ContextFull);
        if (ids.size() == 1) ++single_calls, calls.push_back('1');
        write(ids, position);
        if (mode == OutputMode::last) fill(last, position + ids.size());
        return {};
    }
    Status forward_rows(std::span<const float>, uint64_t, uint64_t, OutputMode) override {
        return fail(EngineError::ImagesNotSupported);
    }
    std::span<float> last_logits() override { return last; }
    Status forward_verify(std::span<const uint32_t> ids, uint64_t position) override {
        largest_batch = std::max<uint64_t>(largest_batch, ids.size());
        if (ids.empty() || ids.size() > 8) return fail(EngineError::NotSupported);
        if (position + ids.size() > ctx) return fail(EngineError::ContextFull);
        ++verify_calls;
        calls.push_back('V');
        write(ids, position);
        for (size_t i = 0; i < ids.size(); ++i) fill(rows[i], position + i + 1);
        return {};
    }
    std::span<float> logits_row(uint64_t row) override { return rows.at(row); }
    bool can_verify() const override { return verify; }

private:
    void write(std::span<const uint32_t> ids, uint64_t position) {
        for (size_t i = 0; i < ids.size(); ++i) {
            EXPECT_LT(ids[i], kVocab) << "only ids the model can embed are forwarded";
            cache[position + i] = ids[i];
        }
    }
    // The id a context lookup would propose after `end` filled positions (the latest earlier
    // occurrence of the last three, else two ids), or none.
    std::optional<uint32_t> lookup_guess(uint64_t end) const {
        auto at = [&](uint64_t i) { return cache[i].value_or(0); };
        if (end < 3) return std::nullopt;
        const uint64_t N = end - 1;
        for (uint64_t len : {3, 2}) {
            if (N + 1 < len + 1) continue;
            for (uint64_t e = N; e >= len + 1; --e) {
                bool same = true;
                for (uint64_t j = 1; j <= len; ++j) same = same && at(e - j) == at(N + 1 - j);
                if (same && e - len >= 1) return at(e);
            }
        }
        return std::nullopt;
    }
    // Logits after `end` filled positions.
    void fill(std::vector<float>& out, uint64_t end) const {
        const uint32_t a = end >= 1 ? cache[end - 1].value_or(0) : 0;
        const uint32_t b = end >= 2 ? cache[end - 2].value_or(0) : 0;
        uint32_t fav = (a * 3 + b + (end % 23 == 0 ? 5 : 0)) % 11;
        if (contrary) {
            // Never what the context lookup proposes: every drafted round is fruitless.
            const auto g = lookup_guess(end);
            fav = g ? (*g + 1 + (end % 5)) % kVocab : static_cast<uint32_t>(end % kVocab);
            if (g && fav == *g) fav = (fav + 1) % kVocab;
        }
        for (uint32_t v = 0; v < kVocab; ++v) {
            const uint32_t h = (v * 2654435761u) ^ static_cast<uint32_t>(end * 40503u);
            out[v] = static_cast<float>(h % 1000) / 1000.0f;
        }
        out[fav] = 4.0f;
        if (near_ties) out[(fav + 1) % kVocab] = 4.0f - ((end % 3 == 0) ? 0.0005f : 0.5f);
    }
};

class IdSink final : public TokenSink {
public:
    std::vector<uint32_t> ids;
    Status token(uint32_t id, std::string&) override {
        ids.push_back(id);
        return {};
    }
    Status finish(std::string_view) override { return {}; }
};

struct RunSetup {
    float temperature = 0.0f;
    uint64_t seed = 1;
    uint64_t draft_max = 4;
    bool adaptive = true;
    bool lookup = true;
    bool gpu = false;
    bool near_ties = false;
    uint64_t limit = 60;
    std::vector<uint32_t> stops;
};

struct Outcome {
    std::vector<uint32_t> ids;
    bool finish_length = true;
    uint64_t generated = 0;
};

struct Runner {
    Generator gen;
    DraftingEngine* eng = nullptr;
    explicit Runner(const RunSetup& s) {
        auto e = std::make_unique<DraftingEngine>();
        eng = e.get();
        eng->gpu = s.gpu;
        eng->near_ties = s.near_ties;
        gen.engine = std::move(e);
        gen.lookup_on = s.lookup;
        gen.draft_max = s.draft_max;
        gen.adaptive = s.adaptive;
    }
    Outcome run(const RunSetup& s, const std::vector<uint32_t>& prompt) {
        Sampler sampler;
        SamplerConfig c;
        c.temperature = s.temperature;
        c.seed = s.seed;
        c.repeat_penalty = 1.3f;  // the recent ids of every row matter
        c.repeat_last_n = 6;
        init_sampler(sampler, c);
        IdSink sink;
        auto r = generate(gen, prompt, s.limit, sampler, s.stops, sink);
        EXPECT_TRUE(r.has_value()) << (r ? "" : std::string(error_name(r.error())));
        for (size_t i = 0; i < gen.cached_ids.size(); ++i) {
            EXPECT_TRUE(eng->cache[i].has_value() && *eng->cache[i] == gen.cached_ids[i])
                << "cached id " << i << " is not what the cache holds";
        }
        Outcome o;
        o.ids = sink.ids;
        if (r) {
            o.finish_length = r->finish_length;
            o.generated = r->generated_tokens;
        }
        return o;
    }
};

const std::vector<uint32_t> kPrompt = {1, 2, 3, 4, 5, 6, 7, 1, 2, 3};

TEST(DecodeWithDrafts, SameTokensAsThePlainLoop) {
    std::vector<RunSetup> setups;
    for (float temp : {0.0f, 0.8f})
        for (uint64_t dm : {1, 4, 7, 12})
            for (bool adaptive : {true, false})
                for (uint64_t limit : {0, 1, 2, 5, 60}) {
                    RunSetup s;
                    s.temperature = temp;
                    s.seed = 3 + dm;
                    s.draft_max = dm;
                    s.adaptive = adaptive;
                    s.limit = limit;
                    setups.push_back(s);
                }
    RunSetup stop;
    stop.stops = {9};
    setups.push_back(stop);
    stop.temperature = 0.7f;
    setups.push_back(stop);

    uint64_t accepted = 0;
    for (const RunSetup& s : setups) {
        RunSetup plain_setup = s;
        plain_setup.lookup = false;
        Runner plain(plain_setup), spec(s);
        const Outcome p = plain.run(plain_setup, kPrompt);
        const Outcome d = spec.run(s, kPrompt);
        const std::string what = "temp " + std::to_string(s.temperature) + " draft_max " +
                                 std::to_string(s.draft_max) + " adaptive " + std::to_string(s.adaptive) +
                                 " limit " + std::to_string(s.limit) + " stops " + std::to_string(s.stops.size());
        EXPECT_EQ(d.ids, p.ids) << what;
        EXPECT_EQ(d.finish_length, p.finish_length) << what;
        EXPECT_EQ(d.generated, p.generated) << what;
        EXPECT_LE(spec.eng->largest_batch, 8u) << what;
        EXPECT_LE(spec.gen.accepted, spec.gen.drafted) << what;
        accepted += spec.gen.accepted;
        // The plain loop leaves the last token out of the cache; so does a drafted run.
        if (!p.ids.empty() && p.finish_length) {
            ASSERT_FALSE(spec.gen.cached_ids.empty());
            EXPECT_EQ(spec.gen.cached_ids.size(), plain.gen.cached_ids.size()) << what;
        }
    }
    EXPECT_GT(accepted, 100u) << "the scripted model repeats itself: drafts must be accepted";
}

TEST(DecodeWithDrafts, StopIdAmongAcceptedDraftsEndsTheCall) {
    // Find an id the greedy run emits after several accepted drafts, then make it a stop id.
    RunSetup s;
    Runner probe(s);
    const Outcome all = probe.run(s, kPrompt);
    // The first id that shows up only after several drafted rounds.
    size_t at = 12;
    while (at < all.ids.size() && std::find(all.ids.begin(), all.ids.begin() + at, all.ids[at]) != all.ids.begin() + at) ++at;
    std::string seq;
    for (uint32_t id : all.ids) seq += std::to_string(id) + " ";
    ASSERT_LT(at, all.ids.size()) << seq;
    s.stops = {all.ids[at]};
    Runner spec(s);
    RunSetup ps = s;
    ps.lookup = false;
    Runner plain(ps);
    const Outcome d = spec.run(s, kPrompt);
    const Outcome p = plain.run(ps, kPrompt);
    EXPECT_EQ(d.ids, p.ids);
    ASSERT_EQ(d.ids.size(), at);
    EXPECT_FALSE(d.finish_length);
    EXPECT_EQ(spec.gen.cached_ids.size(), kPrompt.size() + d.ids.size())
        << "the cache ends with the id before the stop id";
    EXPECT_EQ(spec.gen.cached_ids.back(), d.ids.back());
}

TEST(DecodeWithDrafts, HistoryDraftsNeverOverfillAVerifyBatch) {
    // A long repetitive history and a history ask of 15: drafts are held to 7 ids.
    RunSetup s;
    s.limit = 120;
    Runner first(s);
    const Outcome reference = first.run(s, kPrompt);
    OutputHistory h;
    h.vocab_size = kVocab;
    first.gen.history = &h;
    first.gen.history_draft_max = 15;
    first.gen.cached_ids.clear();
    (void)first.run(s, kPrompt);
    ASSERT_GT(h.ids.size(), 100u);
    Runner second(s);
    second.gen.history = &h;
    second.gen.history_draft_max = 15;
    const Outcome o = second.run(s, kPrompt);
    EXPECT_EQ(o.ids, reference.ids);
    EXPECT_GT(second.gen.history_rounds, 0u);
    EXPECT_GT(second.gen.history_accepted, 0u);
    EXPECT_LE(second.eng->largest_batch, 8u);
    uint64_t by_order = 0;
    for (uint64_t v : second.gen.order_drafted) by_order += v;
    EXPECT_EQ(by_order, second.gen.history_drafted);
}

TEST(DecodeWithDrafts, GpuNearTiesAreDecidedByAOneTokenForward) {
    RunSetup s;
    s.gpu = true;
    s.near_ties = true;
    RunSetup ps = s;
    ps.lookup = false;
    Runner spec(s), plain(ps);
    const Outcome d = spec.run(s, kPrompt);
    const Outcome p = plain.run(ps, kPrompt);
    EXPECT_EQ(d.ids, p.ids);
    EXPECT_GT(spec.gen.tie_rechecks, 0u);
    // Sampling at a temperature never rechecks (the gap is infinite).
    RunSetup t = s;
    t.temperature = 0.9f;
    Runner warm(t);
    (void)warm.run(t, kPrompt);
    EXPECT_EQ(warm.gen.tie_rechecks, 0u);
}

TEST(DecodeWithDrafts, FruitlessLookupRestsForEightPlainSteps) {
    RunSetup s;
    s.limit = 200;
    Runner r(s);
    r.eng->contrary = true;
    const Outcome o = r.run(s, kPrompt);
    ASSERT_EQ(o.ids.size(), 200u);
    EXPECT_EQ(r.gen.accepted, 0u);
    ASSERT_GT(r.gen.verify_rounds, 0u);
    // Every third fruitless verify round is followed by exactly eight one-token steps (rounds
    // without a proposal are one-token steps too, so a rest may start after more singles).
    const std::string& calls = r.eng->calls;
    uint64_t verifies = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] != 'V') continue;
        ++verifies;
        const size_t next = calls.find('V', i + 1);
        if (next == std::string::npos) break;
        if (verifies % 3 == 0) EXPECT_GE(next - i - 1, 8u) << "singles after verify " << verifies << ": " << calls;
        else EXPECT_LT(next - i - 1, 8u) << "singles after verify " << verifies << ": " << calls;
    }
    EXPECT_GE(verifies, 6u) << calls;
    Runner plain(s);
    plain.gen.lookup_on = false;
    plain.eng->contrary = true;
    EXPECT_EQ(plain.run(s, kPrompt).ids, o.ids);
}

TEST(DecodeWithDrafts, EnginesThatCannotVerifyDecodePlainly) {
    RunSetup s;
    Runner r(s);
    r.eng->verify = false;
    EXPECT_FALSE(speculative_path_available(r.gen));
    (void)r.run(s, kPrompt);
    EXPECT_EQ(r.eng->verify_calls, 0u);
    EXPECT_EQ(r.gen.verify_rounds, 0u);
}

}  // namespace
}  // namespace orvo

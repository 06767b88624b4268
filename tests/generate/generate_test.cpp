// The generation routine against a scripted engine: which positions are fed in which
// chunks, what the cache holds afterwards, and how failures leave the cached ids.
#include "generate/generate.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace orvo {
namespace {

// One entry per engine call, in call order. Calls that fail are recorded too.
struct Call {
    uint64_t position;
    uint64_t count;
    OutputMode mode;
    bool rows;  // image rows instead of ids
};

// A deterministic engine: its "cache" records the id written at each position (image rows
// write a marker), and the logits after a forward favour (sum of cached ids + position) % V.
ImageKey key_of(uint8_t n) {
    // Only the first byte is set, so distinct n give distinct keys while every other byte keeps
    // its default.
    ImageKey k;
    k.bytes[0] = n;
    return k;
}

class FakeEngine final : public ForwardEngine {
public:
    // Defaults: a 128-position context, a 50-id vocabulary and 4-float embedding rows.
    uint64_t ctx = 128;
    uint64_t vocab = 50;
    uint64_t width = 4;
    bool gpu = false;
    bool recurrent = false;
    bool images = true;
    uint64_t image_rows = 32;   // most rows of one image pass
    uint64_t chunk = 32;
    // 1024 slots regardless of ctx, so tests keep ctx at most 1024. An empty slot means that
    // position was never written.
    std::vector<std::optional<uint32_t>> cache = std::vector<std::optional<uint32_t>>(1024);
    std::vector<Call> calls;
    // Sized from vocab when constructed. Changing vocab later does not resize it.
    std::vector<float> logits = std::vector<float>(vocab, 0.0f);
    // Fail the forward that writes this position (nothing is written by it).
    std::optional<uint64_t> fail_at;
    // Error returned when fail_at triggers.
    EngineError fail_with = EngineError::ContextFull;

    bool on_gpu() const override { return gpu; }
    uint64_t context_length() const override { return ctx; }
    uint64_t vocab_size() const override { return vocab; }
    uint64_t embedding_width() const override { return width; }
    bool has_recurrent_layers() const override { return recurrent; }
    // Image rows are offered only when images are enabled and the engine is not on the GPU.
    bool accepts_image_rows() const override { return images && !gpu; }
    uint64_t prefill_chunk() const override { return chunk; }
    uint64_t max_image_rows() const override { return image_rows; }

    // The call is recorded before any check, so tests see attempted as well as completed forwards.
    Status forward(std::span<const uint32_t> ids, uint64_t position, OutputMode mode) override {
        calls.push_back({position, ids.size(), mode, false});
        // Fails when fail_at lies in [position, position + n), before anything is written.
        if (fail_at && *fail_at >= position && *fail_at < position + ids.size()) return fail(fail_with);
        // Context overflow is checked before writing, so a rejected forward leaves the cache
        // unchanged.
        if (position + ids.size() > ctx) return fail(EngineError::ContextFull);
        for (size_t i = 0; i < ids.size(); ++i) cache[position + i] = ids[i];
        set_logits(position + ids.size(), mode);
        return {};
    }
    // Unlike forward, this has no context or fail_at check.
    Status forward_rows(std::span<const float> rows, uint64_t n, uint64_t position, OutputMode mode) override {
        calls.push_back({position, n, mode, true});
        EXPECT_EQ(rows.size(), n * width);
        // Each row writes a marker derived from its first float, so image positions count as
        // written.
        for (uint64_t i = 0; i < n; ++i) cache[position + i] = 0x7000u + static_cast<uint32_t>(rows[i * width]);
        set_logits(position + n, mode);
        return {};
    }
    std::span<float> last_logits() override { return logits; }
    // Verification is unsupported. can_verify returns false, and forward_verify always fails with
    // NotSupported.
    Status forward_verify(std::span<const uint32_t>, uint64_t) override { return fail(EngineError::NotSupported); }
    std::span<float> logits_row(uint64_t) override { return {}; }
    bool can_verify() const override { return false; }

    // The token the fake model predicts after `end` filled positions.
    uint32_t predicted(uint64_t end) const {
        // The sum starts at end and adds every cached value, with 999 for unwritten slots. For
        // cache {1, 2, 3} and end 3: 3 + 6 = 9, and 9 % 50 = 9.
        uint64_t sum = end;
        for (uint64_t i = 0; i < end; ++i) sum += cache[i].value_or(999);
        return static_cast<uint32_t>(sum % vocab);
    }

private:
    void set_logits(uint64_t end, OutputMode mode) {
        // Hidden-mode forwards leave the previous logits in place. Only last mode sets a new peak.
        if (mode != OutputMode::last) return;
        std::fill(logits.begin(), logits.end(), 0.0f);
        // A single peak of 10, so a greedy pick returns predicted(end).
        logits[predicted(end)] = 10.0f;
    }
};

// Records every released piece; token id k has the text "<k>" except the ids in `texts`.
class RecordingSink final : public TokenSink {
public:
    std::vector<uint32_t> ids;
    std::string released;
    std::string tail;
    // Sized for the default vocabulary of 50. An id of 50 or more would index past it.
    std::vector<std::string> texts = std::vector<std::string>(50);
    Status token(uint32_t id, std::string& pending) override {
        ids.push_back(id);
        // An id with no assigned text is shown as "<id>".
        pending += texts[id].empty() ? "<" + std::to_string(id) + ">" : texts[id];
        // Only the complete UTF-8 prefix is released. A partial character stays in pending for the
        // next token or for finish.
        const size_t n = complete_utf8_prefix(pending);
        released.append(pending, 0, n);
        pending.erase(0, n);
        return {};
    }
    Status finish(std::string_view t) override {
        // Whatever is still pending at the end arrives here.
        tail.assign(t);
        return {};
    }
};

struct Fixture {
    Generator gen;
    FakeEngine* eng;
    Sampler sampler;
    Fixture() {
        auto e = std::make_unique<FakeEngine>();
        eng = e.get();
        // The fixture keeps a raw pointer to the engine that gen now owns, for configuring and
        // inspecting it.
        gen.engine = std::move(e);
        SamplerConfig c;
        // Temperature 0 with no repeat penalty. The tests expect each sampled id to be the logits
        // peak.
        c.temperature = 0.0f;
        c.repeat_penalty = 1.0f;
        init_sampler(sampler, c);
    }
    // gen persists across calls, so a second run sees the cached ids of the first. A local sink is
    // used when none is given.
    Result<GenerationResult> run(std::span<const uint32_t> prompt, uint64_t max, std::span<const uint32_t> stops = {},
                                 TokenSink* sink = nullptr) {
        RecordingSink local;
        return generate(gen, prompt, max, sampler, stops, sink ? *sink : local);
    }
    // Every cached id is what the engine's cache holds at that position.
    void expect_cache_consistent() const {
        for (size_t i = 0; i < gen.cached_ids.size(); ++i) {
            // A listed position must have been written.
            ASSERT_TRUE(eng->cache[i].has_value()) << "position " << i << " listed but never written";
            // Image ids are skipped in the value check because the engine stores a marker at those
            // positions.
            if (!is_image_id(gen.cached_ids[i])) {
                ASSERT_EQ(*eng->cache[i], gen.cached_ids[i]) << "position " << i;
            }
        }
    }
};

// Ids start, start+1, … reduced mod 50 to stay in the fake vocabulary. iota_ids(70) runs 1 to 49,
// then 0 to 20.
std::vector<uint32_t> iota_ids(size_t n, uint32_t start = 1) {
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), start);
    for (uint32_t& x : v) x %= 50;
    return v;
}

TEST(Generate, ChunkedPrefillThenGreedyDecode) {
    Fixture f;
    const auto prompt = iota_ids(70);
    RecordingSink sink;
    // Five tokens after a 70-id prompt, with no stop ids.
    auto res = f.run(prompt, 5, {}, &sink);
    ASSERT_TRUE(res) << error_name(res.error());
    EXPECT_EQ(res->prompt_tokens, 70u);
    EXPECT_EQ(res->reused_tokens, 0u);
    EXPECT_EQ(res->generated_tokens, 5u);
    EXPECT_TRUE(res->finish_length);
    ASSERT_GE(f.eng->calls.size(), 3u);
    // 32 + 32 + 6; only the chunk that ends the prompt asks for logits.
    EXPECT_EQ(f.eng->calls[0].count, 32u);
    EXPECT_EQ(f.eng->calls[0].mode, OutputMode::hidden);
    EXPECT_EQ(f.eng->calls[1].position, 32u);
    EXPECT_EQ(f.eng->calls[2].position, 64u);
    EXPECT_EQ(f.eng->calls[2].count, 6u);
    EXPECT_EQ(f.eng->calls[2].mode, OutputMode::last);
    // Then 4 one-token forwards (the 5th token is never forwarded).
    ASSERT_EQ(f.eng->calls.size(), 3u + 4u);
    for (size_t i = 3; i < 7; ++i) EXPECT_EQ(f.eng->calls[i].count, 1u);
    // The prompt plus the four forwarded tokens. The last sampled token is never cached.
    EXPECT_EQ(f.gen.cached_ids.size(), 70u + 4u);
    ASSERT_EQ(sink.ids.size(), 5u);
    // Token i is the prediction after 70 + i filled positions.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(sink.ids[i], f.eng->predicted(70 + i)) << i;
    f.expect_cache_consistent();
}

TEST(Generate, GpuChunkSize) {
    Fixture f;
    f.eng->gpu = true;
    // A chunk of 256 splits a 300-id prompt into 256 + 44. ctx 1024 leaves room and stays within
    // the fake cache.
    f.eng->chunk = 256;
    f.eng->ctx = 1024;
    const auto prompt = iota_ids(300);
    ASSERT_TRUE(f.run(prompt, 1));
    // A one-token limit adds no decode forward after the prefill.
    ASSERT_EQ(f.eng->calls.size(), 2u);
    EXPECT_EQ(f.eng->calls[0].count, 256u);
    EXPECT_EQ(f.eng->calls[1].count, 44u);
}

TEST(Generate, PrefixReuseTable) {
    struct Case {
        const char* what;
        bool recurrent;
        std::vector<uint32_t> first, second;
        uint64_t reused;
    };
    const std::vector<uint32_t> a = {1, 2, 3, 4, 5, 6};
    std::vector<uint32_t> a_longer = a;
    a_longer.insert(a_longer.end(), {7, 8, 9});
    std::vector<uint32_t> diverge = a;
    diverge[4] = 40;
    // An identical prompt keeps n - 1 ids so the last one is re-fed for logits. A recurrent model
    // reuses only a cache that is a strict prefix of the new prompt, and otherwise starts from 0.
    const Case cases[] = {
        {"identical prompt reuses n - 1", false, a, a, 5},
        {"identical prompt on a recurrent model reuses nothing", true, a, a, 0},
        {"a strict prefix is kept whole", false, a, a_longer, 6},
        {"a strict prefix is kept whole on a recurrent model", true, a, a_longer, 6},
        {"divergence keeps the common part", false, a, diverge, 4},
        {"divergence on a recurrent model starts over", true, a, diverge, 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.eng->recurrent = c.recurrent;
        ASSERT_TRUE(f.run(c.first, 1));  // one token: the cache holds exactly the prompt
        ASSERT_EQ(f.gen.cached_ids, c.first);
        // Cleared so calls[0] is the second run's first forward.
        f.eng->calls.clear();
        auto res = f.run(c.second, 1);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->reused_tokens, c.reused) << c.what;
        ASSERT_FALSE(f.eng->calls.empty());
        // Prefill resumes exactly at the reuse point.
        EXPECT_EQ(f.eng->calls[0].position, c.reused) << c.what;
        f.expect_cache_consistent();
    }
}

TEST(Generate, ReuseNeverEndsInsideAnImage) {
    Fixture f;
    // Three rows of width 4. The returned index identifies the image inside make_image_id.
    const uint32_t idx = *append_image(f.gen, key_of(1), std::vector<float>(3 * 4, 5.0f), 3);
    // Positions: 0 and 1 are text, 2 to 4 are the image rows, and 5 is text.
    std::vector<uint32_t> prompt = {1, 2, make_image_id(idx, 0), make_image_id(idx, 1), make_image_id(idx, 2), 9};
    ASSERT_TRUE(f.run(prompt, 1));
    // Pretend the cache diverged in the middle of the image.
    f.gen.cached_ids[3] = 44;
    f.eng->calls.clear();
    auto res = f.run(prompt, 1);
    ASSERT_TRUE(res);
    // The divergence at position 3 falls inside the image, so reuse rolls back to the image's
    // first row at 2.
    EXPECT_EQ(res->reused_tokens, 2u);
    ASSERT_TRUE(f.eng->calls[0].rows);
    EXPECT_EQ(f.eng->calls[0].position, 2u);
    // The whole image is re-fed in one forward_rows call in hidden mode, then the final text id
    // asks for logits.
    EXPECT_EQ(f.eng->calls[0].count, 3u);
    EXPECT_EQ(f.eng->calls[0].mode, OutputMode::hidden);
    EXPECT_EQ(f.eng->calls[1].position, 5u);
    EXPECT_EQ(f.eng->calls[1].mode, OutputMode::last);
}

TEST(Generate, ImageErrorsTable) {
    struct Case {
        const char* what;
        uint64_t tokens;     // record's token count
        uint64_t max_rows;   // the engine's largest image pass
        uint64_t floats;     // record's float count
        std::vector<uint32_t> ids;  // image ids in the prompt (after the text id 1)
        bool gpu;
        bool accepts;
        EngineError error;   // Unknown = success
    };
    auto img = [](uint32_t idx, uint32_t n) {
        std::vector<uint32_t> v;
        for (uint32_t k = 0; k < n; ++k) v.push_back(make_image_id(idx, k));
        return v;
    };
    // Value 0 marks the cases expected to succeed.
    const EngineError ok = static_cast<EngineError>(0);
    const Case cases[] = {
        {"32 rows at the end: one forward", 32, 32, 32 * 4, img(0, 32), false, true, ok},
        // An engine that makes room for an image's rows takes it whole.
        {"256 rows in one pass", 256, 256, 256 * 4, img(0, 256), false, true, ok},
        {"33 rows: BadBatch", 33, 32, 33 * 4, img(0, 33), false, true, EngineError::BadBatch},
        {"record overruns the prompt", 4, 32, 16, img(0, 3), false, true, EngineError::BadImage},
        {"rows out of order", 2, 32, 8, {make_image_id(0, 0), make_image_id(0, 0)}, false, true, EngineError::BadImage},
        {"float count wrong", 2, 32, 7, img(0, 2), false, true, EngineError::BadImage},
        {"unknown index", 2, 32, 8, img(1, 2), false, true, EngineError::ImagesNotSupported},
        {"starts at a row other than 0", 2, 32, 8, {make_image_id(0, 1)}, false, true, EngineError::ImagesNotSupported},
        {"engine without image rows", 2, 32, 8, img(0, 2), false, false, EngineError::ImagesNotSupported},
        {"GPU", 2, 32, 8, img(0, 2), true, true, EngineError::ImagesNotSupported},
        {"zero-token record", 0, 32, 0, {make_image_id(0, 0)}, false, true, EngineError::BadBatch},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.eng->gpu = c.gpu;
        f.eng->images = c.accepts;
        f.eng->image_rows = c.max_rows;
        // A context of 512 fits the 256-row case plus its text id.
        f.eng->ctx = 512;
        // Appending accepts even inconsistent records. Every error surfaces from generate.
        ASSERT_TRUE(append_image(f.gen, key_of(7), std::vector<float>(c.floats, 1.0f), c.tokens));
        std::vector<uint32_t> prompt = {1};
        prompt.insert(prompt.end(), c.ids.begin(), c.ids.end());
        auto res = f.run(prompt, 1);
        if (c.error == ok) {
            ASSERT_TRUE(res) << c.what << ": " << error_name(res.error());
            // On success there is one text forward for id 1, then one image pass that ends the
            // prompt and so asks for logits.
            ASSERT_EQ(f.eng->calls.size(), 2u) << c.what;
            EXPECT_TRUE(f.eng->calls[1].rows);
            EXPECT_EQ(f.eng->calls[1].mode, OutputMode::last);
        } else {
            ASSERT_FALSE(res) << c.what;
            EXPECT_EQ(res.error(), c.error) << c.what;
            // Every rejected prompt leaves nothing cached.
            EXPECT_TRUE(f.gen.cached_ids.empty()) << c.what;
        }
    }
}

TEST(Generate, ContextLimits) {
    Fixture f;
    f.eng->ctx = 16;
    // Empty and too-long prompts change nothing.
    f.gen.cached_ids = {1, 2, 3};
    auto empty = f.run({}, 4);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), EngineError::EmptyPrompt);
    // A prompt as long as the context is rejected before any forward, so a prompt must be shorter
    // than the context.
    auto whole = iota_ids(16);
    auto too_long = f.run(whole, 4);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), EngineError::PromptTooLong);
    EXPECT_EQ(f.gen.cached_ids, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_TRUE(f.eng->calls.empty());

    // One id shorter than the context: exactly one token, no forward after the prefill.
    auto fits = iota_ids(15);
    // 15 ids plus one sampled token fill all 16 positions, so generation stops at one token
    // despite the limit of 100.
    auto res = f.run(fits, 100);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->generated_tokens, 1u);
    EXPECT_TRUE(res->finish_length);
    EXPECT_EQ(f.eng->calls.size(), 1u);
}

TEST(Generate, TokenLimitZeroAndStopIds) {
    {
        Fixture f;
        RecordingSink sink;
        // A limit of 0 still counts as finishing by length and emits nothing.
        auto res = f.run(iota_ids(3), 0, {}, &sink);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->generated_tokens, 0u);
        EXPECT_TRUE(res->finish_length);
        EXPECT_TRUE(sink.ids.empty());
    }
    {
        Fixture f;
        const auto prompt = iota_ids(3);
        // A separate fixture learns the first prediction. g starts fresh, so its first prediction
        // is the same.
        f.run(prompt, 1);  // learn nothing; compute the first prediction the same way
        const uint32_t first = f.eng->predicted(3);
        Fixture g;
        RecordingSink sink;
        // 99 lies outside the 50-id vocabulary and can never be sampled. Only first can stop
        // generation.
        const uint32_t stops[] = {99, first};
        auto res = g.run(prompt, 10, stops, &sink);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->generated_tokens, 0u);
        // Ending on a stop id is not a length finish.
        EXPECT_FALSE(res->finish_length);
        EXPECT_TRUE(sink.ids.empty());
        EXPECT_EQ(g.gen.cached_ids, prompt) << "a stop id is not cached";
    }
}

TEST(Generate, FailedForwardLeavesOnlyWrittenPositions) {
    struct Case {
        const char* what;
        bool recurrent;
        uint64_t fail_at;
        size_t cached_after;
    };
    const Case cases[] = {
        {"decode forward fails", false, 12, 12},      // prompt 10 + 2 decoded, third forward fails
        {"prefill fails", false, 5, 0},               // reuse point 0: nothing listed
        {"decode fails on a recurrent model", true, 12, 0},
        {"prefill fails on a recurrent model", true, 5, 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.eng->recurrent = c.recurrent;
        // Positions: the prompt fills 0 to 9, and decoding writes 10, 11, then 12.
        f.eng->fail_at = c.fail_at;
        const auto prompt = iota_ids(10);
        auto res = f.run(prompt, 20);
        ASSERT_FALSE(res) << c.what;
        // The error reported is the engine's fail_with, whose default is ContextFull.
        EXPECT_EQ(res.error(), EngineError::ContextFull) << c.what;
        EXPECT_EQ(f.gen.cached_ids.size(), c.cached_after) << c.what;
        f.expect_cache_consistent();
        // The next request reuses nothing the cache does not hold and succeeds.
        f.eng->fail_at.reset();
        f.eng->calls.clear();
        auto again = f.run(prompt, 3);
        ASSERT_TRUE(again) << c.what;
        // The retry may reuse at most what survived the failure.
        EXPECT_LE(again->reused_tokens, c.cached_after) << c.what;
        f.expect_cache_consistent();
    }
}

TEST(Generate, Utf8HoldBackAndRawTail) {
    Fixture f;
    // Force the predictions: three tokens that spell the euro sign byte by byte, then an
    // unfinished two-byte character at the end.
    RecordingSink sink;
    const auto prompt = iota_ids(2);
    // Run once to learn the chain of predicted ids, then give them texts.
    Fixture probe;
    RecordingSink probe_sink;
    ASSERT_TRUE(probe.run(prompt, 5, {}, &probe_sink));
    const auto& chain = probe_sink.ids;
    ASSERT_EQ(chain.size(), 5u);
    std::vector<std::string> texts(50);
    const char* pieces[] = {"a", "\xE2", "\x82", "\xAC", "\xC3"};
    bool distinct = true;
    for (size_t i = 0; i < 5; ++i) {
        // A repeated id would need two different texts, so the test skips instead of asserting on
        // a wrong premise.
        if (!texts[chain[i]].empty()) distinct = false;
        texts[chain[i]] = pieces[i];
    }
    if (!distinct) GTEST_SKIP() << "fake chain repeats an id";
    sink.texts = texts;
    ASSERT_TRUE(f.run(prompt, 5, {}, &sink));
    // The complete characters are released as soon as they are whole.
    EXPECT_EQ(sink.released, "a\xE2\x82\xAC");
    // The unfinished lead byte is never released and reaches finish as the tail.
    EXPECT_EQ(sink.tail, "\xC3");
}

TEST(Generate, TrimImageList) {
    Generator gen;
    gen.cached_ids = {1, 2};
    // Records with no floats and zero tokens are accepted into the image list.
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(append_image(gen, key_of(static_cast<uint8_t>(i)), {}, 0));
    trim_image_list(gen);
    // With 15 images, trimming keeps them all and leaves the cached ids alone.
    EXPECT_EQ(gen.images.size(), 15u);
    EXPECT_EQ(gen.cached_ids.size(), 2u);
    ASSERT_TRUE(append_image(gen, key_of(99), {}, 0));
    // find_image returns the index in append order, or nullopt for a key never appended.
    EXPECT_EQ(find_image(gen, key_of(99)), 15u);
    EXPECT_EQ(find_image(gen, key_of(3)), 3u);
    EXPECT_EQ(find_image(gen, key_of(200)), std::nullopt);
    // At 16 images, trimming clears the whole image list and the cached ids with it.
    trim_image_list(gen);
    EXPECT_TRUE(gen.images.empty());
    EXPECT_TRUE(gen.cached_ids.empty());
}

}  // namespace
}  // namespace orvo

// The music sampling loop against a scripted engine: prefill chunks, greedy steps, the min-p
// cut, "<E>", progress lines, the GPU context check, and the uniform draw's bits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>

#include "generate/sampler.h"
#include "music/music_sampler.h"
#include "scripted_engine.h"

namespace orvo {
namespace {

using test::ScriptedMusicEngine;

std::vector<uint32_t> iota_ids(uint32_t n) {
    std::vector<uint32_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = 39 + i;
    return v;
}

bool same_state(const MusicRandom& a, const MusicRandom& b) { return std::memcmp(a.state, b.state, sizeof a.state) == 0; }

TEST(MusicSampler, PrefillChunks) {
    for (bool gpu : {false, true}) {
        ScriptedMusicEngine e;
        e.gpu = gpu;
        MusicRandom r(1);
        ASSERT_TRUE(sample_music_tokens(e, iota_ids(40), 0, 0.5f, kMusicMinP, r, nullptr).has_value());
        if (!gpu) {
            ASSERT_EQ(e.calls.size(), 2u);
            EXPECT_EQ(e.calls[0].ids.size(), 32u);
            EXPECT_EQ(e.calls[0].mode, OutputMode::hidden);
            EXPECT_EQ(e.calls[1].position, 32u);
            EXPECT_EQ(e.calls[1].ids.size(), 8u);
            EXPECT_EQ(e.calls[1].mode, OutputMode::last);
        } else {
            ASSERT_EQ(e.calls.size(), 1u);
            EXPECT_EQ(e.calls[0].ids.size(), 40u);
            EXPECT_EQ(e.calls[0].mode, OutputMode::last);
        }
        EXPECT_TRUE(same_state(r, MusicRandom(1)));  // max_new 0 draws nothing
    }
}

TEST(MusicSampler, GreedySteps) {
    ScriptedMusicEngine e;
    // Ids 100 and 200 tie for the largest logit: the lower one wins; a NaN never does.
    e.script = [](std::span<float> l, uint32_t, uint64_t position) {
        l[50] = std::nanf("");
        l[100 + position] = 2.0f;
        l[200 + position] = 2.0f;
    };
    MusicRandom r(9);
    std::string sink;
    Writer progress(&sink);
    auto out = sample_music_tokens(e, iota_ids(3), 4, 0.0f, kMusicMinP, r, &progress);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, (std::vector<uint32_t>{102, 103, 104, 105}));
    EXPECT_TRUE(same_state(r, MusicRandom(9)));  // greedy steps take no random words
    // One prefill call, then one call per drawn id except the last, at rising positions.
    ASSERT_EQ(e.calls.size(), 4u);
    EXPECT_EQ(e.calls[1].ids, (std::vector<uint32_t>{102}));
    EXPECT_EQ(e.calls[3].position, 5u);
    EXPECT_EQ(sink, "{\"progress\":1,\"total\":4}\n{\"progress\":2,\"total\":4}\n{\"progress\":3,\"total\":4}\n"
                    "{\"progress\":4,\"total\":4}\n");
}

TEST(MusicSampler, EndTokenStopsAtOnce) {
    ScriptedMusicEngine e;
    e.script = [](std::span<float> l, uint32_t, uint64_t) { l[1] = 50.0f; };
    MusicRandom r(3);
    std::string sink;
    Writer progress(&sink);
    auto out = sample_music_tokens(e, iota_ids(5), 20, 0.9f, kMusicMinP, r, &progress);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, (std::vector<uint32_t>{1}));
    EXPECT_EQ(sink, "{\"progress\":1,\"total\":20}\n");
    EXPECT_EQ(e.calls.size(), 1u);  // "<E>" is not run through the model
}

TEST(MusicSampler, MinPCut) {
    // One id dominates: every other id's probability is below 0.035 of it, whatever u is.
    ScriptedMusicEngine e;
    e.script = [](std::span<float> l, uint32_t, uint64_t) { l[777] = 12.0f; };
    MusicRandom r(4);
    auto out = sample_music_tokens(e, iota_ids(2), 300, 1.3f, kMusicMinP, r, nullptr);
    ASSERT_TRUE(out.has_value());
    for (uint32_t id : *out) ASSERT_EQ(id, 777u);
    EXPECT_FALSE(same_state(r, MusicRandom(4)));

    // Two ids share the mass and the rest is cut: both come up, nothing else does, and the
    // same seed gives the same draws.
    ScriptedMusicEngine f;
    f.script = [](std::span<float> l, uint32_t, uint64_t) {
        l[1000] = 10.0f;
        l[2000] = 10.0f;
    };
    auto draw = [&](uint64_t seed) {
        MusicRandom rr(seed);
        f.calls.clear();
        return *sample_music_tokens(f, iota_ids(2), 400, 1.0f, kMusicMinP, rr, nullptr);
    };
    const std::vector<uint32_t> a = draw(11), b = draw(11);
    EXPECT_EQ(a, b);
    std::map<uint32_t, int> counts;
    for (uint32_t id : a) ++counts[id];
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_GT(counts[1000], 120);
    EXPECT_GT(counts[2000], 120);
}

TEST(MusicSampler, Failures) {
    // The GPU's decode steps stop at its context; the CPU pass reports ContextFull itself.
    for (bool gpu : {true, false}) {
        ScriptedMusicEngine e;
        e.gpu = gpu;
        e.context = 10;
        MusicRandom r(1);
        auto out = sample_music_tokens(e, iota_ids(8), 5, 0.0f, kMusicMinP, r, nullptr);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), EngineError::ContextFull);
        EXPECT_EQ(e.calls.size(), 3u);  // the prompt and two steps
    }
    ScriptedMusicEngine e;
    MusicRandom r(1);
    auto too_long = sample_music_tokens(e, iota_ids(9000), 1, 0.0f, kMusicMinP, r, nullptr);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error(), EngineError::ContextFull);
}

TEST(MusicSampler, UniformDraw) {
    // The first word's top bits give the exponent; its low 52 bits are the mantissa.
    for (uint64_t seed = 0; seed < 200; ++seed) {
        MusicRandom r(seed), copy(seed);
        const uint64_t w = copy.next_word();
        const double u = music_uniform(r);
        ASSERT_TRUE(same_state(r, copy));  // one word when its top 12 bits are not all 0
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        const uint64_t bits = std::bit_cast<uint64_t>(u);
        EXPECT_EQ(bits & ((uint64_t{1} << 52) - 1), w & ((uint64_t{1} << 52) - 1));
        EXPECT_EQ(bits >> 52, 1022u - std::countl_zero(w));
        EXPECT_EQ(u >= 0.5, (w >> 63) != 0);
    }
    // A seed whose first word is below 2^52 draws a second word for the exponent.
    for (uint64_t seed = 0;; ++seed) {
        MusicRandom probe(seed);
        const uint64_t w = probe.next_word();
        if (w >= (uint64_t{1} << 52)) continue;
        const uint64_t w2 = probe.next_word();
        MusicRandom r(seed);
        const double u = music_uniform(r);
        EXPECT_TRUE(same_state(r, probe));
        EXPECT_EQ(std::bit_cast<uint64_t>(u) >> 52, 1022u - 12u - std::countl_zero(w2));
        break;
    }
}

}  // namespace
}  // namespace orvo

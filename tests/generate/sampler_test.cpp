/*
 * Checks the sampler against fixed values and against a plain reference. The generator's seeded
 * state and its uniform draws are compared with known outputs. Greedy argmax with its reported
 * gap, the top-k bounds and tie order, the min-p and top-p cuts and the repetition penalty are
 * each checked in tables. init_sampler must run before sample_token, and it also resets a sampler
 * between cases. Many tests copy `rng` before a call and compare afterwards to prove how many
 * generator outputs the call consumed.
 */
#include "generate/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace orvo {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Temperature 0 takes the greedy path, and penalty 1 leaves the row untouched, so the expected id
// is the row's plain argmax.
SamplerConfig greedy_config() {
    SamplerConfig c;
    c.temperature = 0.0f;
    c.repeat_penalty = 1.0f;
    return c;
}

// Values computed from the published SplitMix64 / xoshiro256++ definitions (independently of
// this code) for seed 0.
TEST(SamplerRng, SeedZeroStateAndFirstOutputs) {
    Sampler s;
    init_sampler(s, SamplerConfig{});
    EXPECT_EQ(s.rng[0], 0xe220a8397b1dcdafull);  // SplitMix64's first output for 0
    EXPECT_EQ(s.rng[1], 0x6e789e6aa1b965f4ull);
    EXPECT_EQ(s.rng[2], 0x06c45d188009454full);
    EXPECT_EQ(s.rng[3], 0xf88bb8a8724c81ecull);
    // Before any token is sampled the gap reads infinity.
    EXPECT_EQ(s.gap, kInf);
    EXPECT_EQ(xoshiro_next(s.rng), 0x53175d61490b23dfull);
    EXPECT_EQ(xoshiro_next(s.rng), 0x61da6f3dc380d507ull);
    EXPECT_EQ(xoshiro_next(s.rng), 0x5c0fdf91ec9a7bfcull);

    SamplerConfig c42;
    c42.seed = 42;
    init_sampler(s, c42);
    EXPECT_EQ(s.rng[0], 0xbdd732262feb6e95ull);
    EXPECT_EQ(s.rng[3], 0x581ce1ff0e4ae394ull);
}

TEST(SamplerRng, UniformBitsTable) {
    struct Case {
        uint64_t state[4];
        uint32_t bits;  // expected f32 bit pattern
        int draws;      // generator outputs consumed
        const char* what;
    };
    const Case cases[] = {
        // r = 0x53175d61490b23df: one leading zero, mantissa from the low 23 bits.
        {{0xe220a8397b1dcdafull, 0x6e789e6aa1b965f4ull, 0x06c45d188009454full, 0xf88bb8a8724c81ecull},
         0x3e8b23df, 1, "seed 0, ordinary draw"},
        // r = 0 and r2 = 2^23 + 17 (40 leading zeros): e = 81, u = 2^-82.
        {{0, 1, 0, 0}, 0x16800000, 2, "small first draw uses the second"},
        // All-zero state: r = r2 = r3 = 0 gives the smallest exponent, u = 0.
        {{0, 0, 0, 0}, 0x00000000, 3, "three zero draws"},
    };
    for (const Case& c : cases) {
        uint64_t rng[4], ref[4];
        std::memcpy(rng, c.state, sizeof rng);
        std::memcpy(ref, c.state, sizeof ref);
        const float u = uniform_f32(rng);
        EXPECT_EQ(std::bit_cast<uint32_t>(u), c.bits) << c.what;
        // Advancing a copy by exactly `draws` outputs and comparing states proves how many outputs
        // uniform_f32 consumed.
        for (int i = 0; i < c.draws; ++i) xoshiro_next(ref);
        EXPECT_EQ(std::memcmp(rng, ref, sizeof rng), 0) << c.what;
        EXPECT_GE(u, 0.0f);
        EXPECT_LT(u, 1.0f);
    }
}

// The gap is the best logit minus the runner-up: equal maxima give 0, and a single value gives
// infinity.
TEST(SamplerGreedy, PicksLargestAndReportsGap) {
    struct Case {
        std::vector<float> logits;
        uint32_t id;
        float gap;
        const char* what;
    };
    std::vector<float> wide(1000, -5.0f);  // spans many 16-value blocks and a tail
    wide[997] = 3.0f;
    wide[3] = 2.5f;
    std::vector<float> wide_tie(300, 0.0f);
    wide_tie[40] = 1.0f;
    wide_tie[290] = 1.0f;
    std::vector<float> second_late(64, -1.0f);
    second_late[0] = 10.0f;
    second_late[50] = 9.5f;  // second-best in a late block must not be skipped
    const Case cases[] = {
        {{5, 5, 1}, 0, 0.0f, "equal maxima: lowest index, gap 0"},
        {{1, 7, 3}, 1, 4.0f, "max in the middle"},
        {{9, 2, 1}, 0, 7.0f, "max first"},
        {{4}, 0, kInf, "single value: no second"},
        {{1, kNan, 3, 2}, 2, 1.0f, "NaN later never wins"},
        {{-kInf, -kInf, -1}, 2, kInf, "minus infinity as runner-up"},
        {wide, 997, 0.5f, "max near the end of a long row"},
        {wide_tie, 40, 0.0f, "tie across blocks keeps the lower index"},
        {second_late, 0, 0.5f, "second best found in a later block"},
    };
    for (const Case& c : cases) {
        Sampler s;
        init_sampler(s, greedy_config());
        uint64_t before[4];
        std::memcpy(before, s.rng, sizeof before);
        std::vector<float> row = c.logits;
        // sample_token takes a mutable row, so each case works on a copy of the logits.
        EXPECT_EQ(sample_token(s, row, {}), c.id) << c.what;
        EXPECT_EQ(s.gap, c.gap) << c.what;
        EXPECT_EQ(std::memcmp(before, s.rng, sizeof before), 0) << c.what << ": greedy must not draw";
    }
}

// A NaN in first place is returned, because no later comparison against it is true; compare the
// case where NaN comes later.
TEST(SamplerGreedy, NanFirstWins) {
    Sampler s;
    init_sampler(s, greedy_config());
    std::vector<float> row = {kNan, 5, 6};
    EXPECT_EQ(sample_token(s, row, {}), 0u);
}

// A top_k of 0 or above 256 falls back to 256, and a smaller vocabulary caps it; (1000, 1000)
// keeps 256 and (100, 0) keeps 100.
TEST(SamplerCandidates, TopKBoundsAndTieOrder) {
    struct Case {
        size_t vocab;
        uint32_t top_k;
        size_t expected;
    };
    // All logits equal: every kept candidate has probability 1 / count, ids in ascending order.
    const Case cases[] = {
        {1000, 0, 256}, {1000, 1000, 256}, {1000, 256, 256}, {1000, 255, 255},
        {1000, 40, 40}, {100, 0, 100},      {3, 1, 1},
    };
    for (const Case& c : cases) {
        SamplerConfig cfg;
        cfg.temperature = 1.0f;
        cfg.top_k = c.top_k;
        cfg.top_p = 1.0f;
        cfg.repeat_penalty = 1.0f;
        Sampler s;
        init_sampler(s, cfg);
        std::vector<float> row(c.vocab, 0.25f);
        const uint32_t id = sample_token(s, row, {});
        // Equal logits keep ascending ids, so the drawn id must lie among the first `expected`
        // ids.
        EXPECT_LT(id, c.expected) << "vocab " << c.vocab << " top_k " << c.top_k;
        for (size_t j = 0; j < c.expected; ++j) {
            ASSERT_EQ(s.cand_ids[j], j);
            ASSERT_FLOAT_EQ(s.cand_probs[j], 1.0f / static_cast<float>(c.expected));
        }
        // Sampling with temperature above 0 reports an infinite gap rather than a greedy lead.
        EXPECT_EQ(s.gap, kInf);
    }
}

// Of the two 8s, the lower index 1 is the only candidate. Sampling still consumes one generator
// output, unlike the temperature-0 path.
TEST(SamplerCandidates, TopKOneIsArgmaxButDraws) {
    SamplerConfig cfg;
    cfg.temperature = 0.7f;
    cfg.top_k = 1;
    Sampler s;
    init_sampler(s, cfg);
    uint64_t ref[4];
    std::memcpy(ref, s.rng, sizeof ref);
    std::vector<float> row = {1, 8, 3, 8, 2};
    EXPECT_EQ(sample_token(s, row, {}), 1u);
    xoshiro_next(ref);
    EXPECT_EQ(std::memcmp(ref, s.rng, sizeof ref), 0);
}

// cut_candidates takes probabilities sorted high to low and returns how many to keep. Min-p is
// relative to the largest: 0.1 × 0.6 = 0.06 drops the two 0.05 entries. Top-p keeps entries until
// the running sum reaches the bound: 0.5, 0.8, 0.95 for 0.9 keeps three.
TEST(SamplerCuts, MinPAndTopPTable) {
    struct Case {
        std::vector<float> probs;
        float min_p, top_p;
        size_t kept;
        const char* what;
    };
    const Case cases[] = {
        {{0.6f, 0.3f, 0.05f, 0.05f}, 0.1f, 1.0f, 2, "min-p 0.1 keeps two"},
        {{0.6f, 0.3f, 0.05f, 0.05f}, 0.0f, 0.5f, 1, "top-p 0.5 keeps one"},
        {{0.5f, 0.3f, 0.15f, 0.05f}, 0.0f, 0.9f, 3, "top-p 0.9: running sum 0.95 first reaches it"},
        {{0.5f, 0.3f, 0.15f, 0.05f}, 0.0f, 1.0f, 4, "no cut"},
        {{0.5f, 0.3f, 0.15f, 0.05f}, 0.0f, 2.0f, 4, "top-p above 1 is off"},
        {{0.5f, 0.3f, 0.15f, 0.05f}, -1.0f, 1.0f, 4, "negative min-p is off"},
        {{0.25f, 0.25f, 0.25f, 0.25f}, 1.0f, 1.0f, 4, "min-p 1 keeps the equals"},
        {{0.6f, 0.3f, 0.05f, 0.05f}, 0.1f, 0.95f, 2, "min-p first, then top-p never reached"},
        {{1.0f}, 0.9f, 0.1f, 1, "one candidate"},
        {{0.4f, 0.3f, 0.3f}, 0.0f, 0.0f, 1, "top-p 0 keeps the first"},
    };
    for (const Case& c : cases) EXPECT_EQ(cut_candidates(c.probs, c.min_p, c.top_p), c.kept) << c.what;
}

TEST(SamplerPenalty, RepetitionPenaltyTable) {
    SamplerConfig cfg = greedy_config();
    cfg.repeat_penalty = 1.1f;
    Sampler s;
    init_sampler(s, cfg);

    std::vector<float> row(10, 0.0f);
    row[7] = 2.2f;
    row[3] = -1.0f;
    row[5] = 1.0f;
    std::vector<uint32_t> recent;
    // Id 5 sits 68 - 1 = 67 places back, beyond the last 64 ids.
    recent.push_back(5);  // out of the window below: 64 later ids follow
    // Ids with the high bit set stand for image positions and are not penalised, although they
    // fill the window.
    for (int i = 0; i < 61; ++i) recent.push_back(0x80000000u + i);  // image ids: ignored
    for (uint32_t id : {7u, 3u, 7u, 7u, 3u, 3u}) recent.push_back(id);
    ASSERT_EQ(recent.size(), 68u);  // window = last 64 ids: 58 image ids then the six above
    sample_token(s, row, recent);

    // Ids 7 and 3 each occur three times in the window, so each is scaled three times.
    float expect7 = 2.2f;
    float expect3 = -1.0f;
    for (int i = 0; i < 3; ++i) {
        expect7 /= 1.1f;
        expect3 *= 1.1f;
    }
    EXPECT_FLOAT_EQ(row[7], expect7);
    EXPECT_FLOAT_EQ(row[7], 2.2f / (1.1f * 1.1f * 1.1f));
    EXPECT_FLOAT_EQ(row[3], expect3);
    EXPECT_EQ(row[5], 1.0f) << "id outside the 64-id window is not penalised";
    EXPECT_EQ(row[0], 0.0f) << "a zero logit stays zero";

    // Penalty 1 or window 0 leaves the row alone.
    for (auto [penalty, window] : {std::pair{1.0f, 64u}, std::pair{1.5f, 0u}}) {
        SamplerConfig off = greedy_config();
        off.repeat_penalty = penalty;
        off.repeat_last_n = window;
        // Re-initialising the same sampler replaces the penalty settings of the previous
        // configuration.
        init_sampler(s, off);
        std::vector<float> r2 = {2.0f, -2.0f};
        const uint32_t ids[] = {0, 1};
        sample_token(s, r2, ids);
        EXPECT_EQ(r2[0], 2.0f);
        EXPECT_EQ(r2[1], -2.0f);
    }
}

// A plain reference written from the definition (full stable sort, no block skipping).
uint32_t reference_sample(const SamplerConfig& c, uint64_t (&rng)[4], std::vector<float> logits) {
    // Any temperature that is not above 0, including NaN, takes the greedy argmax without a draw.
    if (!(c.temperature > 0)) {
        uint32_t best = 0;
        for (uint32_t i = 1; i < logits.size(); ++i)
            if (logits[i] > logits[best]) best = i;
        return best;
    }
    std::vector<uint32_t> order(logits.size());
    std::iota(order.begin(), order.end(), 0u);
    // A stable sort keeps equal logits in ascending id order, which is the tie rule checked above.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return logits[a] > logits[b]; });
    // Only top_k values from 1 to 255 are used as given; anything else becomes 256, and both are
    // capped at the vocabulary size.
    size_t k = (c.top_k >= 1 && c.top_k <= 255) ? c.top_k : 256;
    k = std::min(k, logits.size());
    std::vector<float> p(k);
    float sum = 0;
    for (size_t j = 0; j < k; ++j) {
        // Subtracting the top logit keeps every exponent at or below 0: logits 2 and 1 at
        // temperature 0.5 give 1 and e^-2.
        p[j] = std::exp((logits[order[j]] - logits[order[0]]) / c.temperature);
        sum += p[j];
    }
    for (float& v : p) v /= sum;
    const size_t kept = cut_candidates(p, c.min_p, c.top_p);
    float mass = 0;
    for (size_t j = 0; j < kept; ++j) mass += p[j];
    // The draw is scaled by the kept mass, so the cut probabilities need no renormalising.
    float target = uniform_f32(rng) * mass;
    for (size_t j = 0; j < kept; ++j) {
        target -= p[j];
        // This returns the first candidate whose running sum reaches the drawn target.
        if (target <= 0) return order[j];
    }
    // If rounding leaves the target just above zero after every kept candidate, the last kept
    // candidate is returned.
    return order[kept - 1];
}

TEST(SamplerReference, MatchesPlainReferenceOnRandomRows) {
    std::mt19937 gen(1234);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    const SamplerConfig configs[] = {
        {7, 0.8f, 40, 0.9f, 0.0f, 1.0f, 64},  {1, 1.0f, 0, 1.0f, 0.0f, 1.0f, 64},
        {2, 0.5f, 1000, 0.95f, 0.05f, 1.0f, 64}, {3, 2.0f, 5, 1.0f, 0.0f, 1.0f, 64},
        {4, 0.0f, 40, 0.9f, 0.0f, 1.0f, 64},
    };
    // The sampler and the reference start from the same state and must stay in step through every
    // row of every vocabulary size.
    for (const SamplerConfig& cfg : configs) {
        Sampler s;
        init_sampler(s, cfg);
        uint64_t ref[4];
        std::memcpy(ref, s.rng, sizeof ref);
        for (size_t vocab : {1u, 7u, 16u, 33u, 300u, 5000u}) {
            for (int draw = 0; draw < 20; ++draw) {
                std::vector<float> row(vocab);
                // Rounding to multiples of 0.25 makes ties common, which exercises the tie order.
                // The sizes 1, 7, 16, 33, 300 and 5000 fall below, on and past multiples of 16.
                for (float& v : row) v = std::round(normal(gen) * 4) / 4;  // many ties
                std::vector<float> copy = row;
                const uint32_t got = sample_token(s, row, {});
                ASSERT_EQ(got, reference_sample(cfg, ref, copy)) << "vocab " << vocab << " draw " << draw;
                // Equal generator states after each row show that both consumed the same number of
                // draws.
                ASSERT_EQ(std::memcmp(ref, s.rng, sizeof ref), 0);
            }
        }
    }
}

// Two samplers with the same seed and configuration, given identical rows, must pick identical ids
// at each of the 100 steps.
TEST(SamplerReference, SameSeedSameSequence) {
    SamplerConfig cfg;
    cfg.seed = 99;
    cfg.temperature = 0.8f;
    Sampler a, b;
    init_sampler(a, cfg);
    init_sampler(b, cfg);
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
    for (int i = 0; i < 100; ++i) {
        std::vector<float> row(512);
        for (float& v : row) v = dist(gen);
        std::vector<float> copy = row;
        ASSERT_EQ(sample_token(a, row, {}), sample_token(b, copy, {}));
    }
}

}  // namespace
}  // namespace orvo

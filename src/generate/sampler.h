#pragma once

// Token sampler: turns one row of logits into one token id.
//
// Deterministic for a given seed: the random source is xoshiro256++ seeded by SplitMix64 and
// the conversion of random bits into a probability is fixed, so a seeded run repeats exactly.
// A temperature of 0 or less is greedy decoding, which also records how close the decision
// was (`gap`, read by the speculative decoder's near-tie recheck).
//
// A Sampler is a plain value with no heap memory; it is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>

#include "generate/sampler_config.h"

namespace orvo {

// Largest number of candidates a non-greedy draw keeps (a top_k of 0 or above 255 means this).
inline constexpr size_t kMaxCandidates = 256;

struct Sampler {
    SamplerConfig config;
    uint64_t rng[4] = {};                  // xoshiro256 state words s0..s3
    uint32_t cand_ids[kMaxCandidates] = {};  // candidates of the last non-greedy draw, best first
    float cand_probs[kMaxCandidates] = {};   // their logits, then their probabilities
    float gap = 0;                         // last greedy draw: best minus second-best logit;
                                           // +inf after a non-greedy draw
};

// Copies `config`, seeds the generator (word k-1 = SplitMix64 output k of the seed, k = 1..4)
// and sets `gap` to +inf. Cannot fail.
void init_sampler(Sampler& s, const SamplerConfig& config);

// Picks one token from `logits` (at least one value). The repetition penalty rewrites `logits`
// in place. `recent` are the ids already in the sequence, oldest first; ids at or above the
// vocabulary size (image ids) are ignored. Greedy draws take no random numbers; other draws
// take one generator output (rarely two or three). Cannot fail; allocates nothing.
uint32_t sample_token(Sampler& s, std::span<float> logits, std::span<const uint32_t> recent);

// The building blocks, exposed for tests.
uint64_t splitmix64_output(uint64_t seed, uint64_t k);  // output number k (k >= 1) for `seed`
uint64_t xoshiro_next(uint64_t (&rng)[4]);              // one xoshiro256++ output
float uniform_f32(uint64_t (&rng)[4]);                  // a number in [0, 1) from the generator
// Number of candidates kept from probabilities in descending order: the min-p cut (first j >= 1
// with p_j < min_p x p_0; off when min_p <= 0 or one candidate), then the top-p cut (the first
// prefix whose running sum reaches top_p; off when top_p >= 1). At least 1 for a non-empty list.
size_t cut_candidates(std::span<const float> probs, float min_p, float top_p);

}  // namespace orvo

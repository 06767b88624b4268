#pragma once

// Seeded, deterministic random numbers for tests (SplitMix64 seeding a xoshiro256** state):
// the same seed gives the same sequence on every machine and compiler, unlike <random>'s
// distributions.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvo::test {

class Rng {
public:
    explicit Rng(uint64_t seed);
    uint64_t next_u64();
    // Uniform in [0, n) (n > 0).
    uint64_t below(uint64_t n);
    // Uniform float in [0, 1).
    float unit();
    // Uniform float in [lo, hi).
    float uniform(float lo, float hi) { return lo + (hi - lo) * unit(); }
    // Approximately normal (sum of four uniforms), mean 0, standard deviation `sd`.
    float normal(float sd = 1.0f);

private:
    uint64_t s_[4];
};

// `n` floats uniform in [-scale, scale).
std::vector<float> random_floats(uint64_t seed, size_t n, float scale = 1.0f);

}  // namespace orvo::test

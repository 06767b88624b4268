/*
 * Implements the test generator: the constructor fills the four-word state from successive
 * SplitMix64 outputs of the seed, and `next_u64` advances that state with the xoshiro256** step.
 * Every other draw is derived from `next_u64`.
 */
#include "support/random.h"

namespace orvo::test {

namespace {
uint64_t splitmix64(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

Rng::Rng(uint64_t seed) {
    for (auto& s : s_) s = splitmix64(seed);
}

uint64_t Rng::next_u64() {
    uint64_t result = rotl(s_[1] * 5, 7) * 9;
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

uint64_t Rng::below(uint64_t n) { return next_u64() % n; }

// The top 24 bits scaled by 2^-24 are exact in a float, so the result stays below 1.
float Rng::unit() { return static_cast<float>(next_u64() >> 40) * (1.0f / 16777216.0f); }

float Rng::normal(float sd) {
    float s = unit() + unit() + unit() + unit() - 2.0f;  // variance 4/12
    // Multiplying by sqrt(3) brings the variance to 1 before scaling by `sd`.
    return s * sd * 1.7320508f;
}

std::vector<float> random_floats(uint64_t seed, size_t n, float scale) {
    Rng r(seed);
    std::vector<float> v(n);
    for (auto& x : v) x = r.uniform(-scale, scale);
    return v;
}

}  // namespace orvo::test

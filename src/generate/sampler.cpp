#include "generate/sampler.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace orvo {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// True when any of the 16 values at p is strictly greater than `bound` (NaN never is).
inline bool block_has_above(const float* p, float bound) {
    const __m128 b = _mm_set1_ps(bound);
    __m128 m = _mm_cmpgt_ps(_mm_loadu_ps(p), b);
    m = _mm_or_ps(m, _mm_cmpgt_ps(_mm_loadu_ps(p + 4), b));
    m = _mm_or_ps(m, _mm_cmpgt_ps(_mm_loadu_ps(p + 8), b));
    m = _mm_or_ps(m, _mm_cmpgt_ps(_mm_loadu_ps(p + 12), b));
    return _mm_movemask_ps(m) != 0;
}

void apply_repetition_penalty(const SamplerConfig& c, std::span<float> logits, std::span<const uint32_t> recent) {
    if (c.repeat_penalty == 1.0f || c.repeat_last_n == 0) return;
    const size_t window = std::min<size_t>(recent.size(), c.repeat_last_n);
    for (size_t i = recent.size() - window; i < recent.size(); ++i) {
        const uint32_t id = recent[i];
        if (id >= logits.size()) continue;
        float& x = logits[id];
        if (x > 0.0f)
            x /= c.repeat_penalty;
        else
            x *= c.repeat_penalty;
    }
}

// Index of the largest value (lowest index among equals; a NaN wins only at index 0) and the
// gap to the largest value at any other index.
uint32_t greedy_pick(std::span<const float> logits, float& gap) {
    const size_t n = logits.size();
    const float* x = logits.data();
    float best = x[0];
    float second = -kInf;
    size_t best_i = 0;
    size_t i = 1;
    auto visit = [&](size_t j) {
        const float v = x[j];
        if (v > best) {
            second = best;
            best = v;
            best_i = j;
        } else if (v > second) {
            second = v;
        }
    };
    // Scalar up to the first block boundary, then blocks of 16 that are skipped whole when
    // nothing in them can change the best or the second-best value.
    for (; i < n && (i % 16) != 0; ++i) visit(i);
    for (; i + 16 <= n; i += 16) {
        if (!block_has_above(x + i, second)) continue;
        for (size_t j = i; j < i + 16; ++j) visit(j);
    }
    for (; i < n; ++i) visit(i);
    gap = best - second;
    return static_cast<uint32_t>(best_i);
}

// Fills the sampler's candidate arrays with the k largest logits in descending order; among
// equal logits the lower id stays ahead. Returns the number kept (min(k, n)).
size_t select_candidates(Sampler& s, std::span<const float> logits, size_t k) {
    const size_t n = logits.size();
    const float* x = logits.data();
    uint32_t* ids = s.cand_ids;
    float* vals = s.cand_probs;
    size_t count = 0;
    auto offer = [&](size_t j) {
        const float v = x[j];
        size_t pos;
        if (count < k) {
            pos = count++;
        } else {
            if (!(v > vals[k - 1])) return;
            pos = k - 1;  // the smallest kept value drops out
        }
        while (pos > 0 && v > vals[pos - 1]) {
            vals[pos] = vals[pos - 1];
            ids[pos] = ids[pos - 1];
            --pos;
        }
        vals[pos] = v;
        ids[pos] = static_cast<uint32_t>(j);
    };
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        if (count == k && !block_has_above(x + i, vals[k - 1])) continue;
        for (size_t j = i; j < i + 16; ++j) offer(j);
    }
    for (; i < n; ++i) offer(i);
    return count;
}

}  // namespace

uint64_t splitmix64_output(uint64_t seed, uint64_t k) {
    uint64_t z = seed + k * 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

uint64_t xoshiro_next(uint64_t (&s)[4]) {
    const uint64_t result = std::rotl(s[0] + s[3], 23) + s[0];
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
}

float uniform_f32(uint64_t (&rng)[4]) {
    const uint64_t r = xoshiro_next(rng);
    uint32_t e;
    if (r > 0x7FFFFF) {
        e = static_cast<uint32_t>(std::countl_zero(r));
    } else {
        const uint64_t r2 = xoshiro_next(rng);
        if (r2 != 0) {
            e = 41 + static_cast<uint32_t>(std::countl_zero(r2));
        } else {
            const uint32_t r3 = static_cast<uint32_t>(xoshiro_next(rng));
            e = 105 + static_cast<uint32_t>(std::countl_zero(r3 | 0x7FFu));
        }
    }
    const uint32_t bits = ((static_cast<uint32_t>(r) & 0x7FFFFFu) | 0x3F000000u) - e * 0x800000u;
    return std::bit_cast<float>(bits);
}

size_t cut_candidates(std::span<const float> probs, float min_p, float top_p) {
    const size_t k = probs.size();
    size_t kept = k;
    if (min_p > 0.0f && k > 1) {
        const float floor = min_p * probs[0];
        for (size_t j = 1; j < k; ++j) {
            if (probs[j] < floor) {
                kept = j;
                break;
            }
        }
    }
    if (top_p < 1.0f) {
        float run = 0.0f;
        for (size_t j = 0; j < kept; ++j) {
            run += probs[j];
            if (run >= top_p) {
                kept = j + 1;
                break;
            }
        }
    }
    return kept;
}

void init_sampler(Sampler& s, const SamplerConfig& config) {
    s.config = config;
    for (uint64_t k = 1; k <= 4; ++k) s.rng[k - 1] = splitmix64_output(config.seed, k);
    s.gap = kInf;
}

uint32_t sample_token(Sampler& s, std::span<float> logits, std::span<const uint32_t> recent) {
    const SamplerConfig& c = s.config;
    apply_repetition_penalty(c, logits, recent);
    s.gap = kInf;
    if (logits.empty()) return 0;  // callers guarantee a row; keep the routine total anyway

    if (!(c.temperature > 0.0f)) return greedy_pick(logits, s.gap);

    size_t k = (c.top_k >= 1 && c.top_k <= 255) ? c.top_k : kMaxCandidates;
    k = std::min(k, logits.size());
    k = select_candidates(s, logits, k);

    // Softmax over the candidates with the temperature, summed in candidate order.
    float* p = s.cand_probs;
    const float m = p[0];
    const float t = c.temperature;
    float sum = 0.0f;
    for (size_t j = 0; j < k; ++j) {
        p[j] = std::exp((p[j] - m) / t);
        sum += p[j];
    }
    for (size_t j = 0; j < k; ++j) p[j] /= sum;

    const size_t kept = cut_candidates(std::span<const float>(p, k), c.min_p, c.top_p);

    float mass = 0.0f;
    for (size_t j = 0; j < kept; ++j) mass += p[j];

    float target = uniform_f32(s.rng) * mass;
    for (size_t j = 0; j < kept; ++j) {
        target -= p[j];
        if (target <= 0.0f) return s.cand_ids[j];
    }
    return s.cand_ids[kept - 1];
}

}  // namespace orvo

/*
 * Draws music ids from a forward engine's logits. MusicRandom supplies 64-bit words, music_uniform
 * turns them into doubles in [0, 1), and draw applies the temperature, a min-p cut and one
 * cumulative pick. sample_music_tokens first prefills the prompt in chunks, then repeatedly draws
 * an id and feeds it back at the next position, writing a progress line per id when asked.
 */
#include "music/music_sampler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>

#include "generate/sampler.h"

namespace orvo {

MusicRandom::MusicRandom(uint64_t seed) {
    for (uint64_t k = 0; k < 4; ++k) state[k] = splitmix64_output(seed, k + 1);
}

uint64_t MusicRandom::next_word() { return xoshiro_next(state); }

double music_uniform(MusicRandom& random) {
    const uint64_t w = random.next_word();
    uint64_t z;
    // When at least one of w's top 12 bits is set, the leading-zero count z (0 to 11) picks the
    // binade and the low 52 bits become the fraction. z = 0 gives exponent field 1022 and a value
    // in [0.5, 1), and z = 1 gives one in [0.25, 0.5).
    if (w >= (uint64_t{1} << 52)) {
        z = static_cast<uint64_t>(std::countl_zero(w));
    } else {
        // When the top 12 bits are all zero, each further word adds its leading zeros, stopping at
        // the first nonzero word. z is capped at 1022, where exponent field 0 yields a subnormal.
        z = 12;
        for (;;) {
            const uint64_t more = random.next_word();
            z += static_cast<uint64_t>(std::countl_zero(more));  // 64 for a zero word
            if (more != 0 || z >= 1022) break;
        }
        if (z > 1022) z = 1022;
    }
    const uint64_t bits = ((1022 - z) << 52) | (w & ((uint64_t{1} << 52) - 1));
    return std::bit_cast<double>(bits);
}

namespace {

// Id of the largest logit: the first among equals; NaN never replaces the current best.
uint32_t best_id(std::span<const float> logits) {
    uint32_t best = 0;
    for (uint32_t i = 1; i < logits.size(); ++i)
        if (logits[i] > logits[best]) best = i;
    return best;
}

// One draw from `logits` at temperature `t` > 0 with the min-p cut; `q` has one slot per id.
uint32_t draw(std::span<const float> logits, double t, float min_p, std::span<double> q, MusicRandom& random) {
    if (logits.empty()) return 0;
    const uint32_t best = best_id(logits);
    // Subtracting the largest scaled logit makes the best term exp(0) = 1 and every other term at
    // most 1, so the sum is at least 1 and cannot overflow.
    const double top = static_cast<double>(logits[best]) / t;
    double sum = 0.0;
    for (size_t i = 0; i < logits.size(); ++i) {
        q[i] = std::exp(static_cast<double>(logits[i]) / t - top);
        sum += q[i];
    }
    // 1/sum is the best id's probability, so ids are kept when their probability is at least min_p
    // times the best's. With the best at 0.5 and min_p 0.035, the cut is 0.0175.
    const double cut = (1.0 / sum) * static_cast<double>(min_p);
    double kept = 0.0;
    for (size_t i = 0; i < logits.size(); ++i) {
        double v = q[i] / sum;
        if (v < cut) v = 0.0;
        q[i] = v;
        kept += v;
    }
    // Subtracts each kept mass from a uniform point in [0, kept) in id order; an id whose mass was
    // cut to zero is never returned.
    double x = music_uniform(random) * kept;
    for (uint32_t i = 0; i < logits.size(); ++i) {
        if (q[i] == 0.0) continue;
        x -= q[i];
        if (x <= 0.0) return i;
    }
    return best;  // rounding left a remainder
}

Status write_progress(Writer& w, uint64_t done, uint64_t total) {
    // Written piece by piece: a drawn id costs no allocation.
    if (auto s = w.write("{\"progress\":"); !s) return s;
    if (auto s = w.write_u64(done); !s) return s;
    if (auto s = w.write(",\"total\":"); !s) return s;
    if (auto s = w.write_u64(total); !s) return s;
    if (auto s = w.write("}\n"); !s) return s;
    return w.flush();
}

}  // namespace

Result<std::vector<uint32_t>> sample_music_tokens(ForwardEngine& engine, std::span<const uint32_t> prompt,
                                                  uint64_t max_new, float temperature, float min_p,
                                                  MusicRandom& random, Writer* progress) try {
    // Only the final chunk requests logits. Earlier chunks run with OutputMode::hidden, so 70 ids
    // on the CPU go as 32, 32 and 6.
    const uint64_t chunk = engine.on_gpu() ? 128 : 32;
    for (uint64_t start = 0; start < prompt.size(); start += chunk) {
        const uint64_t count = std::min<uint64_t>(chunk, prompt.size() - start);
        const OutputMode mode = start + count == prompt.size() ? OutputMode::last : OutputMode::hidden;
        if (auto s = engine.forward(prompt.subspan(start, count), start, mode); !s) return fail(s.error());
    }
    // One scratch row the size of the logits row, reused by every draw.
    std::vector<double> q(engine.last_logits().size());
    std::vector<uint32_t> out;
    if (max_new == 0) return out;
    // The reservation is capped by the context length, so a huge max_new does not allocate ahead.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(max_new, engine.context_length() + 1)));
    const double t = static_cast<double>(temperature);
    uint64_t position = prompt.size();
    for (uint64_t drawn = 0;;) {
        const std::span<const float> logits = engine.last_logits();
        const uint32_t id = temperature <= 0.0f ? best_id(logits) : draw(logits, t, min_p, q, random);
        out.push_back(id);
        // The total written is max_new even when "<E>" ends the run sooner.
        if (progress != nullptr)
            if (auto s = write_progress(*progress, drawn + 1, max_new); !s) return fail(s.error());
        if (id == 1) break;  // "<E>"
        if (++drawn == max_new) break;
        // The id just drawn is fed at position prompt.size() + drawn; the ContextFull check before
        // that forward call is made only on the GPU.
        if (engine.on_gpu() && position >= engine.context_length()) return fail(EngineError::ContextFull);
        const uint32_t one[1] = {id};
        if (auto s = engine.forward(one, position, OutputMode::last); !s) return fail(s.error());
        ++position;
    }
    out.shrink_to_fit();
    return out;
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

}  // namespace orvo

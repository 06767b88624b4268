#pragma once

// The music command's generation loop: runs a prompt through the model, then draws ids one at
// a time from the model's logits (temperature and a relative probability cut, min-p) until it
// has the requested number or has drawn "<E>". No prefix reuse, no drafting, no penalties.

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/writer.h"
#include "generate/generator.h"

namespace orvo {

// The random source of a music run: xoshiro256++ seeded through SplitMix64 (state word k-1 =
// SplitMix64 output k of the seed). One per command run, so requests served one after another
// continue one stream.
struct MusicRandom {
    uint64_t state[4] = {};
    explicit MusicRandom(uint64_t seed);
    uint64_t next_word();  // one generator output
};

// A uniform f64 in [0, 1) from the random source: one word, and more only when its top 12 bits
// are all 0 (they then extend the exponent).
double music_uniform(MusicRandom& random);

// The relative probability cut every caller passes.
inline constexpr float kMusicMinP = 0.035f;

// Prefills `prompt` at positions 0.. (chunks of 32 ids on the CPU, 128 on the GPU) and draws up
// to `max_new` ids. With temperature <= 0 the draw is greedy (lowest id among equal logits) and
// takes no random words. With `progress`, one line {"progress":D,"total":M} is written and
// flushed after every drawn id. The result holds the drawn ids, a final "<E>" included; the
// last drawn id is not run through the model. The logits row must have `vocab` values.
// Errors: the forward pass's (ContextFull, CudaError, ...), the progress writer's, OutOfMemory.
Result<std::vector<uint32_t>> sample_music_tokens(ForwardEngine& engine, std::span<const uint32_t> prompt,
                                                  uint64_t max_new, float temperature, float min_p,
                                                  MusicRandom& random, Writer* progress);

}  // namespace orvo

#pragma once

#include <cstdint>

namespace orvo {

// The sampling settings handed to a sampler. The command line fills it from its options, the
// HTTP chat handler builds one per request; each creator validates the values it accepts.
struct SamplerConfig {
    uint64_t seed = 0;             // seed of the sampler's random generator
    float temperature = 0.7f;      // softmax temperature; 0 or less is greedy
    uint32_t top_k = 40;           // candidates kept; 0 = no bound of its own
    float top_p = 0.9f;            // nucleus mass; 1 or more disables the cut
    float min_p = 0.0f;            // minimum probability relative to the best; 0 disables
    float repeat_penalty = 1.1f;   // repetition penalty factor; 1 disables
    uint32_t repeat_last_n = 64;   // window of the penalty in recent ids; 0 disables
};

}  // namespace orvo

#pragma once

// A seeded random "gemma4-assistant" drafter for a tiny gemma4 target (see tiny_model.h): its
// layers bind to the target's last two KV-owning layers, so its geometry follows the target's.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/tiny_model.h"

namespace orvo::test {

struct TinyAssistantOptions {
    uint64_t n_embd = 32;                 // the drafter's own width
    uint64_t n_head = 4;
    uint64_t n_ff = 64;
    std::vector<bool> sliding_pattern = {true, false};  // one entry per drafter layer
    uint64_t seed = 11;
    std::set<std::string> omit_tensors;   // full names left out
    uint64_t out_width_override = 0;      // embedding_length_out other than the target's width
};

// Writes the drafter for `target` to `path`; fails the current test on error.
void write_tiny_assistant(const TinyModelOptions& target, const TinyAssistantOptions& o, const std::string& path);

}  // namespace orvo::test

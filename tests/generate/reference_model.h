#pragma once

// An independent double-precision implementation of the seven architectures' forward pass,
// written from the model equations for tests. It reads a GGUF file, turns every tensor into
// doubles with the test support's reference dequantizer, and computes the logits of every
// position of a token sequence in one causal pass. Slow and simple on purpose.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/model_config.h"

namespace orvo::test {

struct RefModel {
    ModelConfig c;
    // Read from the file's keys here rather than taken from `c`: the layers to run (qwen35
    // prediction blocks left out), each layer's KV heads, which gemma layers slide.
    uint64_t layers = 0;
    std::vector<uint64_t> kv_heads;
    std::vector<bool> sliding;
    std::map<std::string, std::vector<double>> t;  // tensors by name, row-major (rows of dims[0])
    std::map<std::string, std::vector<uint64_t>> dims;

    bool has(const std::string& name) const { return t.count(name) != 0; }
    const std::vector<double>& at(const std::string& name) const { return t.at(name); }
};

// Loads every tensor of the file (fails the test on error).
RefModel load_ref_model(const std::string& path);

// Logits (n_vocab values) after each of ids[0 .. n), positions 0 .. n - 1.
std::vector<std::vector<double>> ref_logits(const RefModel& m, const std::vector<uint32_t>& ids);

}  // namespace orvo::test

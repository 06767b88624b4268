#pragma once

// Tiny image projectors ("mmproj", Gemma 3 kind) for tests: the clip.* keys, the vision
// tower's tensors with seeded random values of chosen types, and the values as stored (after
// quantization) for reference computations.
//
//   TinyProjectorOptions o;
//   o.weight_type = GgufTensorType::Q8_0;
//   o.tensor_types["ln1.weight"] = GgufTensorType::F16;   // that suffix in every block
//   auto p = make_tiny_projector(o);
//   p.writer.write(dir.file("mmproj.gguf"));
//   p.values["v.blk.0.attn_q.weight"]                      // f32 values as the file holds them

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cpu/tensor_type.h"
#include "support/gguf_writer.h"

namespace orvo::test {

struct TinyProjectorOptions {
    std::string architecture = "clip";
    std::optional<std::string> projector_type = "gemma3";  // none: no clip.projector_type key
    uint64_t image_size = 224;
    uint64_t patch_size = 14;
    uint64_t width = 32;
    uint64_t ffn_width = 64;
    uint64_t blocks = 2;
    uint64_t heads = 4;
    uint64_t projection_dim = 64;
    std::optional<float> layer_norm_eps = 1e-6f;  // none: no epsilon key
    std::vector<float> image_mean = {0.5f, 0.45f, 0.4f};
    std::vector<float> image_std = {0.5f, 0.55f, 0.6f};
    GgufTensorType weight_type = GgufTensorType::F32;  // every matrix (the patch embedding too)
    // Type per tensor: a full name or a block suffix ("ln1.weight"). Vectors stay F32 unless named.
    std::map<std::string, GgufTensorType> tensor_types;
    std::set<std::string> omit_tensors;   // full names left out
    std::set<std::string> omit_keys;      // metadata keys left out
    bool patch_embd_4d = true;            // [P, P, 3, D] as real files store it; else [3P^2, D]
    float weight_scale = 1.0f;            // multiplies every random matrix
    uint64_t seed = 1;
    bool keep_values = true;              // false: `values` stays empty (large benchmark projectors)
    std::function<void(GgufWriter&)> extra_metadata;
};

struct TinyProjector {
    GgufWriter writer;
    std::map<std::string, std::vector<float>> values;  // every tensor as f32, as stored
};

TinyProjector make_tiny_projector(const TinyProjectorOptions& o);
void write_tiny_projector(const TinyProjectorOptions& o, const std::string& path);

// The cache key of the projector file at `path` (projector_encoder_key of the path and the
// file's bytes), as an encoder of it computes it.
uint64_t projector_file_key(const std::string& path);

}  // namespace orvo::test

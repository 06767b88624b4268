#pragma once

// Image projector ("mmproj") files of the Gemma 3 kind: the validated hyper-parameters of the
// vision tower with the opened file, and the checked lookup of the tower's tensors.
//
// Ownership: an MmprojHeader owns its GgufFile (tensors are used in place) and borrows the
// worker pool the tower runs on. Threads: one encode at a time per header (`stage_ns` is a
// plain field written by the encode).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/io.h"
#include "cpu/worker_pool.h"
#include "model/gguf.h"
#include "vision/preprocess.h"

namespace orvo {

// Process-wide cap on the tower blocks run (none: every block). Set only by `vision-embed`
// from ORVO_VLAYERS, before any header is loaded.
inline std::optional<uint64_t> vision_layer_limit;

// Stage names of `stage_ns`, in order.
inline constexpr std::array<std::string_view, 8> kVisionStageNames = {"patch",  "qkv",      "scores", "softmax",
                                                                      "attn.v", "attn.out", "ffn",    "post"};

struct MmprojHeader {
    GgufFile file;                   // the projector; owned
    uint64_t image_size = 0;         // S: side of the square input image
    uint64_t patch_size = 0;         // P: side of one patch
    uint64_t width = 0;              // D: hidden width of the tower
    uint64_t ffn_width = 0;          // F: inner width of the feed-forward blocks
    uint64_t block_count = 0;        // L: blocks run (capped by vision_layer_limit)
    uint64_t head_count = 0;         // H
    uint64_t projection_dim = 0;     // E: width of an output row (the language model's width)
    uint64_t pool_factor = 4;        // K: side of the average-pooling window
    float layer_norm_eps = 1e-6f;
    std::array<float, 3> image_mean{};  // R, G, B
    std::array<float, 3> image_std{};
    WorkerPool* pool = nullptr;      // borrowed
    std::array<uint64_t, 8> stage_ns{};  // time per stage of the last encode (kVisionStageNames)
};

// Opens and checks a projector. Errors: open_gguf's; NotAnMmproj (general.architecture not
// "clip", clip.projector_type absent or not a string); UnsupportedProjector (a projector type
// other than "gemma3"); BadMmproj (mean or std missing or shorter than three f32 values, a
// size key missing, or sizes the tower cannot run: patch size 0, no output tokens, no heads,
// heads that do not divide the width, a width of 0). On failure the file is closed.
Result<MmprojHeader> mmproj_load_header(const IoContext& io, const std::string& path, WorkerPool* pool);

// Rows of one encoded image: ((S / P) / K) squared.
uint64_t image_token_count(const MmprojHeader& h);

// The letterbox normalisation of the projector's input (image size, mean, std).
inline ImageNormalization image_normalization(const MmprojHeader& h) { return {h.image_size, h.image_mean, h.image_std}; }

// The tensor `name` of the projector. MissingTensor after writing "mmproj is missing tensor
// <name>" on standard error.
Result<const GgufTensor*> mmproj_tensor(const MmprojHeader& h, std::string_view name);

}  // namespace orvo

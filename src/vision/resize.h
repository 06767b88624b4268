#pragma once

// Separable triangle-filter (bilinear) resampling of RGB pixels with 22-bit fixed-point
// weights and an 8-bit intermediate image, horizontal pass first. Used to letterbox images
// for the vision encoder and by the radiograph commands for their network input.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"

namespace orvo {

// The coefficients of one axis.
struct ResizeWeights {
    uint64_t ksize = 0;                             // taps per output position: 2 * ceil(support) + 1
    std::vector<std::pair<int32_t, int32_t>> bounds;  // per output position: first input, taps used
    std::vector<int32_t> weights;                   // out_size x ksize, scaled by 2^22 (unused taps 0)
};

// Coefficients for resampling `in_size` samples to `out_size`. OutOfMemory.
Result<ResizeWeights> resize_weights(uint64_t in_size, uint64_t out_size);

// Resamples packed RGB pixels (in_width x in_height) to out_width x out_height. A pass whose
// size does not change is skipped (equal sizes return an exact copy). OutOfMemory, also for
// sizes whose byte counts overflow.
Result<std::vector<uint8_t>> resize_rgb(std::span<const uint8_t> pixels, uint64_t in_width, uint64_t in_height,
                                        uint64_t out_width, uint64_t out_height);

}  // namespace orvo

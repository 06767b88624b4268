#pragma once

// The vision encoder's input: an image scaled to fit a square of side S without changing
// its aspect ratio, centred on a black square (letterbox), then normalised per channel into
// planar floats (all of R row by row, then G, then B).

#include <array>
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "vision/image.h"

namespace orvo {

// Where a W x H image lands on the S x S square: its resampled size and its top-left corner.
struct LetterboxPlacement {
    uint64_t width = 0, height = 0;
    uint64_t x = 0, y = 0;
};

// scale = min(S / W, S / H) and the sizes ceil(W * scale), ceil(H * scale) (each at most S),
// all in single precision; the corner is ((S - width) / 2, (S - height) / 2).
LetterboxPlacement letterbox_placement(uint64_t S, uint64_t W, uint64_t H);

// The normalisation of the encoder input, from the projector.
struct ImageNormalization {
    uint64_t image_size = 0;               // S
    std::array<float, 3> mean{}, std{};    // R, G, B
};

// S x S x 3 planar floats: each byte v of channel c becomes (v / 255 - mean[c]) / std[c];
// the border is black. OutOfMemory.
Result<std::vector<float>> vision_preprocess(const ImageNormalization& norm, const Image& image);

}  // namespace orvo

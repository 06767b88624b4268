#pragma once

// An independent double-precision vision tower, written from the definition of the Gemma 3
// projector (patch embedding, pre-norm blocks, final LayerNorm, 4 x 4 pooling, RMS norm with a
// learned scale, projection), over the values a tiny projector stores.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/tiny_projector.h"

namespace orvo::test {

// T x E output rows for the planar S x S x 3 image, running `blocks` blocks.
std::vector<double> reference_vision_encode(const TinyProjectorOptions& o,
                                            const std::map<std::string, std::vector<float>>& values,
                                            const std::vector<float>& planar, uint64_t blocks);

}  // namespace orvo::test

#pragma once

#include <cstdint>

#include "cpu/tensor_type.h"

namespace orvo {

// A view of one two-dimensional weight tensor inside the mapped model file. Owns nothing;
// valid while the file is open (and, for `repacked`, while the owner of that copy lives).
// Every CPU matrix kernel takes one.
struct WeightMatrix {
    uint64_t rows = 0;                  // tensor dims[1] (1 for a one-dimensional tensor)
    uint64_t cols = 0;                  // row length in values (dims[0])
    const uint8_t* data = nullptr;      // first row, plain GGUF block layout
    uint64_t row_bytes = 0;             // (cols / block size) * block bytes
    const uint8_t* repacked = nullptr;  // four-row-group copy of the rows, or null
    GgufTensorType type = GgufTensorType::F32;
};

// An f32 vector view (norm weights, biases) inside the mapping.
struct VectorView {
    const float* data = nullptr;
    uint64_t len = 0;
};

}  // namespace orvo

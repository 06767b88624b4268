#pragma once

// Views of weight tensors inside the mapped model file. Taking a view reads no weight byte:
// it looks the tensor up, checks its type and shape and that its rows lie inside the file,
// and records where the rows start. Views own nothing and are valid while the file is open.
// All functions may run on any thread (log lines go through the log lock).

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "cpu/weight_matrix.h"
#include "model/gguf.h"

namespace orvo {

// A two-dimensional view of tensor `name`: rows = dims[1] (1 for a one-dimensional tensor;
// dimensions past the second are not looked at), cols = dims[0], row_bytes from the block
// tables, repacked = null. Accepted types: F32, F16, BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q4_K,
// Q5_K, Q6_K. Errors, each logged:
//   MissingTensor         no such tensor                 "missing tensor: <name>"
//   UnsupportedQuantType  type not accepted              "tensor <name>: type <type> unsupported (UnsupportedQuantType)"
//   BadTensorShape        cols not a whole number of blocks (same line with BadTensorShape)
//   Truncated             rows x row_bytes do not lie inside the tensor's data in the file
//                         "tensor <name>: data runs past the end of the file (Truncated)"
Result<WeightMatrix> get_weight_matrix(const GgufFile& file, std::string_view name);

// The same checks and results without any log line (the caller treats MissingTensor as absent).
Result<WeightMatrix> get_weight_matrix_optional(const GgufFile& file, std::string_view name);

// An f32 view of exactly `expected_len` values. Nothing is logged. Errors: MissingTensor
// (absent); BadNormTensor (not F32, element count not `expected_len`, or data not 4-byte
// aligned in the mapping); Truncated (data not inside the file).
Result<VectorView> get_vector_optional(const GgufFile& file, std::string_view name, uint64_t expected_len);

// "tensor <name>: type <type> unsupported (<Name>)" at error level.
void log_tensor_type_unsupported(std::string_view name, uint32_t type, EngineError error);
// "missing tensor: <name>" at error level.
void log_missing_tensor(std::string_view name);

}  // namespace orvo

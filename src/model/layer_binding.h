#pragma once

// Per-layer tensor binding of the CPU model loader (internal to src/model).

#include <vector>

#include "model/cpu_model.h"

namespace orvo {

// Binds layers 0 .. layers.size() - 1 of `file` into `layers` (each cleared first), checking
// every matrix and vector against `c`. Counts the delta-rule layers into `linear_count`.
// Returns the first failure (MissingTensor, UnsupportedQuantType, BadTensorShape,
// BadNormTensor).
Status bind_layers(const GgufFile& file, const ModelConfig& c, const WeightMatrix& token_embd,
                   std::vector<CpuLayer>& layers, uint64_t& linear_count);

// A matrix with `cols` columns and between 1 and `max_rows` rows (per-layer feed-forward
// widths of gemma models); refusals are logged.
Result<WeightMatrix> get_weight_matrix_checked_rows(const GgufFile& file, const std::string& name, uint64_t cols,
                                                    uint64_t max_rows);

}  // namespace orvo

#pragma once

// Checked weight binding shared by the CPU model loader, the per-layer binder and the drafter
// loader. Every view taken here is compared with the size the engine will use it at, so that
// no file can make a kernel read or write outside a tensor or a buffer.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "cpu/weight_matrix.h"
#include "model/gguf.h"
#include "model/model_config.h"

// Assigns the value of a Result expression to `dst`, or returns its error from the enclosing
// function (which returns a Result or Status).
#define ORVO_TRY_ASSIGN(dst, expr)              \
    do {                                        \
        auto orvo_result_ = (expr);             \
        if (!orvo_result_) return std::unexpected(orvo_result_.error()); \
        (dst) = std::move(*orvo_result_);       \
    } while (0)

namespace orvo {

// Expected shape of a matrix: `cols` exactly; `rows` exactly, or at least `rows` when
// `rows_at_least` (embedding and output matrices may be padded past the vocabulary).
struct MatrixShape {
    uint64_t cols = 0;
    uint64_t rows = 0;
    bool rows_at_least = false;
};

// "blk.<i>.<suffix>".
std::string layer_tensor_name(uint64_t layer, std::string_view suffix);

// A required matrix of the given shape. MissingTensor, UnsupportedQuantType and BadTensorShape
// are logged ("missing tensor: <name>" / "tensor <name>: type <type> unsupported (<Name>)").
Result<WeightMatrix> bind_matrix(const GgufFile& file, std::string_view name, MatrixShape shape);

// A required f32 vector of exactly `len` values: MissingTensor (absent), BadNormTensor (not F32
// or another length); nothing logged.
Result<VectorView> bind_vector(const GgufFile& file, std::string_view name, uint64_t len);

// An optional f32 vector: absent or not F32 gives an empty view; an F32 tensor whose length is
// not `len` is refused with BadTensorShape (logged as a shape error).
Result<VectorView> bind_vector_optional(const GgufFile& file, std::string_view name, uint64_t len);

// Logs the shape-refusal line for `name` and returns BadTensorShape.
EngineError refuse_shape(std::string_view name, uint32_t type);

}  // namespace orvo

/*
 * Looks up weight tensors by name in a GGUF file and checks each one against the shape the engine
 * expects before handing out a view. A mismatch is logged through refuse_shape and returned as
 * BadTensorShape.
 */
#include "model/binding.h"

#include "model/weights.h"

namespace orvo {

// Layer 3 with suffix "attn_q.weight" gives "blk.3.attn_q.weight".
std::string layer_tensor_name(uint64_t layer, std::string_view suffix) {
    std::string s = "blk.";
    s += std::to_string(layer);
    s += '.';
    s += suffix;
    return s;
}

EngineError refuse_shape(std::string_view name, uint32_t type) {
    log_tensor_type_unsupported(name, type, EngineError::BadTensorShape);
    return EngineError::BadTensorShape;
}

Result<WeightMatrix> bind_matrix(const GgufFile& file, std::string_view name, MatrixShape shape) {
    auto m = get_weight_matrix(file, name);
    if (!m) return m;
    // Columns must always match exactly. With rows_at_least, an expected 32000 rows accepts a file
    // matrix of 32064.
    bool rows_ok = shape.rows_at_least ? m->rows >= shape.rows : m->rows == shape.rows;
    if (m->cols != shape.cols || !rows_ok) return fail(refuse_shape(name, static_cast<uint32_t>(m->type)));
    return m;
}

Result<VectorView> bind_vector(const GgufFile& file, std::string_view name, uint64_t len) {
    return get_vector_optional(file, name, len);
}

// An absent or non-F32 tensor gives an empty view and no error. An F32 one that the lookup rejects
// as BadNormTensor is logged and returned as BadTensorShape; other errors pass through unchanged.
Result<VectorView> bind_vector_optional(const GgufFile& file, std::string_view name, uint64_t len) {
    const GgufTensor* t = find_gguf_tensor(file, name);
    if (t == nullptr || t->type != static_cast<uint32_t>(GgufTensorType::F32)) return VectorView{};
    auto v = get_vector_optional(file, name, len);
    if (!v) {
        if (v.error() == EngineError::BadNormTensor) return fail(refuse_shape(name, t->type));
        return fail(v.error());
    }
    return v;
}

}  // namespace orvo

/*
 * Builds views of weight tensors in a GGUF file. take_matrix looks a tensor up and checks its
 * type, that its columns are whole blocks, and that rows times row bytes fit inside its data. It
 * logs each failure only when asked. get_weight_matrix and its optional twin differ only in that
 * logging flag. get_vector_optional runs the same bounds check for F32 vectors and also requires
 * float alignment. The two log helpers each build one error line.
 */
#include "model/weights.h"

#include <string>

#include "common/log.h"

namespace orvo {

void log_tensor_type_unsupported(std::string_view name, uint32_t type, EngineError error) {
    std::string m = "tensor ";
    m += name;
    m += ": type ";
    m += tensor_type_name(type);
    m += " unsupported (";
    m += error_name(error);
    m += ")";
    log_error(m);
}

void log_missing_tensor(std::string_view name) {
    std::string m = "missing tensor: ";
    m += name;
    log_error(m);
}

namespace {

Result<WeightMatrix> take_matrix(const GgufFile& file, std::string_view name, bool log) {
    const GgufTensor* t = find_gguf_tensor(file, name);
    if (!t) {
        if (log) log_missing_tensor(name);
        return fail(EngineError::MissingTensor);
    }
    if (!is_weight_matrix_type(t->type)) {
        if (log) log_tensor_type_unsupported(name, t->type, EngineError::UnsupportedQuantType);
        return fail(EngineError::UnsupportedQuantType);
    }
    // bs is the number of values per block and bb the bytes per block. For example, 4096 columns
    // with 32-value blocks of 18 bytes give 128 blocks and 2304 row bytes.
    const uint64_t bs = block_size_of(t->type), bb = block_bytes_of(t->type);
    WeightMatrix m;
    m.cols = t->dims[0];
    if (m.cols % bs != 0) {
        if (log) log_tensor_type_unsupported(name, t->type, EngineError::BadTensorShape);
        return fail(EngineError::BadTensorShape);
    }
    m.rows = t->n_dims >= 2 ? t->dims[1] : 1;
    m.row_bytes = m.cols / bs * bb;
    // Kernels read rows x row_bytes from `data`: that must lie inside the tensor's bytes.
    uint64_t total;
    // The overflow check stops a huge row count from wrapping to a small total that would pass the
    // size test. A null data pointer is accepted only when no byte is read.
    if (__builtin_mul_overflow(m.rows, m.row_bytes, &total) || total > t->data.size() ||
        (total != 0 && t->data.data() == nullptr)) {
        if (log) {
            std::string msg = "tensor ";
            msg += name;
            msg += ": data runs past the end of the file (Truncated)";
            log_error(msg);
        }
        return fail(EngineError::Truncated);
    }
    m.data = t->data.data();
    m.repacked = nullptr;
    m.type = static_cast<GgufTensorType>(t->type);
    return m;
}

}  // namespace

Result<WeightMatrix> get_weight_matrix(const GgufFile& file, std::string_view name) { return take_matrix(file, name, true); }

Result<WeightMatrix> get_weight_matrix_optional(const GgufFile& file, std::string_view name) {
    return take_matrix(file, name, false);
}

Result<VectorView> get_vector_optional(const GgufFile& file, std::string_view name, uint64_t expected_len) {
    const GgufTensor* t = find_gguf_tensor(file, name);
    if (!t) return fail(EngineError::MissingTensor);
    // An empty element count counts as a bad tensor, just as a wrong count does.
    auto n = t->element_count();
    if (t->type != static_cast<uint32_t>(GgufTensorType::F32) || !n || *n != expected_len)
        return fail(EngineError::BadNormTensor);
    uint64_t bytes;
    if (__builtin_mul_overflow(expected_len, 4, &bytes) || bytes > t->data.size() ||
        (expected_len != 0 && t->data.data() == nullptr))
        return fail(EngineError::Truncated);
    // This runs after the bounds check, so a tensor that is both truncated and misaligned reports
    // Truncated.
    if (reinterpret_cast<uintptr_t>(t->data.data()) % alignof(float) != 0) return fail(EngineError::BadNormTensor);
    return VectorView{reinterpret_cast<const float*>(t->data.data()), expected_len};
}

}  // namespace orvo

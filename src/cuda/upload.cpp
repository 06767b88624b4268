// Device memory of the engine and the upload of weights into the kernels' device layouts.

#include <cstring>
#include <new>
#include <string>

#include "common/log.h"
#include "cpu/tensor_type.h"
#include "cuda/engine.h"
#include "model/binding.h"
#include "model/weights.h"

namespace orvo {

namespace {

// Per kernel weight type: values and GGUF bytes per block, and the planes the upload makes
// (byte ranges of the GGUF block, one plane each); whole-block types have one plane.
struct PlaneRange {
    uint32_t first, bytes;
};
struct TypeLayout {
    uint32_t block_values;
    uint32_t block_bytes;
    uint32_t planes;  // 0: the tensor's bytes unchanged in plane0
    PlaneRange plane[4];
};

const TypeLayout& layout_of(uint32_t type) {
    static constexpr TypeLayout kLayouts[kWeightTypeCount] = {
        {256, 144, 0, {}},                                     // q4k: whole blocks
        {256, 210, 4, {{0, 128}, {128, 64}, {192, 16}, {208, 2}}},  // q6k: ql, qh, scales, d
        {32, 34, 2, {{2, 32}, {0, 2}}},                        // q8_0: qs, d
        {32, 18, 2, {{2, 16}, {0, 2}}},                        // q4_0: qs, d
        {256, 176, 0, {}},                                     // q5k: whole blocks
        {32, 20, 3, {{4, 16}, {0, 2}, {2, 2}}},                // q4_1: qs, d, m
        {32, 22, 3, {{6, 16}, {0, 2}, {2, 4}}},                // q5_0: qs, d, qh
        {32, 24, 0, {}},                                       // q5_1: no GGUF type maps here
    };
    return kLayouts[type];
}

}  // namespace

int cuda_weight_type_of(uint32_t gguf_type) {
    switch (static_cast<GgufTensorType>(gguf_type)) {
        case GgufTensorType::Q4_K: return kWeightQ4K;
        case GgufTensorType::Q6_K: return kWeightQ6K;
        case GgufTensorType::Q8_0: return kWeightQ8_0;
        case GgufTensorType::Q4_0: return kWeightQ4_0;
        case GgufTensorType::Q5_K: return kWeightQ5K;
        case GgufTensorType::Q4_1: return kWeightQ4_1;
        case GgufTensorType::Q5_0: return kWeightQ5_0;
        default: return -1;
    }
}

void log_tensor_not_on_cuda(std::string_view name, std::string_view type_name) {
    std::string line = "tensor ";
    line += name;
    line += ": type ";
    line += type_name;
    line += " is not supported on the CUDA engine";
    log_error(line);
}

Result<CUdeviceptr> cuda_alloc(CudaEngine& e, uint64_t bytes) {
    CudaDriver& d = e.driver;
    CUdeviceptr p = 0;
    const CUresult r = d.cuMemAlloc(&p, bytes < 16 ? 16 : bytes);
    if (r == kCudaOutOfMemory) return fail(EngineError::OutOfMemory);
    if (auto s = cuda_check(d, r, "cuMemAlloc"); !s) return fail(s.error());
    try {
        e.allocations.push_back(p);
    } catch (const std::bad_alloc&) {
        (void)d.cuMemFree(p);  // unrecorded, so the teardown would never free it
        return fail(EngineError::OutOfMemory);
    }
    return p;
}

Result<CUdeviceptr> cuda_alloc_upload(CudaEngine& e, const void* host, uint64_t bytes) {
    auto p = cuda_alloc(e, bytes);
    if (!p) return p;
    if (auto s = cuda_upload_sync(e.driver, *p, host, bytes); !s) return fail(s.error());
    return p;
}

Result<CUdeviceptr> cuda_upload_vector(CudaEngine& e, const GgufFile& file, std::string_view name, uint64_t len) {
    const GgufTensor* t = find_gguf_tensor(file, name);
    if (t == nullptr) return fail(EngineError::MissingTensor);
    // Kernels read `len` values; a shorter or longer vector belongs to another model.
    if (t->type != static_cast<uint32_t>(GgufTensorType::F32) || t->element_count() != len ||
        t->data.size() != len * 4)
        return fail(EngineError::BadNormTensor);
    return cuda_alloc_upload(e, t->data.data(), t->data.size());
}

Result<CudaMatrix> cuda_upload_matrix(CudaEngine& e, const GgufFile& file, std::string_view name,
                                      CudaMatrixShape shape) {
    const GgufTensor* t = find_gguf_tensor(file, name);
    if (t == nullptr) {
        log_missing_tensor(name);
        return fail(EngineError::MissingTensor);
    }
    const int type = cuda_weight_type_of(t->type);
    if (type < 0) {
        log_tensor_not_on_cuda(name, tensor_type_name(t->type));
        return fail(EngineError::UnsupportedQuantType);
    }
    const TypeLayout& lay = layout_of(static_cast<uint32_t>(type));
    const uint64_t cols = t->dims[0];
    if (cols % lay.block_values != 0 || cols % 32 != 0) return fail(EngineError::UnsupportedShape);
    const uint64_t file_rows = t->n_dims >= 2 ? t->dims[1] : 1;
    const bool rows_ok = shape.rows_at_least ? file_rows >= shape.rows : file_rows == shape.rows;
    if (cols != shape.cols || !rows_ok || shape.rows > UINT32_MAX || cols > UINT32_MAX)
        return fail(refuse_shape(name, t->type));
    const uint64_t rows = shape.rows;  // a padded matrix is used for its first rows only
    const uint64_t bpr = cols / lay.block_values;
    uint64_t total = 0, bytes = 0;
    if (__builtin_mul_overflow(rows, bpr, &total) || __builtin_mul_overflow(total, lay.block_bytes, &bytes) ||
        t->data.size() < bytes)
        return fail(EngineError::UnsupportedShape);

    CudaMatrix m;
    m.mat.rows = static_cast<uint32_t>(rows);
    m.mat.cols = static_cast<uint32_t>(cols);
    m.mat.type = static_cast<uint32_t>(type);
    m.mat.blocks_per_row = static_cast<uint32_t>(bpr);
    m.host_type = m.mat.type;
    uint64_t* planes[4] = {&m.mat.plane0, &m.mat.plane1, &m.mat.plane2, &m.mat.plane3};

    if (lay.planes == 0) {
        auto p = cuda_alloc_upload(e, t->data.data(), bytes);
        if (!p) return fail(p.error());
        m.mat.plane0 = *p;
        return m;
    }
    // One host array per plane, filled in one pass over the blocks in file order.
    std::vector<uint8_t> host[4];
    try {
        for (uint32_t i = 0; i < lay.planes; ++i) host[i].resize(total * lay.plane[i].bytes);
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
    const uint8_t* src = t->data.data();
    for (uint64_t b = 0; b < total; ++b, src += lay.block_bytes)
        for (uint32_t i = 0; i < lay.planes; ++i)
            std::memcpy(host[i].data() + b * lay.plane[i].bytes, src + lay.plane[i].first, lay.plane[i].bytes);
    for (uint32_t i = 0; i < lay.planes; ++i) {
        auto p = cuda_alloc_upload(e, host[i].data(), host[i].size());
        if (!p) return fail(p.error());
        *planes[i] = *p;
    }
    return m;
}

}  // namespace orvo

/*
 * Builds the kernel names that are looked up in the embedded image. format_mq_kernel_name joins
 * the type, op and shape word tables into a zero-terminated name. kernel_image_entry_names lists
 * every entry in the image's order and calls the formatter for the 96 mat-vec entries.
 */
#include "cuda/kernels/kernel_names.h"

#include <cstring>

namespace orvo {

size_t format_mq_kernel_name(uint32_t type, uint32_t op, uint32_t shape, char (&buf)[kMqNameCapacity]) {
    buf[0] = '\0';
    // The range check runs before any word table is indexed, so a bad code leaves buf empty
    // instead of reading past an array.
    if (type >= kWeightTypeCount || op >= kMqOpCount || shape >= kMqShapeCount) return 0;
    size_t n = 0;
    for (const char* part : {"k_mq_", kMqTypeWords[type], "_", kMqOpWords[op], "_", kMqShapeWords[shape]}) {
        const size_t len = std::strlen(part);
        std::memcpy(buf + n, part, len);
        n += len;
    }
    buf[n] = '\0';
    return n;
}

std::vector<std::string> kernel_image_entry_names() {
    std::vector<std::string> names = {"k_embed",   "k_dequant_f16", "k_rmsnorm",    "k_to_half",
                                      "k_act_mul", "k_rmsnorm_add", "k_norm_quant", "k_addnorm_quant"};
    // The image's type order is not the order of the weight type codes: q5k comes second here but
    // has code 4.
    static constexpr uint32_t module_type_order[kWeightTypeCount] = {
        kWeightQ4K, kWeightQ5K, kWeightQ6K, kWeightQ8_0, kWeightQ4_0, kWeightQ4_1, kWeightQ5_0, kWeightQ5_1,
    };
    char buf[kMqNameCapacity];
    for (uint32_t type : module_type_order)
        for (uint32_t op = 0; op < kMqOpCount; ++op)
            for (uint32_t shape = 0; shape < kMqShapeCount; ++shape) {
                // Every index is in range here (8 types × 3 ops × 4 shapes), so the returned
                // length is not needed.
                format_mq_kernel_name(type, op, shape, buf);
                names.emplace_back(buf);
            }
    for (const char* name : {"k_prep", "k_attn", "k_gemm", "k_gemm_wg"}) names.emplace_back(name);
    return names;
}

}  // namespace orvo

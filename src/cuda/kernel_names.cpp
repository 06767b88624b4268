/*
 * Builds kernel lookup names: the twelve named kernels first, then every mat-vec name combined
 * from the three word tables.
 */
#include "cuda/kernel_names.h"

namespace orvo {

// E.g. (0, 1, 2) gives k_mq_q4k_add_r2_n4.
std::string cuda_matvec_kernel_name(size_t type, size_t op, size_t shape) {
    std::string name = "k_mq_";
    name += kMatvecTypeWords[type];
    name += '_';
    name += kMatvecOpWords[op];
    name += '_';
    name += kMatvecShapeWords[shape];
    return name;
}

// 8 types x 3 ops x 4 shapes give 96 mat-vec names after the 12, 108 in all.
std::vector<std::string> cuda_kernel_lookup_names() {
    std::vector<std::string> names(kCudaNamedKernels.begin(), kCudaNamedKernels.end());
    for (size_t t = 0; t < kMatvecTypeWords.size(); ++t)
        for (size_t o = 0; o < kMatvecOpWords.size(); ++o)
            for (size_t s = 0; s < kMatvecShapeWords.size(); ++s) names.push_back(cuda_matvec_kernel_name(t, o, s));
    return names;
}

}  // namespace orvo

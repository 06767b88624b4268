#pragma once

// The names under which the engine looks its kernels up in the kernel image: twelve named
// kernels and 96 quantized mat-vec kernels "k_mq_<type>_<op>_<shape>".

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// Lookup order; k_gemm_wg is looked up only on devices of compute capability 9.0.
inline constexpr std::array<std::string_view, 12> kCudaNamedKernels = {
    "k_embed", "k_rmsnorm", "k_norm_quant", "k_to_half", "k_act_mul", "k_rmsnorm_add",
    "k_addnorm_quant", "k_dequant_f16", "k_prep", "k_attn", "k_gemm", "k_gemm_wg",
};

// Mat-vec name pieces, indexed by kernel weight type code, op code and shape code.
inline constexpr std::array<std::string_view, 8> kMatvecTypeWords = {"q4k", "q6k", "q8_0", "q4_0",
                                                                     "q5k", "q4_1", "q5_0", "q5_1"};
inline constexpr std::array<std::string_view, 3> kMatvecOpWords = {"store", "add", "gateup"};
inline constexpr std::array<std::string_view, 4> kMatvecShapeWords = {"r1_n1", "r2_n1", "r2_n4", "r2_n8"};

// "k_mq_" + type + "_" + op + "_" + shape.
std::string cuda_matvec_kernel_name(size_t type, size_t op, size_t shape);

// All 108 names in the order the engine looks them up: the named kernels, then the mat-vec
// kernels type by type, op by op, shape by shape.
std::vector<std::string> cuda_kernel_lookup_names();

}  // namespace orvo

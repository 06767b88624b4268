#pragma once

// Names of the kernels in the embedded kernel image, as the engine looks them up.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cuda/kernels/kernel_args.h"

namespace orvo {

// The twelve named kernels in lookup order. k_gemm_wg (last) has a body only in the sm_90a
// code; it is looked up only on devices of compute capability 9.0.
inline constexpr std::array<const char*, 12> kNamedKernels = {
    "k_embed",  "k_rmsnorm", "k_norm_quant", "k_to_half", "k_act_mul", "k_rmsnorm_add",
    "k_addnorm_quant", "k_dequant_f16", "k_prep", "k_attn", "k_gemm", "k_gemm_wg",
};

// Words of the mat-vec kernel names, indexed by weight type code, op and shape.
inline constexpr std::array<const char*, kWeightTypeCount> kMqTypeWords = {
    "q4k", "q6k", "q8_0", "q4_0", "q5k", "q4_1", "q5_0", "q5_1",
};
inline constexpr std::array<const char*, kMqOpCount> kMqOpWords = {"store", "add", "gateup"};
inline constexpr std::array<const char*, kMqShapeCount> kMqShapeWords = {"r1_n1", "r2_n1", "r2_n4", "r2_n8"};

// Room for the longest mat-vec name ("k_mq_q4_0_gateup_r2_n8", 22 characters) and its zero byte.
inline constexpr size_t kMqNameCapacity = 48;

// Writes "k_mq_" + type word + "_" + op word + "_" + shape word and a terminating zero byte into
// buf; returns the name's length. Indices must be below 8, 3 and 4 (checked: out-of-range
// indices write an empty name and return 0). Pure; any thread.
size_t format_mq_kernel_name(uint32_t type, uint32_t op, uint32_t shape, char (&buf)[kMqNameCapacity]);

// All 108 kernel names of the image in the image's own order: k_embed, k_dequant_f16,
// k_rmsnorm, k_to_half, k_act_mul, k_rmsnorm_add, k_norm_quant, k_addnorm_quant, the 96
// mat-vec kernels (types q4k, q5k, q6k, q8_0, q4_0, q4_1, q5_0, q5_1; within a type the ops,
// within an op the shapes), k_prep, k_attn, k_gemm, k_gemm_wg.
std::vector<std::string> kernel_image_entry_names();

}  // namespace orvo

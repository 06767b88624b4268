#pragma once

// The GPU kernel image: one CUDA fat binary (an sm_90a cubin and compute_80 PTX) compiled from
// the sources of this folder at build time and stored in the program's read-only data.

#include <cstdint>
#include <span>

namespace orvo {

// First four bytes (little-endian) of a CUDA fat binary.
inline constexpr uint32_t kFatBinaryMagic = 0xBA55ED50u;

// The embedded fat binary, 16-byte aligned, valid for the life of the process; handed as it is
// to the driver's module loader. Empty when the program was built without the CUDA compiler:
// the GPU engine then has no kernels and the session stays on the CPU.
std::span<const uint8_t> kernel_image();

}  // namespace orvo

#pragma once

// Block quantizers for tests: f32 values into the standard GGUF block layouts the CPU kernels
// read (F32, F16, BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q4_K, Q5_K, Q6_K), with plain
// round-to-nearest scales, and a reference dequantizer written from the block definitions.
// Deterministic: the same input gives the same bytes on every machine.
//
// Block layouts (little-endian, f16 = IEEE half):
//   Q4_0  18 B / 32: f16 d; u8 qs[16]              x = d * (q - 8), q[j] low nibble of qs[j], q[j+16] high
//   Q4_1  20 B / 32: f16 d, m; u8 qs[16]           x = d * q + m
//   Q5_0  22 B / 32: f16 d; u8 qh[4]; u8 qs[16]    x = d * (q - 16), bit 4 of q[j] is bit j of qh
//   Q5_1  24 B / 32: f16 d, m; u8 qh[4]; u8 qs[16] x = d * q + m
//   Q8_0  34 B / 32: f16 d; i8 qs[32]              x = d * q
//   Q4_K 144 B / 256: f16 d, dmin; u8 scales[12]; u8 qs[128]
//                     8 sub-blocks of 32 with 6-bit scale sc and min m: x = d*sc*q - dmin*m
//   Q5_K 176 B / 256: f16 d, dmin; u8 scales[12]; u8 qh[32]; u8 qs[128]
//   Q6_K 210 B / 256: u8 ql[128]; u8 qh[64]; i8 scales[16]; f16 d   x = d * sc * (q - 32)

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cpu/tensor_type.h"

namespace orvo::test {

uint16_t f32_to_f16(float v);   // round to nearest even; overflow gives infinity
float f16_to_f32(uint16_t h);
uint16_t f32_to_bf16(float v);  // round to nearest even (NaN stays NaN)
float bf16_to_f32(uint16_t h);

// True for the types `quantize` can write.
bool can_quantize(GgufTensorType type);

// Quantizes `values` (a whole number of blocks of the type) into its block layout. Rows are
// just consecutive blocks, so a matrix is quantized by passing all its values at once when
// its row length is a multiple of the block size. Fails the current test (and returns an
// empty string) for an unsupported type or a partial block.
std::string quantize(GgufTensorType type, std::span<const float> values);

// Reference dequantizer: `n` values (a whole number of blocks) from `bytes` in `type`'s layout.
std::vector<float> dequantize(GgufTensorType type, std::span<const uint8_t> bytes, size_t n);
inline std::vector<float> dequantize(GgufTensorType type, const std::string& bytes, size_t n) {
    return dequantize(type, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), n);
}

// Bytes of `n` values in `type` (n a whole number of blocks).
size_t quantized_size(GgufTensorType type, size_t n);

}  // namespace orvo::test

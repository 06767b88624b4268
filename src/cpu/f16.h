#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace orvo {

// Exact IEEE binary16 -> binary32: normals and subnormals keep their value, zeros keep their
// sign, infinities stay infinite, NaNs keep their payload (moved up by 13 bits).
constexpr float f16_to_f32(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1Fu;
    const uint32_t mant = h & 0x3FFu;
    uint32_t bits;
    if (exp == 0x1F) {
        bits = sign | 0x7F800000u | (mant << 13);
    } else if (exp != 0) {
        bits = sign | ((exp + 112) << 23) | (mant << 13);
    } else if (mant == 0) {
        bits = sign;
    } else {
        // Subnormal half: mant * 2^-24, exact in f32 (a normal single).
        const float v = float(mant) * 0x1p-24f;
        bits = std::bit_cast<uint32_t>(v) | sign;
    }
    return std::bit_cast<float>(bits);
}

// The f16 at p (little-endian, any alignment) as f32.
inline float load_f16(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return f16_to_f32(h);
}

// bfloat16 bits -> f32 (the 16 bits become the high half).
inline float bf16_to_f32(uint16_t b) { return std::bit_cast<float>(uint32_t(b) << 16); }

}  // namespace orvo

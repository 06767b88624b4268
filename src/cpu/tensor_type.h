#pragma once

#include <cstdint>
#include <string_view>

namespace orvo {

// GGUF tensor type codes. Stored as read from the file (a u32); codes outside this list
// are possible and print as "unsupported".
enum class GgufTensorType : uint32_t {
    F32 = 0,
    F16 = 1,
    Q4_0 = 2,
    Q4_1 = 3,
    Q5_0 = 6,
    Q5_1 = 7,
    Q8_0 = 8,
    Q8_1 = 9,
    Q2_K = 10,
    Q3_K = 11,
    Q4_K = 12,
    Q5_K = 13,
    Q6_K = 14,
    Q8_K = 15,
    I8 = 24,
    I16 = 25,
    I32 = 26,
    I64 = 27,
    F64 = 28,
    BF16 = 30,
};

// Block geometry of the twenty known codes, indexed by code 0..30; 0 = no block size here.
inline constexpr uint64_t type_block_size[31] = {
    1, 1, 32, 32, 0, 0, 32, 32, 32, 32, 256, 256, 256, 256, 256, 256,  // 0..15
    0, 0, 0, 0, 0, 0, 0, 0,                                             // 16..23
    1, 1, 1, 1, 1, 0, 1,                                                // 24..30
};
inline constexpr uint64_t type_block_bytes[31] = {
    4, 2, 18, 20, 0, 0, 22, 24, 34, 36, 84, 110, 144, 176, 210, 292,  // 0..15
    0, 0, 0, 0, 0, 0, 0, 0,                                           // 16..23
    1, 2, 4, 8, 8, 0, 2,                                              // 24..30
};

// Values per block of a code, 0 for an unknown code.
inline uint64_t block_size_of(uint32_t code) { return code <= 30 ? type_block_size[code] : 0; }
// Bytes per block of a code, 0 for an unknown code.
inline uint64_t block_bytes_of(uint32_t code) { return code <= 30 ? type_block_bytes[code] : 0; }

// The printed name of a code ("Q4_K", "BF16", ...), "unsupported" for any other code.
std::string_view tensor_type_name(uint32_t code);

// True for the eleven types a CPU weight matrix may have:
// F32, F16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q4_K, Q5_K, Q6_K, BF16.
inline bool is_weight_matrix_type(uint32_t code) {
    switch (code) {
        case 0: case 1: case 2: case 3: case 6: case 7: case 8: case 12: case 13: case 14: case 30: return true;
        default: return false;
    }
}

// True for the types the CPU multiplies in int8 (Q4_0, Q5_0, Q8_0, Q4_K, Q5_K, Q6_K):
// code at most 14 and its bit set in 0x7144.
inline bool is_integer_path_type(uint32_t code) { return code <= 14 && ((0x7144u >> code) & 1u) != 0; }

}  // namespace orvo

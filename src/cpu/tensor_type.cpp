/*
 * Maps a raw GGUF tensor type code to its printed name, with the same codes as the GgufTensorType
 * enum.
 */
#include "cpu/tensor_type.h"

namespace orvo {

std::string_view tensor_type_name(uint32_t code) {
    switch (code) {
        case 0: return "F32";
        case 1: return "F16";
        case 2: return "Q4_0";
        case 3: return "Q4_1";
        case 6: return "Q5_0";
        case 7: return "Q5_1";
        case 8: return "Q8_0";
        case 9: return "Q8_1";
        case 10: return "Q2_K";
        case 11: return "Q3_K";
        case 12: return "Q4_K";
        case 13: return "Q5_K";
        case 14: return "Q6_K";
        case 15: return "Q8_K";
        case 24: return "I8";
        case 25: return "I16";
        case 26: return "I32";
        case 27: return "I64";
        case 28: return "F64";
        case 30: return "BF16";
        // Codes missing from the switch, such as 4, 5 or anything above 30, all print as
        // "unsupported".
        default: return "unsupported";
    }
}

}  // namespace orvo

#include <array>

#include "cpu/block_unpack.h"
#include "cpu/f16.h"

namespace orvo::kern {

namespace {

// Built at compile time (256 KiB of read-only data): no initialization order to mind, and any
// thread may read it.
constexpr std::array<float, 65536> make_f16_values() {
    std::array<float, 65536> t{};
    for (uint32_t h = 0; h < 65536; ++h) t[h] = f16_to_f32(uint16_t(h));
    return t;
}
alignas(64) constexpr std::array<float, 65536> kF16Values = make_f16_values();

}  // namespace

const float* const kF16Table = kF16Values.data();

}  // namespace orvo::kern

#pragma once

// A decoded picture: 8-bit R, G, B per pixel, rows from the top, no gaps between rows.

#include <cstdint>
#include <vector>

namespace orvo {

struct Image {
    uint64_t width = 0;           // pixels per row (1 to 65,535 for decoded images)
    uint64_t height = 0;          // rows (1 to 65,535)
    std::vector<uint8_t> pixels;  // width * height * 3 bytes
};

}  // namespace orvo

// The JPEG decoder, over image bytes as a chat request or an image file brings them.

#include <span>

#include "targets.h"
#include "vision/jpeg.h"

namespace orvo::fuzz {

// Frames up to 512 x 512 pixels: every code path is reached by small frames, and the fuzzing
// time goes to many small inputs rather than to the planes and pixels of large frames.
constexpr uint64_t kFuzzMaxPixels = 512 * 512;

int jpeg_image(const uint8_t* data, size_t size) {
    auto image = jpeg_decode(std::span<const uint8_t>(data, size), kFuzzMaxPixels);
    if (!image) return 0;
    // Every pixel the decoder says it wrote must be there.
    const Image& im = *image;
    if (im.width == 0 || im.height == 0 || im.pixels.size() != im.width * im.height * 3) __builtin_trap();
    volatile uint64_t sum = 0;
    for (size_t i = 0; i < im.pixels.size(); i += 4099) sum = sum + im.pixels[i];
    if (!im.pixels.empty()) sum = sum + im.pixels.back();
    return 0;
}

}  // namespace orvo::fuzz

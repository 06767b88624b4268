/*
 * Turns a decoded RGB image into the encoder's planar float input. letterbox_placement sizes the
 * image and centres it on the S x S square. resize_rgb resamples the pixels to that size.
 * vision_preprocess fills each channel plane with normalised black, then writes the resized pixels
 * at the placement's corner.
 */
#include "vision/preprocess.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "vision/resize.h"

namespace orvo {

LetterboxPlacement letterbox_placement(uint64_t S, uint64_t W, uint64_t H) {
    const float s = static_cast<float>(S);
    // Example: S 896, W 1792, H 896 gives scale min(0.5, 1.0) = 0.5, so the size is 896 x 448 and
    // the corner is (0, 224).
    const float scale = std::min(s / static_cast<float>(W), s / static_cast<float>(H));
    LetterboxPlacement p;
    // The min with S stops a single-precision ceil that lands one above S from overrunning the
    // square.
    p.width = std::min(static_cast<uint64_t>(std::ceil(static_cast<float>(W) * scale)), S);
    p.height = std::min(static_cast<uint64_t>(std::ceil(static_cast<float>(H) * scale)), S);
    p.x = (S - p.width) / 2;
    p.y = (S - p.height) / 2;
    return p;
}

Result<std::vector<float>> vision_preprocess(const ImageNormalization& norm, const Image& image) {
    const uint64_t S = norm.image_size;
    if (image.width == 0 || image.height == 0) return fail(EngineError::BadImage);
    const LetterboxPlacement p = letterbox_placement(S, image.width, image.height);
    auto resized = resize_rgb(image.pixels, image.width, image.height, p.width, p.height);
    if (!resized) return fail(resized.error());
    uint64_t plane = 0, total = 0;
    // A plane or total size whose product overflows is reported as OutOfMemory, the same as a
    // failed allocation.
    if (__builtin_mul_overflow(S, S, &plane) || __builtin_mul_overflow(plane, uint64_t{3}, &total))
        return fail(EngineError::OutOfMemory);
    try {
        std::vector<float> out(total);
        for (int c = 0; c < 3; ++c) {
            float* dst = out.data() + c * plane;
            // The border gets the normalised value of a zero byte, so padding reads as black after
            // normalisation.
            const float black = (0.0f / 255.0f - norm.mean[c]) / norm.std[c];
            std::fill(dst, dst + plane, black);
            for (uint64_t y = 0; y < p.height; ++y) {
                const uint8_t* src = resized->data() + y * p.width * 3 + c;
                float* row = dst + (p.y + y) * S + p.x;
                for (uint64_t x = 0; x < p.width; ++x)
                    row[x] = (static_cast<float>(src[3 * x]) / 255.0f - norm.mean[c]) / norm.std[c];
            }
        }
        return out;
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
}

}  // namespace orvo

/*
 * Turns packed 8-bit RGB pixels into the float planes each radiograph model takes. Per-byte
 * functions compute single values, planes_of and segmentation_tensor lay those values out plane by
 * plane, and grey_pixels rewrites each pixel as luma. instance_input and segmentation_input are
 * the entry points. The grey conversion (segmentation only, not Deeplab) comes before the resize,
 * and the resize comes before the tensor. The first failure is returned as is.
 */
#include "radiograph/input_tensor.h"

#include <new>

#include "vision/resize.h"

namespace orvo {

namespace {

constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kDeviation[3] = {0.229f, 0.224f, 0.225f};

// Three planes of `value(byte, channel)` over packed RGB pixels.
template <typename F>
Result<std::vector<float>> planes_of(std::span<const uint8_t> rgb, F value) {
    // Only whole pixels are read, so a trailing one or two bytes are ignored. Element [c * n + i]
    // holds channel c of pixel i: with two pixels, out is red0, red1, green0, green1, blue0,
    // blue1.
    const size_t n = rgb.size() / 3;
    std::vector<float> out;
    try {
        out.resize(3 * n);
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) out[static_cast<size_t>(c) * n + i] = value(rgb[3 * i + c], c);
    return out;
}

}  // namespace

float imagenet_value(uint8_t v, int channel) {
    const float unit = static_cast<float>(v) / 255.0f;
    // For v = 255 in channel 0 this is (1 - 0.485) / 0.229, about 2.249; v = 0 gives about -2.118.
    return (unit + -kMean[channel]) / kDeviation[channel];
}

float centred_grey_value(uint8_t v) { return static_cast<float>(v) / 255.0f * 2048.0f + -1024.0f; }

float unit_value(uint8_t v) { return static_cast<float>(v) / 255.0f; }

uint8_t grey_value(uint8_t r, uint8_t g, uint8_t b) {
    // The three weights add to 65536 and 32768 is half of that, so the shift rounds to nearest and
    // white stays 255. Pure red (255, 0, 0) gives 5029493 >> 16 = 76. The largest sum stays well
    // inside 32 bits.
    const uint32_t sum = 19595u * r + 38470u * g + 7471u * b + 32768u;
    return static_cast<uint8_t>(sum >> 16);
}

Result<std::vector<uint8_t>> grey_pixels(std::span<const uint8_t> rgb) {
    std::vector<uint8_t> out;
    try {
        out.resize(rgb.size());
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
    // The output has the input's length, so one or two bytes past the last whole pixel keep the 0
    // that resize gave them.
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
        const uint8_t g = grey_value(rgb[i], rgb[i + 1], rgb[i + 2]);
        out[i] = out[i + 1] = out[i + 2] = g;
    }
    return out;
}

Result<std::vector<float>> imagenet_tensor(std::span<const uint8_t> rgb) {
    return planes_of(rgb, [](uint8_t v, int c) { return imagenet_value(v, c); });
}

Result<std::vector<float>> segmentation_tensor(SegmentationArchitecture arch, std::span<const uint8_t> rgb) {
    switch (arch) {
        case SegmentationArchitecture::ChexUnet: {
            const size_t n = rgb.size() / 3;
            std::vector<float> out;
            try {
                out.resize(n);
            } catch (const std::bad_alloc&) {
                return fail(EngineError::OutOfMemory);
            }
            // Only the red byte is read, since the grey architectures get pixels whose three bytes
            // are equal. v = 0 gives -1024 and v = 255 gives 1024.
            for (size_t i = 0; i < n; ++i) out[i] = centred_grey_value(rgb[3 * i]);
            return out;
        }
        case SegmentationArchitecture::BiovilUnet:
        case SegmentationArchitecture::RawGrayMaskClass:
            return planes_of(rgb, [](uint8_t v, int) { return unit_value(v); });
        case SegmentationArchitecture::Deeplab: return imagenet_tensor(rgb);
    }
    // Reached only when arch holds a value that none of the enumerators above match.
    return fail(EngineError::Unsupported);
}

Result<std::vector<float>> instance_input(const Image& image) {
    auto scaled = resize_rgb(image.pixels, image.width, image.height, kInstanceImageSize, kInstanceImageSize);
    if (!scaled) return fail(scaled.error());
    return imagenet_tensor(*scaled);
}

Result<std::vector<float>> segmentation_input(SegmentationArchitecture arch, const Image& image) {
    // The grey models see the luma in all three channels, converted before scaling.
    const bool to_grey = arch != SegmentationArchitecture::Deeplab;
    std::vector<uint8_t> grey;
    if (to_grey) {
        auto g = grey_pixels(image.pixels);
        if (!g) return fail(g.error());
        grey = std::move(*g);
    }
    const std::vector<uint8_t>& pixels = to_grey ? grey : image.pixels;
    auto scaled = resize_rgb(pixels, image.width, image.height, kSegmentationImageSize, kSegmentationImageSize);
    if (!scaled) return fail(scaled.error());
    return segmentation_tensor(arch, *scaled);
}

}  // namespace orvo

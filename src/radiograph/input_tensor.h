#pragma once

// The models' input tensors, computed from scaled 8-bit RGB pixels in single precision with a
// fixed order of operations (bit-identical on every x86-64 machine), and the grey conversion
// some segmentation models expect before scaling.

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "radiograph/pack_config.h"
#include "vision/image.h"

namespace orvo {

// Channel c (0 red, 1 green, 2 blue) of byte v, ImageNet-normalised:
// (v / 255 + (-mean[c])) / deviation[c], each constant the f32 nearest to its decimal.
float imagenet_value(uint8_t v, int channel);
// v / 255 * 2048 + (-1024): the one-plane grey input, -1024 to 1024.
float centred_grey_value(uint8_t v);
// v / 255.
float unit_value(uint8_t v);
// Luma of one pixel in 16-bit fixed point: (19595 R + 38470 G + 7471 B + 32768) >> 16.
uint8_t grey_value(uint8_t r, uint8_t g, uint8_t b);

// Packed RGB pixels with each pixel's three bytes replaced by its grey value. OutOfMemory.
Result<std::vector<uint8_t>> grey_pixels(std::span<const uint8_t> rgb);

// Three planes (red, green, blue) of the ImageNet-normalised pixels, each plane in pixel order:
// element [c * pixels + i]. OutOfMemory.
Result<std::vector<float>> imagenet_tensor(std::span<const uint8_t> rgb);

// The input of a segmentation model of `arch` from its scaled pixels (already grey for the
// grey architectures): one plane of centred_grey_value of the red bytes for ChexUnet, three
// planes of unit_value for BiovilUnet and RawGrayMaskClass, imagenet_tensor for Deeplab.
// OutOfMemory.
Result<std::vector<float>> segmentation_tensor(SegmentationArchitecture arch, std::span<const uint8_t> rgb);

// The instance detector's encoder input from a decoded image: stretched to 640 x 640 (aspect
// ratio not kept), then imagenet_tensor. Errors: the resizer's, OutOfMemory.
Result<std::vector<float>> instance_input(const Image& image);

// A segmentation model's input from a decoded image: grey_pixels first for the grey
// architectures, stretched to 512 x 512, then segmentation_tensor. Errors: the resizer's,
// OutOfMemory.
Result<std::vector<float>> segmentation_input(SegmentationArchitecture arch, const Image& image);

}  // namespace orvo

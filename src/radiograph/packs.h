#pragma once

// The two radiograph pack kinds. Each operation validates its pack's configuration (and, for
// instance detection, the anchors), loads and scales the image and computes the model's input
// tensor; the models themselves are compiled Core ML models, which this platform lacks, so
// neither ever succeeds: CoreMLRequiresMacOS when everything is valid. Neither writes a file
// nor prints; everything allocated is released before they return.

#include <span>
#include <string_view>

#include "common/error.h"
#include "common/io.h"

namespace orvo {

// A pack holding instance.json (effusion instance detector "maskrcnn-effusion-v1").
// Errors, in the order checked: instance.json's file errors, InputTooLarge (above 65,536
// bytes), the reading errors of read_pack_config, UnsupportedInstanceConfig; rpn-anchors.f32's
// file errors, InputTooLarge (above 1,636,800 bytes), InstanceShapeMismatch (shorter),
// InvalidAnchors; the image loader's and resizer's errors; then CoreMLRequiresMacOS.
Status run_instance_pack(const IoContext& io, std::string_view pack, std::string_view image);

// A pack holding segmentation.json (one of four pixel-wise effusion segmenters). Errors:
// segmentation.json's file errors, InputTooLarge, the reading errors, UnsupportedSegmentationConfig;
// the image loader's and resizer's errors; then CoreMLRequiresMacOS.
Status run_segmentation_pack(const IoContext& io, std::string_view pack, std::string_view image);

// The anchors file's records (x1, y1, x2, y2 as little-endian f32): every value finite and
// x1 < x2, y1 < y2 in every record, checked record by record in that order. InvalidAnchors at
// the first record that breaks a rule. The length is the caller's to check.
Status check_anchors(std::span<const uint8_t> bytes);

}  // namespace orvo

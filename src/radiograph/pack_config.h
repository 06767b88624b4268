#pragma once

// The configurations of the two pack kinds: reading (pack_json.h rules) and the value checks.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvo {

// instance.json of an instance-detection pack.
struct InstancePackConfig {
    std::string architecture;
    uint64_t image_size = 0;
    uint64_t classes = 0;
    uint64_t effusion_label = 0;
    uint64_t feature_shapes[5][3] = {};  // per level: channels, height, width
    uint64_t anchor_count = 0;
    uint64_t rpn_topk = 0;
    uint64_t max_detections = 0;
    uint64_t minimum_mask_pixels = 0;
    float rpn_nms_threshold = 0;
    float model_score_threshold = 0;
    float box_nms_threshold = 0;
    float score_threshold = 0;
    float mask_threshold = 0;
};

inline constexpr uint64_t kInstanceImageSize = 640;
inline constexpr uint64_t kInstanceAnchorCount = 102300;  // 3 x (160^2 + 80^2 + 40^2 + 20^2 + 10^2)
inline constexpr uint64_t kInstanceAnchorBytes = kInstanceAnchorCount * 16;

// Every key required. Errors: those of read_pack_config.
Result<InstancePackConfig> read_instance_config(std::string_view text);
// The one supported detector: UnsupportedInstanceConfig for any other value.
Status check_instance_config(const InstancePackConfig& c);

// The segmentation models a pack may hold; each wants its own input tensor.
enum class SegmentationArchitecture : uint8_t {
    ChexUnet,          // "chex-unet-effusion-v1": grey, one plane, -1024..1024
    BiovilUnet,        // "biovil-unet-effusion-v1": grey, three equal planes, 0..1
    RawGrayMaskClass,  // "raw-gray-mask-class-v1": grey, three equal planes, 0..1
    Deeplab,           // "deeplab-effusion-v1": colour, ImageNet normalisation
};

// segmentation.json of a segmentation pack.
struct SegmentationPackConfig {
    std::string architecture;
    uint64_t image_size = 0;
    float pixel_threshold = 0;
    float class_threshold = 0;  // 0 when absent
    uint64_t minimum_mask_pixels = 0;
    std::string label;
};

inline constexpr uint64_t kSegmentationImageSize = 512;

// `class_threshold` optional, every other key required. Errors: those of read_pack_config.
Result<SegmentationPackConfig> read_segmentation_config(std::string_view text);
// The architecture of a supported configuration; UnsupportedSegmentationConfig otherwise.
Result<SegmentationArchitecture> check_segmentation_config(const SegmentationPackConfig& c);

}  // namespace orvo

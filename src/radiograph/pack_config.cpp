/*
 * Turns a pack's JSON text into InstancePackConfig or SegmentationPackConfig through a table of
 * fields handed to read_pack_config. The values are then checked against the single supported
 * detector or the four known segmentation models. Each table entry pairs a key with its kind, the
 * member it writes and whether it is required. The member's type must match the kind: std::string
 * for Text, uint64_t for Whole, float for Float, and the 5 x 3 array for FeatureShapes. Reading
 * only fills what the text holds, so the check functions must run on the result before it is used.
 */
#include "radiograph/pack_config.h"

#include <cmath>

#include "radiograph/pack_json.h"

namespace orvo {

namespace {

// Finite and strictly between 0 and 1.
bool open_unit(float v) { return std::isfinite(v) && v > 0.0f && v < 1.0f; }

}  // namespace

Result<InstancePackConfig> read_instance_config(std::string_view text) {
    InstancePackConfig c;
    using K = ConfigFieldKind;
    ConfigField fields[] = {
        {"architecture", K::Text, &c.architecture, true},
        {"image_size", K::Whole, &c.image_size, true},
        {"classes", K::Whole, &c.classes, true},
        {"effusion_label", K::Whole, &c.effusion_label, true},
        {"feature_shapes", K::FeatureShapes, &c.feature_shapes, true},
        {"anchor_count", K::Whole, &c.anchor_count, true},
        {"rpn_topk", K::Whole, &c.rpn_topk, true},
        {"max_detections", K::Whole, &c.max_detections, true},
        {"minimum_mask_pixels", K::Whole, &c.minimum_mask_pixels, true},
        {"rpn_nms_threshold", K::Float, &c.rpn_nms_threshold, true},
        {"model_score_threshold", K::Float, &c.model_score_threshold, true},
        {"box_nms_threshold", K::Float, &c.box_nms_threshold, true},
        {"score_threshold", K::Float, &c.score_threshold, true},
        {"mask_threshold", K::Float, &c.mask_threshold, true},
    };
    // The table points into c, so c must outlive the parse. On failure the partly filled config is
    // dropped and the reader's error is returned.
    if (auto r = read_pack_config(text, fields); !r) return fail(r.error());
    return c;
}

Status check_instance_config(const InstancePackConfig& c) {
    static constexpr uint64_t kShapes[5][3] = {
        {256, 160, 160}, {256, 80, 80}, {256, 40, 40}, {256, 20, 20}, {256, 10, 10}};
    // Every condition is and-ed into one flag, so the error never says which value was refused.
    // minimum_mask_pixels may be at most 640 * 640 = 409600.
    bool ok = c.architecture == "maskrcnn-effusion-v1" && c.image_size == kInstanceImageSize && c.classes == 14 &&
              c.effusion_label == 6 && c.anchor_count == kInstanceAnchorCount && c.rpn_topk == 1000 &&
              c.max_detections == 100 && c.minimum_mask_pixels <= kInstanceImageSize * kInstanceImageSize;
    // All fifteen numbers must match: 256 channels at every level, with heights and widths halving
    // from 160 down to 10.
    for (int level = 0; level < 5; ++level)
        for (int k = 0; k < 3; ++k) ok = ok && c.feature_shapes[level][k] == kShapes[level][k];
    ok = ok && open_unit(c.rpn_nms_threshold) && open_unit(c.model_score_threshold) &&
         open_unit(c.box_nms_threshold) && open_unit(c.score_threshold) && open_unit(c.mask_threshold);
    if (!ok) return fail(EngineError::UnsupportedInstanceConfig);
    return {};
}

Result<SegmentationPackConfig> read_segmentation_config(std::string_view text) {
    SegmentationPackConfig c;
    using K = ConfigFieldKind;
    ConfigField fields[] = {
        {"architecture", K::Text, &c.architecture, true},
        {"image_size", K::Whole, &c.image_size, true},
        {"pixel_threshold", K::Float, &c.pixel_threshold, true},
        {"class_threshold", K::Float, &c.class_threshold, false},
        {"minimum_mask_pixels", K::Whole, &c.minimum_mask_pixels, true},
        {"label", K::Text, &c.label, true},
    };
    if (auto r = read_pack_config(text, fields); !r) return fail(r.error());
    return c;
}

Result<SegmentationArchitecture> check_segmentation_config(const SegmentationPackConfig& c) {
    struct Known {
        std::string_view name;
        SegmentationArchitecture arch;
    };
    static constexpr Known kKnown[] = {
        {"chex-unet-effusion-v1", SegmentationArchitecture::ChexUnet},
        {"biovil-unet-effusion-v1", SegmentationArchitecture::BiovilUnet},
        {"raw-gray-mask-class-v1", SegmentationArchitecture::RawGrayMaskClass},
        {"deeplab-effusion-v1", SegmentationArchitecture::Deeplab},
    };
    const Known* found = nullptr;
    // The names are distinct, so at most one entry matches. No match leaves found null, which
    // fails the check below before found is dereferenced.
    for (const Known& k : kKnown)
        if (c.architecture == k.name) found = &k;
    // class_threshold may equal 0 or 1, while the other thresholds must lie strictly inside that
    // range, so an absent class_threshold, left at 0, passes. minimum_mask_pixels is at most 512 *
    // 512 = 262144.
    const bool ok = found && c.image_size == kSegmentationImageSize && c.label == "Effusion" &&
                    open_unit(c.pixel_threshold) && std::isfinite(c.class_threshold) &&
                    c.class_threshold >= 0.0f && c.class_threshold <= 1.0f &&
                    c.minimum_mask_pixels <= kSegmentationImageSize * kSegmentationImageSize;
    if (!ok) return fail(EngineError::UnsupportedSegmentationConfig);
    return found->arch;
}

}  // namespace orvo

/*
 * Runs an instance-detection pack as far as this build can. The configuration is read and checked
 * first, then the anchor file, then the image is decoded and turned into the encoder tensor, and
 * finally the two model paths are formed. Each step stops at its first error, so a bad
 * configuration is reported before any anchor or image problem. When every step passes, the result
 * is still CoreMLRequiresMacOS.
 */
#include <bit>
#include <cmath>
#include <cstdint>

#include "radiograph/input_tensor.h"
#include "radiograph/pack_config.h"
#include "radiograph/pack_files.h"
#include "radiograph/packs.h"

namespace orvo {

namespace {

float little_endian_f32(const uint8_t* p) {
    // The bytes are assembled least significant first, so the value does not depend on the host's
    // byte order.
    const uint32_t bits = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return std::bit_cast<float>(bits);
}

}  // namespace

Status check_anchors(std::span<const uint8_t> bytes) {
    for (size_t at = 0; at + 16 <= bytes.size(); at += 16) {
        const float x1 = little_endian_f32(&bytes[at]), y1 = little_endian_f32(&bytes[at + 4]);
        const float x2 = little_endian_f32(&bytes[at + 8]), y2 = little_endian_f32(&bytes[at + 12]);
        const bool finite = std::isfinite(x1) && std::isfinite(y1) && std::isfinite(x2) && std::isfinite(y2);
        // A NaN fails both the finiteness test and the negated comparisons, and equal corners such
        // as x1 == x2 fail as well.
        if (!finite || !(x1 < x2) || !(y1 < y2)) return fail(EngineError::InvalidAnchors);
    }
    return {};
}

Status run_instance_pack(const IoContext& io, std::string_view pack, std::string_view image_path) {
    // Configuration, read whole and checked before anything else is looked at.
    auto config_bytes = read_pack_config_file(pack, format_instance_json_path);
    if (!config_bytes) return fail(config_bytes.error());
    auto config = read_instance_config(as_text(*config_bytes));
    if (!config) return fail(config.error());
    if (auto ok = check_instance_config(*config); !ok) return ok;

    // Anchors: exactly one record per anchor.
    auto anchors_path = format_anchors_path(pack);
    if (!anchors_path) return fail(anchors_path.error());
    auto anchors = read_pack_file(*anchors_path, kInstanceAnchorBytes);
    if (!anchors) return fail(anchors.error());
    // A longer file already fails in read_pack_file against the same limit, so this catches a
    // short one. The file must hold exactly 102300 sixteen-byte records (1636800 bytes).
    if (anchors->size() != kInstanceAnchorBytes) return fail(EngineError::InstanceShapeMismatch);
    if (auto ok = check_anchors(*anchors); !ok) return ok;

    // The image and the encoder's input.
    auto image = load_pack_image(io, image_path);
    if (!image) return fail(image.error());
    auto tensor = instance_input(*image);
    if (!tensor) return fail(tensor.error());

    // The compiled models are named, never opened: nothing here can run them.
    auto encoder = format_instance_encoder_path(pack);
    if (!encoder) return fail(encoder.error());
    auto box = format_instance_box_path(pack);
    if (!box) return fail(box.error());
    return fail(EngineError::CoreMLRequiresMacOS);
}

}  // namespace orvo

/*
 * Runs a segmentation pack in a fixed order: reads segmentation.json, parses it, checks it into an
 * architecture, loads the image and builds that architecture's input tensor. Each step returns its
 * own error at once, and every path ends in a failure.
 */
#include "radiograph/input_tensor.h"
#include "radiograph/pack_config.h"
#include "radiograph/pack_files.h"
#include "radiograph/packs.h"

namespace orvo {

Status run_segmentation_pack(const IoContext& io, std::string_view pack, std::string_view image_path) {
    auto config_bytes = read_pack_config_file(pack, format_segmentation_json_path);
    if (!config_bytes) return fail(config_bytes.error());
    auto config = read_segmentation_config(as_text(*config_bytes));
    if (!config) return fail(config.error());
    auto arch = check_segmentation_config(*config);
    if (!arch) return fail(arch.error());

    auto image = load_pack_image(io, image_path);
    if (!image) return fail(image.error());
    auto tensor = segmentation_input(*arch, *image);
    if (!tensor) return fail(tensor.error());

    // The model path is only formatted, never opened; a formatting error still comes before
    // CoreMLRequiresMacOS.
    auto model = format_segmentation_model_path(pack);
    if (!model) return fail(model.error());
    return fail(EngineError::CoreMLRequiresMacOS);
}

}  // namespace orvo

#include <string>

#include "radiograph/input_tensor.h"
#include "radiograph/pack_config.h"
#include "radiograph/pack_files.h"
#include "radiograph/packs.h"
#include "vision/image_file.h"

namespace orvo {

Status run_segmentation_pack(const IoContext& io, std::string_view pack, std::string_view image_path) {
    auto config_path = format_segmentation_json_path(pack);
    if (!config_path) return fail(config_path.error());
    auto config_bytes = read_pack_file(*config_path, kPackConfigLimit);
    if (!config_bytes) return fail(config_bytes.error());
    auto config = read_segmentation_config(
        std::string_view(reinterpret_cast<const char*>(config_bytes->data()), config_bytes->size()));
    if (!config) return fail(config.error());
    auto arch = check_segmentation_config(*config);
    if (!arch) return fail(arch.error());

    std::string path;
    try {
        path.assign(image_path);
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
    auto image = load_image_file(io, path);
    if (!image) return fail(image.error());
    auto tensor = segmentation_input(*arch, *image);
    if (!tensor) return fail(tensor.error());

    auto model = format_segmentation_model_path(pack);
    if (!model) return fail(model.error());
    return fail(EngineError::CoreMLRequiresMacOS);
}

}  // namespace orvo

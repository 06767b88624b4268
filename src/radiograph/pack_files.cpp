/*
 * Wraps file access for the radiograph packs: existence tests through stat, bounded whole-file
 * reads, image loading, and the member paths, each of which is the pack string plus a fixed
 * suffix. Failures from the I/O layer pass through unchanged, except that an over-limit file is
 * renamed InputTooLarge.
 */
#include "radiograph/pack_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <new>

#include "vision/image_file.h"

namespace orvo {

Result<bool> path_exists(const std::string& path) {
    // The path must pass check_path before stat sees it, and a failure there is returned as is.
    if (auto s = check_path(path); !s) return fail(s.error());
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    // Only ENOENT means absent. Any other errno, such as a permission failure on a parent
    // directory, is returned as an error rather than false.
    if (errno == ENOENT) return false;
    return fail(error_from_errno(errno));
}

Result<std::vector<uint8_t>> read_pack_file(const std::string& path, uint64_t limit) {
    auto bytes = IoContext{}.read_regular_file(path, limit, ShortFile::Fail);
    // Only the too-large error is renamed; every other result, success included, is returned
    // unchanged.
    if (!bytes && bytes.error() == EngineError::InputFileTooLarge) return fail(EngineError::InputTooLarge);
    return bytes;
}

Result<std::vector<uint8_t>> read_pack_config_file(std::string_view pack,
                                                   Result<std::string> (*format)(std::string_view)) {
    auto path = format(pack);
    if (!path) return fail(path.error());
    return read_pack_file(*path, kPackConfigLimit);
}

Result<Image> load_pack_image(const IoContext& io, std::string_view path) {
    std::string copy;
    try {
        copy.assign(path);
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
    return load_image_file(io, copy);
}

Result<std::string> join_path(std::string_view base, std::string_view suffix) {
    try {
        std::string s;
        s.reserve(base.size() + suffix.size());
        // No separator is added because the suffixes carry their own slash: "packs/a" becomes
        // "packs/a/instance.json", and "packs/a/" gives "packs/a//instance.json".
        s.append(base);
        s.append(suffix);
        return s;
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
}

Result<std::string> format_instance_json_path(std::string_view pack) { return join_path(pack, "/instance.json"); }
Result<std::string> format_instance_encoder_path(std::string_view pack) {
    return join_path(pack, "/instance-encoder.mlmodelc");
}
Result<std::string> format_instance_box_path(std::string_view pack) { return join_path(pack, "/instance-box.mlmodelc"); }
Result<std::string> format_segmentation_json_path(std::string_view pack) {
    return join_path(pack, "/segmentation.json");
}
Result<std::string> format_anchors_path(std::string_view pack) { return join_path(pack, "/rpn-anchors.f32"); }
Result<std::string> format_segmentation_model_path(std::string_view pack) {
    return join_path(pack, "/segmentation.mlmodelc");
}

}  // namespace orvo

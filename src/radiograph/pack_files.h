#pragma once

// The files of a radiograph pack and of the command's output directory: existence tests that
// never open the path, whole-file reads with a byte limit, and the paths of the pack's members.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "vision/image.h"

namespace orvo {

// Whether something exists at `path` (relative to the working directory), asked of the file
// system without opening it, so a FIFO or a device never blocks the caller. Symbolic links are
// followed: a dangling link is absent. Errors: the file system's other answers (AccessDenied
// for an unsearchable parent, NotDir for a parent that is a file, SymLinkLoop, NameTooLong...).
Result<bool> path_exists(const std::string& path);

// The whole file at `path`, at most `limit` bytes, through the I/O layer's bounded reader. The
// length is taken from the file system once; a longer file is InputTooLarge before anything is
// read, a file that shrinks while it is read is UnexpectedEof. Only a regular file is read, and
// the open never blocks: a FIFO or a device is NotAFile. Other errors: BadPathName, the file's
// own (FileNotFound, AccessDenied, IsDir...), OutOfMemory.
Result<std::vector<uint8_t>> read_pack_file(const std::string& path, uint64_t limit);

// The pack path followed by the member's name ("PACK/instance.json"), never normalised: a
// trailing slash in `pack` stays. OutOfMemory.
Result<std::string> format_instance_json_path(std::string_view pack);
Result<std::string> format_instance_encoder_path(std::string_view pack);
Result<std::string> format_instance_box_path(std::string_view pack);
Result<std::string> format_segmentation_json_path(std::string_view pack);
Result<std::string> format_anchors_path(std::string_view pack);
Result<std::string> format_segmentation_model_path(std::string_view pack);

// Largest configuration file read.
inline constexpr uint64_t kPackConfigLimit = 65536;

// The configuration file of `pack` that `format` names, read whole by read_pack_file with
// kPackConfigLimit. Errors: those of `format` and read_pack_file.
Result<std::vector<uint8_t>> read_pack_config_file(std::string_view pack,
                                                   Result<std::string> (*format)(std::string_view));

// The image at `path` (relative to the working directory), decoded by the vision loader.
// Errors: the loader's (file errors, NotAFile for a FIFO or a device, InputFileTooLarge above
// 64 MiB, UnsupportedPlatform for anything that is not a JPEG it decodes), OutOfMemory.
Result<Image> load_pack_image(const IoContext& io, std::string_view path);

// `base` + `suffix` as a new string. OutOfMemory.
Result<std::string> join_path(std::string_view base, std::string_view suffix);

}  // namespace orvo

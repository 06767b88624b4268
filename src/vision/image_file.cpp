#include "vision/image_file.h"

#include "vision/jpeg.h"

namespace orvo {

Result<std::vector<uint8_t>> read_image_bytes(const IoContext& io, const std::string& path) {
    // A file that shrinks while it is read is decoded up to its new end.
    return io.read_regular_file(path, kMaxImageFileBytes, ShortFile::Keep);
}

Result<Image> load_image_file(const IoContext& io, const std::string& path) {
    auto bytes = read_image_bytes(io, path);
    if (!bytes) return fail(bytes.error());
    return jpeg_decode(*bytes);
}

}  // namespace orvo

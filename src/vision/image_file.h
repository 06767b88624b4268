#pragma once

// Reading image files: the whole file into memory (with a size cap), then the JPEG decoder.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "vision/image.h"

namespace orvo {

// Largest image file read (64 MiB): a larger file is refused before it is read whole.
inline constexpr uint64_t kMaxImageFileBytes = 64ull << 20;

// The bytes of an image file (relative paths from the working directory), read by the I/O
// layer's bounded reader: only a regular file, opened without waiting, so a FIFO is NotAFile
// instead of a hang. Errors: BadPathName (a NUL in the path), the file's own (FileNotFound,
// AccessDenied, IsDir, ...), NotAFile, InputFileTooLarge above kMaxImageFileBytes (before
// anything is read), OutOfMemory.
Result<std::vector<uint8_t>> read_image_bytes(const IoContext& io, const std::string& path);

// Reads and decodes a JPEG file. Errors: those of read_image_bytes; UnsupportedPlatform for
// anything the decoder refuses (PNG and empty files included).
Result<Image> load_image_file(const IoContext& io, const std::string& path);

}  // namespace orvo

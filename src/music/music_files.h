#pragma once

// Whole-file reading and writing for the music command. Neither can block on a FIFO or a
// device that nobody serves: reading opens without waiting and takes exactly the size the file
// system reports (0 for anything that is not a regular file); writing refuses a FIFO that has
// no reader instead of waiting for one.

#include <string>
#include <string_view>

#include "common/error.h"

namespace orvo {

// The file's bytes, relative paths from the working directory. Errors as they come from
// opening, sizing and reading (FileNotFound, AccessDenied, IsDir, ...), OutOfMemory. A file
// that shrinks while it is read gives the bytes that were there.
Result<std::string> read_whole_file(const std::string& path);

// Creates or truncates the file (mode 0666 before the umask) and writes every byte. Errors as
// they come from creating and writing; the file is closed on every path.
Status write_whole_file(const std::string& path, std::string_view bytes);

}  // namespace orvo

#pragma once

// Whole-file reading and writing for the music command, through the I/O layer. Neither can
// block on a FIFO or a device that nobody serves: reading takes regular files only and opens
// without waiting; writing refuses a FIFO that has no reader instead of waiting for one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/io.h"

namespace orvo {

// Largest music input read (a MIDI phrase or an id list): 16 MiB. A phrase the model can take
// (8,192 ids) fits in a few hundred KiB even written wastefully; the cap only stops a huge file
// from being read whole before it is refused.
inline constexpr uint64_t kMaxMusicFileBytes = 16ull << 20;

// The file's bytes, relative paths from the working directory, by the I/O layer's bounded
// reader. Errors: BadPathName (a NUL in the path), the file's own (FileNotFound, AccessDenied,
// IsDir, ...), NotAFile (a FIFO, a device), InputFileTooLarge above kMaxMusicFileBytes (before
// anything is read), OutOfMemory. A file that shrinks while it is read gives the bytes that
// were there.
Result<std::vector<uint8_t>> read_whole_file(const std::string& path);

// Creates or truncates the file (mode 0666 before the umask) and writes every byte. Errors:
// BadPathName, those of creating (NoDevice for a FIFO without a reader) and writing; the file
// is closed on every path.
Status write_whole_file(const std::string& path, std::string_view bytes);

// Writes every byte to a new file beside `path` (a temporary name in the same folder, created
// exclusively, mode 0666 before the umask) and renames it over `path`: whatever stood at
// `path` (a symbolic link, a FIFO, an older file) is replaced, never written through, and a
// reader never sees a half-written file. Used for the files a request writes into its output
// folder. Errors: BadPathName, those of creating (NotDir, AccessDenied, ...), writing and
// renaming (IsDir when `path` is a directory); the temporary file is removed on failure.
Status replace_file(const std::string& path, std::string_view bytes);

}  // namespace orvo

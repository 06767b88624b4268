/*
 * Whole-file helpers for the music code: reads capped at kMaxMusicFileBytes, plain writes, and
 * atomic replacement with mode 0666, each through a fresh default IoContext.
 */
#include "music/music_files.h"

#include "common/io.h"

namespace orvo {

Result<std::vector<uint8_t>> read_whole_file(const std::string& path) {
    return IoContext{}.read_regular_file(path, kMaxMusicFileBytes, ShortFile::Keep);
}

Status write_whole_file(const std::string& path, std::string_view bytes) {
    return IoContext{}.write_whole_file(path, bytes);
}

Status replace_file(const std::string& path, std::string_view bytes) {
    return IoContext{}.write_file_atomic(path, bytes, 0666);
}

}  // namespace orvo

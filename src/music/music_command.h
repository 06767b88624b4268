#pragma once

// The `music` command: continues a MIDI phrase with a music model (one-shot, or a JSON-lines
// service with --serve) and the diagnostic subcommands `check`, `tokens` and `notes`.
// Everything runs on the calling thread, one request at a time.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"
#include "common/io.h"
#include "common/writer.h"
#include "model/session.h"

namespace orvo {

// Runs the command with the words after "music" ("--help", "-h" and "--python" never reach
// it). Returns the exit status of a command that ended by itself: 0 success (also after a
// request was answered with a failure reply), 1 after a message of its own on `err` (a usage
// error, a model that cannot be loaded, is not a music model or has another vocabulary).
// Other failures are returned as error codes. `plugins` are handed to the session loader
// (the GPU engine's factory).
Result<int> run_music(IoContext& io, std::span<const std::string_view> words, Writer& out, Writer& err,
                      const SessionPlugins& plugins);

// The usage text written after an unknown option.
extern const std::string_view kMusicUsage;

// Writes "error: <text>\n" to `err` (not flushed).
Status print_music_error(Writer& err, std::string_view text);
// Writes "cannot load <path>: <name>\n" to `err` (not flushed); stops at the first failed
// piece with its error.
Status print_load_error(Writer& err, std::string_view path, std::string_view error_name);

}  // namespace orvo

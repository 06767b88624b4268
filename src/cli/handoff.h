#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"

namespace orvo {

// Hand-offs to programs outside the engine. Both run the child with the engine's standard
// streams and environment and block until it ends; the engine reads none of its output.

// What a missing speech runtime prints (status 1).
inline constexpr std::string_view kSpeechRuntimeMissing =
    "error: the native speech runtime is missing: orvo-speech is looked for in orvo-runtime/ beside "
    "the engine and in ../libexec/orvo-runtime/ (a source build puts it there when it builds the "
    "speech runtime)\n";

// The speech library that transcription and synthesis need, relative to the runtime's folder.
inline constexpr std::string_view kSpeechLibrary = "lib/libsherpa-onnx-c-api.so";

// Path of the speech runtime: the first executable candidate beside the real executable
// (`speech_runtime_candidates`), or an empty text when there is none. Fails with the error of
// /proc/self/exe.
Result<std::string> speech_runtime_path(IoContext& io);

// Runs the speech runtime `orvo-speech` with `words` (the command word and everything after
// it). Success when the child exits with 0. A child that exits with s != 0 ends the engine
// with s; one killed by a signal ends it with 1; no runtime installed: the "missing" message
// on `ctx.err` and status 1. Fails with the error of /proc/self/exe, of starting or of waiting.
Status run_speech_runtime(CommandContext& ctx, Args words);

// Runs the embedded Python music backend: "python3" (or the last "--python" value, looked up
// in PATH when it holds no "/"), "-u", "-c", the script, then every word of `args` (the words
// after "music") except the "--python" pairs. A trailing "--python" fails with BadArgs; a child
// that exits with s != 0 ends the engine with s; one killed by a signal fails with
// MusicBackendFailed; a start failure is returned.
Status run_music_backend(CommandContext& ctx, Args args);

// Directory of an executable path: trailing "/" ignored, then everything before the last "/";
// "/" when that is the only one at the start, "." when there is none.
std::string_view executable_dir(std::string_view path);

// Paths where the speech runtime may be installed relative to `engine_dir`, in search order.
std::vector<std::string> speech_runtime_candidates(std::string_view engine_dir);

// Child argument list of the music backend for `args` (see `run_music_backend`); fails with
// BadArgs for a trailing "--python".
Result<std::vector<std::string>> music_backend_argv(Args args);

}  // namespace orvo

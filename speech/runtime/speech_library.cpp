/*
 * Loads the speech library at run time, binds each entry point into a sherpa::Api table and
 * refuses a library whose version string differs from the one the struct layouts were checked
 * against. speech_library loads it once from a lib folder beside the executable and gives every
 * caller the same table. LibraryCallGuard brackets library calls: while one is alive,
 * std::terminate prints that guard's message as an error line and exits with status 1.
 */
#include "speech_library.h"

#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <exception>
#include <stdexcept>
#include <unistd.h>

namespace orvo::speech {

namespace {

// Casts the symbol address to the slot's function-pointer type; a missing export throws with its
// name before any entry point is used.
template <typename F>
void bind(void* handle, F& slot, const char* name) {
    void* symbol = ::dlsym(handle, name);
    if (!symbol) throw std::runtime_error(std::string("Speech library lacks ") + name);
    slot = reinterpret_cast<F>(symbol);
}

// The message of the live LibraryCallGuard (read by the terminate handler).
const char* guard_message = nullptr;

// Uses write and _exit rather than stdio and exit, so nothing is flushed and no static destructors
// or atexit handlers run inside a terminating process.
[[noreturn]] void library_failed() {
    const char* message = guard_message ? guard_message : "Speech library failed";
    const std::string line = std::string("error: ") + message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(1);
}

}  // namespace

// One message is held at a time: a new guard replaces it, and destruction restores the previous
// terminate handler and clears the message.
LibraryCallGuard::LibraryCallGuard(const char* message) {
    guard_message = message;
    previous_ = std::set_terminate(library_failed);
}

LibraryCallGuard::~LibraryCallGuard() {
    std::set_terminate(previous_);
    guard_message = nullptr;
}

std::string default_speech_library_path() {
    std::error_code ec;
    // Example: an executable at .../bin/orvo gives .../bin/lib/libsherpa-onnx-c-api.so;
    // /proc/self/exe is Linux-specific.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("Cannot locate the speech library");
    return (exe.parent_path() / "lib" / sherpa::kLibraryFile).string();
}

sherpa::Api load_speech_library(const std::string& path) {
    // The library is never unloaded: its worker threads may outlive the last call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error("Speech library missing or unusable: " + path);
    sherpa::Api api{};
    bind(handle, api.SherpaOnnxCreateOfflineRecognizer, "SherpaOnnxCreateOfflineRecognizer");
    bind(handle, api.SherpaOnnxDestroyOfflineRecognizer, "SherpaOnnxDestroyOfflineRecognizer");
    bind(handle, api.SherpaOnnxCreateOfflineStream, "SherpaOnnxCreateOfflineStream");
    bind(handle, api.SherpaOnnxAcceptWaveformOffline, "SherpaOnnxAcceptWaveformOffline");
    bind(handle, api.SherpaOnnxDecodeOfflineStream, "SherpaOnnxDecodeOfflineStream");
    bind(handle, api.SherpaOnnxGetOfflineStreamResult, "SherpaOnnxGetOfflineStreamResult");
    bind(handle, api.SherpaOnnxDestroyOfflineRecognizerResult, "SherpaOnnxDestroyOfflineRecognizerResult");
    bind(handle, api.SherpaOnnxDestroyOfflineStream, "SherpaOnnxDestroyOfflineStream");
    bind(handle, api.SherpaOnnxCreateOfflineTts, "SherpaOnnxCreateOfflineTts");
    bind(handle, api.SherpaOnnxOfflineTtsNumSpeakers, "SherpaOnnxOfflineTtsNumSpeakers");
    bind(handle, api.SherpaOnnxOfflineTtsGenerateWithConfig, "SherpaOnnxOfflineTtsGenerateWithConfig");
    bind(handle, api.SherpaOnnxWriteWave, "SherpaOnnxWriteWave");
    bind(handle, api.SherpaOnnxDestroyOfflineTtsGeneratedAudio, "SherpaOnnxDestroyOfflineTtsGeneratedAudio");
    bind(handle, api.SherpaOnnxDestroyOfflineTts, "SherpaOnnxDestroyOfflineTts");
    bind(handle, api.SherpaOnnxGetVersionStr, "SherpaOnnxGetVersionStr");
    // Requires an exact string match, because the struct layouts in sherpa_abi.h are fixed to that
    // version.
    const char* version = api.SherpaOnnxGetVersionStr();
    if (!version || std::strcmp(version, sherpa::kLibraryVersion) != 0)
        throw std::runtime_error(std::string("Speech library version ") + (version ? version : "(unknown)") +
                                 " found; this runtime needs " + sherpa::kLibraryVersion);
    return api;
}

const sherpa::Api& speech_library() {
    // A function-local static is initialized once, even across threads; if loading throws, the
    // next call tries again.
    static const sherpa::Api api = load_speech_library(default_speech_library_path());
    return api;
}

}  // namespace orvo::speech

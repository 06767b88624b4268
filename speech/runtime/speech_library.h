#pragma once
// Loading the speech library from the lib/ folder beside the program.

#include <string>

#include "sherpa_abi.h"

namespace orvo::speech {

// The library's entry points, loaded on first use from <folder of this executable>/lib/ and
// kept for the life of the process. Throws std::runtime_error when the library is missing,
// lacks an entry point or reports another version than the one declared in sherpa_abi.h.
const sherpa::Api& speech_library();

// The same from an explicit path (tests).
sherpa::Api load_speech_library(const std::string& path);

// <folder of /proc/self/exe>/lib/libsherpa-onnx-c-api.so
std::string default_speech_library_path();

}  // namespace orvo::speech

namespace orvo::speech {

// While one lives, a failure that the speech library cannot report through its C interface
// (an exception escaping it, which would end the process with an abort) ends the process with
// "error: <message>" on standard error and exit status 1 instead. One at a time.
class LibraryCallGuard {
public:
    explicit LibraryCallGuard(const char* message);
    ~LibraryCallGuard();
    LibraryCallGuard(const LibraryCallGuard&) = delete;
    LibraryCallGuard& operator=(const LibraryCallGuard&) = delete;

private:
    void (*previous_)();
};

}  // namespace orvo::speech

#pragma once
// Helpers of the runtime's tests: running the built programs, writing model packs.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace orvo::speech::test {

using orvo::test::ProcessOutcome;
using orvo::test::RunSpec;
using orvo::test::TempDir;

inline std::string speech_binary() { return ORVO_SPEECH_BINARY; }
// A copy of orvo-speech with the tests' stand-in speech library in lib/ beside it.
inline std::string stub_speech_binary() { return ORVO_STUB_SPEECH_BINARY; }
// The real speech library as the build installs it beside orvo-speech (may be absent).
inline std::string real_speech_library() { return ORVO_REAL_SPEECH_LIBRARY; }
inline std::string engine_binary() { return ORVO_BINARY; }

// Runs the built orvo-speech with `args` (HOME set to `home` unless empty).
ProcessOutcome run_speech(const std::vector<std::string>& args, const std::vector<std::string>& env_set = {},
                          const std::string& cwd = "");

// Writes `samples` as a WAV file of 32-bit float samples, one channel.
void write_float_wav(const std::string& path, const std::vector<float>& samples, int sample_rate = 16000);

// A run of the stub-library copy of orvo-speech: the script handed to the stand-in library
// and the calls it logged (one JSON object each).
struct StubRun {
    ProcessOutcome outcome;
    std::vector<nlohmann::json> calls;
    // The calls named `name`, in order.
    std::vector<nlohmann::json> named(const std::string& name) const;
};
StubRun run_stub_speech(const std::vector<std::string>& args, const nlohmann::json& script = nlohmann::json::object(),
                        const std::vector<std::string>& env_set = {});

// Writes `contents` to `path`, creating parent folders.
void write_file(const std::string& path, const std::string& contents);
std::string read_file(const std::string& path);

// What a test pack holds and lists.
struct PackSpec {
    std::string id = "test-pack";
    std::string type = "speech-recognition";
    std::map<std::string, std::string> roles;      // role -> relative path
    std::map<std::string, std::string> contents;   // relative path -> bytes
    bool with_checksums = true;                    // a "checksums" member listing every file
    nlohmann::json extra = nlohmann::json::object();  // more manifest members (override the above)
};

// Writes the pack into `directory` (pack.json and its files); returns the manifest written.
nlohmann::json write_pack(const std::string& directory, const PackSpec& spec);

// SHA-256 of `bytes` as lower-case hex, computed by the system's sha256sum (not the runtime).
std::string sha256_hex(const std::string& bytes);

// Names under `directory` that begin with ".download-".
std::vector<std::string> download_leftovers(const std::string& directory);

}  // namespace orvo::speech::test

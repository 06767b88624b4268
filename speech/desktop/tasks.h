#pragma once

// The speech and maths tasks: the engine program run once per task (it hands these words to
// the speech runtime). Called on the job thread; each throws std::runtime_error with the
// user-facing text on failure.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvo::desktop {

using json = nlohmann::json;

// The engine's arguments of a speech task: ["speak", "--text", input, "--output", output] or
// ["transcribe", input, "--output", output].
std::vector<std::string> speech_arguments(bool speak, const std::string& input, const std::string& output);

// Runs the speech task and checks that the output file exists afterwards (a command that
// claims success without writing it fails with the speech failure text).
void run_speech_task(const std::string& engine_path, bool speak, const std::string& input,
                     const std::string& output);

// The two speech model packs, in the order "Get speech models" fetches them.
inline const std::vector<std::string> kSpeechPacks = {"whisper-base-en", "kokoro-en-v1-int8"};

// "models download ID" for each pack in order, stopping at the first failure. A failed run
// shows the runtime's last "error: " line (the speech failure text when it wrote none); its
// whole output goes on to the desktop's standard error. A pack whose "pack.json" is not in
// `models_dir`/ID afterwards fails with the speech failure text.
void download_speech_models(const std::string& engine_path, const std::filesystem::path& models_dir);

// Longest expression the Maths button sends, in bytes.
inline constexpr size_t kMaxExpressionBytes = 4096;

// What the maths task shows: the result's "summary" and the whole result object.
struct MathsAnswer {
    std::string summary;
    json result;
};

// Runs "calculate --expression E --json" with both output streams captured. A child that does
// not exit with status 0 fails with its whole output as it is; output that is not JSON, or
// has no string "summary", fails with the JSON library's text. "Cannot start maths engine"
// and "Cannot launch maths engine" when it cannot be run.
MathsAnswer run_calculation(const std::string& engine_path, const std::string& expression);

// The two messages a maths answer adds to the conversation.
json maths_messages(const std::string& expression, const MathsAnswer& answer);

}  // namespace orvo::desktop

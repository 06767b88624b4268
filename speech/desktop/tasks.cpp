/*
 * Runs the engine's one-shot commands for the window's jobs: speaking or transcribing, downloading
 * the speech packs, and calculating. Each function builds the engine's argument list, runs it
 * through the helpers in processes.h and checks the exit status. It then checks for the file or
 * JSON the command should have produced, and turns any failure into std::runtime_error text.
 */
#include "tasks.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "processes.h"

namespace orvo::desktop {

namespace fs = std::filesystem;

// For speaking, input is the text after --text; for transcribing, it is a positional argument.
std::vector<std::string> speech_arguments(bool speak, const std::string& input, const std::string& output) {
    if (speak) return {"speak", "--text", input, "--output", output};
    return {"transcribe", input, "--output", output};
}

void run_speech_task(const std::string& engine_path, bool speak, const std::string& input,
                     const std::string& output) {
    run_engine_command(engine_path, speech_arguments(speak, input, output));
    std::error_code ec;
    // A zero exit is not enough: the output file must also exist, and an error from exists counts
    // as missing.
    if (!fs::exists(output, ec)) throw std::runtime_error(kSpeechFailed);
}

namespace {

// The last line of `text` that begins with "error: ", without its line feed.
std::optional<std::string> last_error_line(const std::string& text) {
    std::optional<std::string> found;
    // For example, "a\nerror: x\nerror: y" gives "error: y"; without a final line feed, find gives
    // npos and min clamps it to the size, so the last line is still checked.
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        // On a tail shorter than 7 characters, compare checks only what is left, so it does not
        // match and does not throw.
        if (text.compare(start, 7, "error: ") == 0) found = text.substr(start, end - start);
        start = end + 1;
    }
    return found;
}

}  // namespace

void download_speech_models(const std::string& engine_path, const fs::path& models_dir) {
    // Packs are downloaded in order; the first failure stops the loop, and packs already
    // downloaded stay in place.
    for (const std::string& pack : kSpeechPacks) {
        // The runtime's output is passed on to the desktop's standard error as before; a failed
        // download shows the runtime's own error line, which says what went wrong and what to do.
        CapturedRun run = run_captured({engine_path, "models", "download", pack}, "Cannot launch speech engine",
                                       "Cannot launch speech engine");
        // The output is passed on only after the child has ended, because run_captured returns
        // everything at once.
        std::fwrite(run.text.data(), 1, run.text.size(), stderr);
        if (run.wait_status < 0) throw std::runtime_error("Cannot wait for speech engine");
        if (!WIFEXITED(run.wait_status) || WEXITSTATUS(run.wait_status) != 0)
            throw std::runtime_error(last_error_line(run.text).value_or(kSpeechFailed));
        std::error_code ec;
        // Success also requires pack.json under models_dir/pack.
        if (!fs::exists(models_dir / pack / "pack.json", ec)) throw std::runtime_error(kSpeechFailed);
    }
}

MathsAnswer run_calculation(const std::string& engine_path, const std::string& expression) {
    CapturedRun run = run_captured({engine_path, "calculate", "--expression", expression, "--json"},
                                   "Cannot start maths engine", "Cannot launch maths engine");
    // On failure, the whole captured output becomes the error message.
    if (run.wait_status < 0 || !WIFEXITED(run.wait_status) || WEXITSTATUS(run.wait_status) != 0)
        throw std::runtime_error(run.text);
    MathsAnswer answer;
    try {
        // Both streams share one pipe, so the whole captured text must parse as one JSON value; a
        // missing or non-string "summary" throws a json::exception, which is caught below.
        answer.result = json::parse(run.text);
        answer.summary = answer.result.at("summary").get<std::string>();
    } catch (const json::exception& e) {
        throw std::runtime_error(e.what());
    }
    return answer;
}

json maths_messages(const std::string& expression, const MathsAnswer& answer) {
    json messages = json::array();
    messages.push_back({{"role", "user"}, {"content", expression}});
    // Besides the summary text, the assistant message carries the full result under "calculation".
    messages.push_back({{"role", "assistant"},
                        {"content", answer.summary + "\nVerified by the native maths engine."},
                        {"calculation", answer.result}});
    return messages;
}

}  // namespace orvo::desktop

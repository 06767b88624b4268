/*
 * Routes the program's first argument to a command. The word "remote" replaces the process with
 * the system SSH client; every other word first parses the remaining arguments into RuntimeOptions
 * and then calls its handler. The calculate handler lives here and builds a JSON request from
 * exactly one of three sources before passing it to run_calculation. runtime_main wraps the
 * dispatch so that every exception ends as an error line and an exit status instead of escaping.
 */
#include "runtime.h"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "calculation.h"
#include "models.h"
#include "output.h"
#include "process.h"
#include "remote.h"
#include "speech_commands.h"

namespace orvo::speech {

namespace {

// Byte cap for calculation input from --request-json or --input; 65536 bytes is the 64 KiB named
// in the error text.
constexpr uint64_t kCalculationLimit = 65536;

// ssh is the vector from remote_command, so the element before the last is the host named in the
// notice. execv returns only when it fails, which is why the throw follows it.
[[noreturn]] void exec_ssh(const std::vector<std::string>& ssh) {
    write_stderr("Orvo: running on " + ssh[ssh.size() - 2] + " over SSH; paths and model files are remote.\n");
    std::vector<char*> args = c_argv(ssh);
    ::execv(args[0], args.data());
    throw std::runtime_error("Could not start the system SSH client");
}

int dispatch(int argc, const char* const* argv) {
    if (argc < 2) throw std::invalid_argument("Use orvo transcribe, orvo speak or orvo models");
    const std::string_view word = argv[1];
    // Checked before parse_runtime_options, so the remote command's arguments reach remote_command
    // unparsed; exec_ssh never returns normally.
    if (word == "remote") exec_ssh(remote_command(argc, argv, 2));
    const RuntimeOptions options = parse_runtime_options(argc, argv, 2);
    if (word == "calculate") return calculate_command(options);
    if (word == "transcribe") return transcribe_command(options);
    if (word == "speak") return speak_command(options);
    if (word == "models") return models_command(options);
    throw std::invalid_argument("Unknown runtime command");
}

}  // namespace

int calculate_command(const RuntimeOptions& options) {
    constexpr std::array<std::string_view, 6> kAllowed = {"--expression", "--request-json", "--input",
                                                          "--output",     "--json",         "--quiet"};
    check_command_options(options, kAllowed);
    if (!options.positionals.empty()) throw std::invalid_argument("Use --expression, --request-json or --input");
    // Counts the input options present; none, two or three are all refused.
    const int inputs = static_cast<int>(options.values.contains("--expression")) +
                       static_cast<int>(options.values.contains("--request-json")) +
                       static_cast<int>(options.values.contains("--input"));
    if (inputs != 1) throw std::invalid_argument("Choose exactly one calculation input");

    json request;
    if (options.values.contains("--expression")) {
        request = {{"tool", "expression"}, {"expression", options.values.at("--expression")}};
    } else {
        const std::string text = options.values.contains("--request-json")
                                     ? options.values.at("--request-json")
                                     : read_file_limited(options.values.at("--input"), kCalculationLimit);
        if (text.size() > kCalculationLimit) throw std::invalid_argument("Calculation input exceeds 64 KiB");
        // Malformed text makes json::parse throw its own exception type rather than
        // std::invalid_argument, so it ends with status 1, not 2.
        request = json::parse(text);
    }
    const json result = run_calculation(request);
    write_result(options, result, result.at("summary").get<std::string>() + "\n");
    return 0;
}

int runtime_main(int argc, const char* const* argv) {
    try {
        return dispatch(argc, argv);
    } catch (const std::invalid_argument& e) {
        write_stderr(std::string("error: ") + e.what() + "\n");
        return 2;
    } catch (const std::exception& e) {
        write_stderr(std::string("error: ") + e.what() + "\n");
        return 1;
    }
}

}  // namespace orvo::speech

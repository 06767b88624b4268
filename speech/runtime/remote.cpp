/*
 * Turns `orvo remote` arguments into an ssh argument vector that runs one Orvo command on another
 * host. remote_command reads the four settings up to --, then validates the host, engine, port,
 * GPU index and the first remote word. It builds one remote shell line with every word quoted by
 * shell_quote. The returned vector starts with an absolute program path, in the form run_utility
 * takes, so no local shell is involved.
 */
#include "remote.h"

#include <array>
#include <stdexcept>

namespace orvo::speech {

namespace {

constexpr std::string_view kUsage =
    "Use orvo remote --host HOST [--engine PATH] [--ssh-port PORT] [--gpu-device INDEX] -- COMMAND [ARGS]";

// The remote command's first word must equal one of these; later words are passed through
// unchecked apart from quoting.
constexpr std::array<std::string_view, 16> kRemoteWords = {
    "reasoning", "version", "--version", "capabilities", "run",     "calculate", "transcribe", "speak",
    "models",    "bench",   "ppl",       "app",          "serve",   "segment",   "detect",     "xray",
};

[[noreturn]] void refuse(std::string_view message) { throw std::invalid_argument(std::string(message)); }

bool all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Letters, digits and . _ - @ : only, so user@build-01 passes while spaces, slashes and shell
// characters are refused.
bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '@' || c == ':';
}

}  // namespace

// Wraps text in single quotes and writes each quote inside as '\'' (close the quoted run, add an
// escaped quote, reopen), e.g. it's becomes 'it'\''s'; a NUL byte is refused.
std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\0') refuse("Invalid argument");
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::vector<std::string> remote_command(int argc, const char* const* argv, int first) {
    std::string host, engine = "orvo", port, gpu;
    bool has_separator = false;
    std::vector<std::string> remote;
    for (int i = first; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Everything after the first -- belongs to the remote command, even words that look like
        // options.
        if (arg == "--") {
            has_separator = true;
            for (++i; i < argc; ++i) remote.emplace_back(argv[i]);
            break;
        }
        std::string* setting = nullptr;
        if (arg == "--host") {
            setting = &host;
        } else if (arg == "--engine") {
            setting = &engine;
        } else if (arg == "--ssh-port") {
            setting = &port;
        } else if (arg == "--gpu-device") {
            setting = &gpu;
        } else {
            refuse(kUsage);
        }
        // A later repeat of a setting replaces the earlier value.
        if (i + 1 >= argc) refuse("Missing value for " + std::string(arg));
        *setting = argv[++i];
    }

    // An empty port or GPU index is the same as none (the settings start empty).
    const bool has_port = !port.empty();
    const bool has_gpu = !gpu.empty();
    // Refusing a leading dash keeps the host from looking like an option; the -- placed before it
    // in the vector also ends ssh's option parsing.
    if (host.empty() || host[0] == '-' || host.size() > 255) refuse("Supply a valid SSH host or configured alias");
    for (char c : host)
        if (!host_char(c)) refuse("Invalid SSH host");
    if (engine.empty() || engine[0] == '-' || engine.find_first_of("\r\n") != std::string::npos)
        refuse("Invalid remote engine path");
    if (has_port) {
        // At most five digits keeps stoi in range; 22 passes, while 0 and 70000 fail.
        if (port.size() > 5 || !all_digits(port) || std::stoi(port) < 1 || std::stoi(port) > 65535)
            refuse("SSH port must be 1..65535");
    }
    if (has_gpu && (gpu.size() > 3 || !all_digits(gpu))) refuse("GPU device must be an index");
    if (!has_separator || remote.empty()) refuse("Put the remote Orvo command after --");
    bool supported = false;
    for (std::string_view word : kRemoteWords) supported = supported || remote[0] == word;
    if (!supported) refuse("Unsupported remote Orvo command");

    // exec replaces the remote shell with the engine, so the engine's exit status is the one ssh
    // returns.
    std::string line = "exec ";
    // The GPU index reaches the engine only through CUDA_VISIBLE_DEVICES, set by env for that one
    // process.
    if (has_gpu) line += "env CUDA_VISIBLE_DEVICES=" + shell_quote(gpu) + " ";
    line += shell_quote(engine);
    for (const std::string& word : remote) line += " " + shell_quote(word);

    // BatchMode and StrictHostKeyChecking make ssh fail rather than prompt for a password or
    // accept an unknown host key; the alive settings end a silent connection after about 15 × 3 =
    // 45 seconds.
    std::vector<std::string> ssh = {"/usr/bin/ssh", "-T",
                                    "-o",           "BatchMode=yes",
                                    "-o",           "StrictHostKeyChecking=yes",
                                    "-o",           "ForwardAgent=no",
                                    "-o",           "ConnectTimeout=10",
                                    "-o",           "ServerAliveInterval=15",
                                    "-o",           "ServerAliveCountMax=3"};
    if (has_port) {
        ssh.emplace_back("-p");
        ssh.push_back(port);
    }
    // The quoted line is the final single argument, which ssh hands to the remote user's shell.
    ssh.emplace_back("--");
    ssh.push_back(host);
    ssh.push_back(std::move(line));
    return ssh;
}

}  // namespace orvo::speech

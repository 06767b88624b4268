#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/io.h"

namespace orvo {

// Exact-name lookup of the environment variables, captured once at start-up.
class EnvMap {
public:
    EnvMap() = default;
    // Captures the process environment (`environ`).
    static EnvMap from_process();
    void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
    // The value, or nullptr when the variable is absent (an empty value is present).
    const std::string* get(std::string_view name) const;

private:
    std::unordered_map<std::string, std::string> vars_;
};

// The start-up record handed to the engine's entry.
struct ProcessContext {
    std::vector<std::string_view> args;  // element 0 is the program, element 1 the command word
    IoContext& io;
    const EnvMap& env;
};

// Ends the process at once with `status`, without running destructors or exit handlers (other
// threads may still run). Callers flush the writer that carries their message first.
[[noreturn]] void exit_process(int status);

// The engine's SIGBUS handler for its mapped files (IoContext::map_file). A model file is
// mapped, not read: when it is truncated or rewritten in place while loaded (cp other.gguf
// loaded.gguf truncates it first), touching its lost pages raises SIGBUS, in whichever thread
// touches them, often in several compute threads at once. Every such fault ends the process
// with "error: model file changed on disk" on standard error, written once, and status 1: the
// first faulting thread writes the line and calls _exit(1), the others wait for it inside the
// handler. Any other SIGBUS (another address, or one sent by a process) takes its default
// action. Runs on the alternate signal stack of the faulting thread when it has one. Called
// once at start-up, before other threads exist.
void install_mapped_file_fault_handler();

}  // namespace orvo

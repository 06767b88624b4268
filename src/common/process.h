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

}  // namespace orvo

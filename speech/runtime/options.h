#pragma once
// The runtime's shared option parser and typed option readers.
//
// Failures are exceptions whose text is the user-facing message: std::invalid_argument for
// usage, option and input-validation errors (exit status 2), std::runtime_error (and every
// other std::exception) for the rest (exit status 1). See runtime_main.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::speech {

struct RuntimeOptions {
    std::map<std::string, std::string> values;  // long option name -> value; a repeat keeps the last
    std::set<std::string> flags;                // flag names given
    std::vector<std::string> positionals;       // the other arguments, in order
};

// Reads argv[first..argc). Aliases become long names; a value option takes the next argument
// whatever it looks like. Throws std::invalid_argument ("Missing value for --x", "Unknown
// option: -y").
RuntimeOptions parse_runtime_options(int argc, const char* const* argv, int first);

// The option's value, or `fallback` when the option was not given.
std::string get_option(const RuntimeOptions& options, std::string_view name, std::string_view fallback);

// Typed readers: absent or empty means `fallback`; otherwise the whole text must be a number
// (C conventions, C locale) inside [min, max], else std::invalid_argument "Invalid value for <name>".
int32_t get_int_option(const RuntimeOptions& options, std::string_view name, int32_t fallback, int32_t min,
                       int32_t max);
double get_double_option(const RuntimeOptions& options, std::string_view name, double fallback, double min,
                         double max);

// Throws std::invalid_argument "Option does not apply to this command: <name>" for the first
// value option (then flag) in name order that `allowed` does not hold; --help and -h always pass.
void check_command_options(const RuntimeOptions& options, std::span<const std::string_view> allowed);

// `text` without leading and trailing blanks, tabs, carriage returns and line feeds.
std::string trim(std::string_view text);

}  // namespace orvo::speech

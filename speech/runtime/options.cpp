/*
 * Turns an argument vector into a RuntimeOptions of value options, flags and positionals, then
 * lets each command read typed values from it and reject options it does not take.
 * parse_runtime_options matches each word against fixed tables after mapping short aliases. The
 * typed readers share present_value, so an empty value counts as not given, and they report every
 * failure as std::invalid_argument naming the option. Parsing comes first; check_command_options
 * and the readers then only look at the parsed maps.
 */
#include "options.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "numbers.h"

namespace orvo::speech {

namespace {

// Names that take the next argument as their value, whatever that argument looks like, even one
// starting with a dash.
constexpr std::array<std::string_view, 15> kValueOptions = {
    "--model", "--output", "--format", "--language", "--threads", "--text", "--text-file", "--voice",
    "--speed", "--chunk-seconds", "--lexicon", "--models-dir", "--expression", "--request-json", "--input",
};

constexpr std::array<std::string_view, 5> kFlags = {"--json", "--quiet", "--list-voices", "--help", "-h"};

struct Alias {
    std::string_view alias;
    std::string_view name;
};
// Short spellings mapped to long names before any lookup, so -m x is stored under --model.
constexpr std::array<Alias, 4> kAliases = {{
    {"-m", "--model"},
    {"-o", "--output"},
    {"-t", "--threads"},
    {"-p", "--text"},
}};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
    for (std::string_view w : list)
        if (w == word) return true;
    return false;
}

bool is_allowed(std::span<const std::string_view> allowed, std::string_view name) {
    for (std::string_view a : allowed)
        if (a == name) return true;
    return false;
}

// The option's text when it is given and not empty.
const std::string* present_value(const RuntimeOptions& options, std::string_view name) {
    auto it = options.values.find(std::string(name));
    if (it == options.values.end() || it->second.empty()) return nullptr;
    return &it->second;
}

[[noreturn]] void invalid_value(std::string_view name) {
    throw std::invalid_argument("Invalid value for " + std::string(name));
}

}  // namespace

RuntimeOptions parse_runtime_options(int argc, const char* const* argv, int first) {
    RuntimeOptions options;
    for (int i = first; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Only the exact word is replaced: -mfoo or -m=foo is not split and falls through to
        // Unknown option.
        for (const Alias& a : kAliases)
            if (arg == a.alias) arg = a.name;
        if (contains(kValueOptions, arg)) {
            // For example, argv ending in -m gives "Missing value for --model", because arg was
            // already replaced by the long name.
            if (i + 1 >= argc) throw std::invalid_argument("Missing value for " + std::string(arg));
            options.values[std::string(arg)] = argv[++i];
        } else if (contains(kFlags, arg)) {
            options.flags.emplace(arg);
        } else if (!arg.empty() && arg[0] == '-') {
            throw std::invalid_argument("Unknown option: " + std::string(arg));
        } else {
            options.positionals.emplace_back(arg);
        }
    }
    return options;
}

std::string get_option(const RuntimeOptions& options, std::string_view name, std::string_view fallback) {
    auto it = options.values.find(std::string(name));
    return it == options.values.end() ? std::string(fallback) : it->second;
}

int32_t get_int_option(const RuntimeOptions& options, std::string_view name, int32_t fallback, int32_t min,
                       int32_t max) {
    const std::string* text = present_value(options, name);
    if (!text) return fallback;
    // errno is cleared because strtol_c reports overflow only through it.
    errno = 0;
    char* end = nullptr;
    long value = strtol_c(text->c_str(), &end, 10);
    // Where long is 64 bits, 3000000000 parses without ERANGE and is refused by the INT32 bounds;
    // trailing text such as "4x" or "4 " leaves *end non-NUL and is refused, while leading spaces
    // and a sign are accepted.
    if (end == text->c_str() || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        invalid_value(name);
    if (value < min || value > max) invalid_value(name);
    return static_cast<int32_t>(value);
}

double get_double_option(const RuntimeOptions& options, std::string_view name, double fallback, double min,
                         double max) {
    const std::string* text = present_value(options, name);
    if (!text) return fallback;
    char* end = nullptr;
    double value = strtod_c(text->c_str(), &end);
    if (end == text->c_str() || *end != '\0' || !std::isfinite(value)) invalid_value(name);
    // inf and nan were already refused above; with max 4, the text 1e3 parses to 1000 and fails
    // here.
    if (!(value >= min && value <= max)) invalid_value(name);
    return value;
}

void check_command_options(const RuntimeOptions& options, std::span<const std::string_view> allowed) {
    // Values are checked before flags, each in sorted name order, so the same first offender is
    // reported for the same arguments.
    for (const auto& [name, value] : options.values)
        if (!is_allowed(allowed, name))
            throw std::invalid_argument("Option does not apply to this command: " + name);
    for (const std::string& name : options.flags) {
        if (name == "--help" || name == "-h") continue;
        if (!is_allowed(allowed, name)) throw std::invalid_argument("Option does not apply to this command: " + name);
    }
}

// An empty or all-white text gives an empty string; other characters such as a form feed are kept.
std::string trim(std::string_view text) {
    constexpr std::string_view kWhite = " \r\n\t";
    size_t begin = text.find_first_not_of(kWhite);
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(kWhite);
    return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace orvo::speech

#include "common/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace orvo {

std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
    size_t i = 0;
    if (i < s.size() && s[i] == '+') ++i;
    if (i >= s.size()) return std::nullopt;
    uint64_t v = 0;
    bool prev_digit = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            if (!prev_digit || i + 1 >= s.size() || s[i + 1] < '0' || s[i + 1] > '9') return std::nullopt;
            prev_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
        prev_digit = true;
    }
    return v;
}

std::optional<double> parse_float(std::string_view s) {
    if (s.empty() || s.size() > 512) return std::nullopt;
    // strtod accepts leading blanks; the whole text must be the number.
    if (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' || s.front() == '\f' ||
        s.front() == '\v')
        return std::nullopt;
    char buf[520];
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = 0;
    char* end = nullptr;
    double v = std::strtod(buf, &end);
    if (end != buf + s.size()) return std::nullopt;
    return v;
}

namespace {

template <typename F>
std::string shortest(F v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec != std::errc()) return "nan";
    return std::string(buf, r.ptr);
}

}  // namespace

std::string format_shortest(double v) { return shortest(v); }
std::string format_shortest_f32(float v) { return shortest(v); }

std::string format_fixed(double v, int decimals) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) return "nan";
    return std::string(buf, r.ptr);
}

}  // namespace orvo

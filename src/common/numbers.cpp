/*
 * Number parsing and formatting for configuration and JSON text. Each parser takes the whole
 * string or refuses it, checking the grammar by hand before it converts: parse_unsigned and
 * parse_uint fold the digits themselves with an overflow check, while parse_float and parse_f32
 * copy the text into a terminated buffer for strtod or strtof. format_shortest and
 * format_shortest_f32 share one template that rewrites the shortest scientific form in fixed
 * notation, and format_fixed rounds to a set number of decimals.
 */
#include "common/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace orvo {

// Follows the JSON number grammar: optional minus, an integer part with no leading zero ("0" and
// "-0" pass, "01" fails), an optional fraction and an optional exponent. `integral` is written
// even when trailing text later makes the result false.
bool is_json_number(std::string_view s, bool* integral) {
    size_t i = 0;
    auto digits = [&] {
        const size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - start;
    };
    if (i < s.size() && s[i] == '-') ++i;
    const size_t int_start = i;
    const size_t n = digits();
    if (n == 0 || (n > 1 && s[int_start] == '0')) return false;
    bool whole = true;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (digits() == 0) return false;
        whole = false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
        whole = false;
    }
    if (integral != nullptr) *integral = whole;
    return i == s.size();
}

std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
    size_t i = 0;
    if (i < s.size() && s[i] == '+') ++i;
    if (i >= s.size()) return std::nullopt;
    uint64_t v = 0;
    bool prev_digit = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            // An underscore must sit between two digits: "1_000" passes; "_1", "1_", "1__0" and
            // "+_1" fail.
            if (!prev_digit || i + 1 >= s.size() || s[i + 1] < '0' || s[i + 1] > '9') return std::nullopt;
            prev_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Checks v*10+d <= max without overflowing: with max 255 and v 25, d 6 fails because
        // (255-6)/10 is 24, while d 5 passes and gives 255.
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
        prev_digit = true;
    }
    return v;
}

std::optional<double> parse_float(std::string_view s) {
    // 512 characters at most, so the text and its terminator fit in buf.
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
    // strtod must stop exactly at the end; trailing characters, or an embedded NUL that ends the C
    // string early, make the text refused.
    if (end != buf + s.size()) return std::nullopt;
    return v;
}

namespace {

// The shortest significant digits that read back to `v` (what scientific to_chars gives),
// written out in fixed notation: 1e11f is "100000000000", not its exact value 99999997952.
template <typename F>
std::string shortest(F v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (r.ec != std::errc()) return "nan";
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // [-]d[.ddd]e(+|-)dd
    std::string out;
    // The sign is taken off first so `sci` starts with the leading digit.
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    // The exponent text keeps its sign, "+03" or "-02", which atoi reads directly.
    int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    const int n = static_cast<int>(digits.size());
    // Three layouts by exponent. 1234.5 gives digits "12345" and exponent 3, below n-1 = 4, so the
    // point goes after four digits: "1234.5". 0.05 gives "5" and -2, so one zero follows "0.":
    // "0.05". 1e11f gives "1" and 11, so eleven zeros are appended.
    if (exp >= n - 1) {
        out += digits;
        out.append(static_cast<size_t>(exp - (n - 1)), '0');
    } else if (exp >= 0) {
        out += digits.substr(0, static_cast<size_t>(exp + 1));
        out += '.';
        out += digits.substr(static_cast<size_t>(exp + 1));
    } else {
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}

}  // namespace

std::string format_shortest(double v) { return shortest(v); }
std::string format_shortest_f32(float v) { return shortest(v); }

std::string format_fixed(double v, int decimals) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[512];
    // A value whose fixed form does not fit in the 512-byte buffer makes to_chars fail, and comes
    // back as "nan".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) return "nan";
    return std::string(buf, r.ptr);
}

}  // namespace orvo

namespace orvo {

// Unlike parse_unsigned, a minus sign is accepted, but only for a zero value: "-0" and "-0_0" give
// 0.
Result<uint64_t> parse_uint(std::string_view s, uint64_t max) {
    bool negative = false;
    if (!s.empty() && s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    } else if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
    }
    if (s.empty()) return fail(EngineError::InvalidCharacter);
    // Grammar first, so that a malformed text is always InvalidCharacter.
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') continue;
        bool between_digits = c == '_' && i > 0 && i + 1 < s.size() && s[i - 1] >= '0' && s[i - 1] <= '9' &&
                              s[i + 1] >= '0' && s[i + 1] <= '9';
        if (!between_digits) return fail(EngineError::InvalidCharacter);
    }
    uint64_t v = 0;
    bool overflow = false;
    for (char c : s) {
        if (c == '_') continue;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // The second test keeps the result within uint64_t even where the first could not, so
        // overflow past either bound stops the fold.
        if (v > (max - d) / 10 || v > (UINT64_MAX - d) / 10) {
            overflow = true;
            v = 1;  // any non-zero marker; the value is not used
            break;
        }
        v = v * 10 + d;
    }
    // The sign is judged before the overflow, so "-99999999999999999999" is InvalidCharacter, not
    // Overflow; the non-zero marker set above is what makes that so.
    if (negative && v != 0) return fail(EngineError::InvalidCharacter);
    if (overflow) return fail(EngineError::Overflow);
    return v;
}

namespace {

bool is_digit_of(char c, bool hex) {
    if (c >= '0' && c <= '9') return true;
    return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// Folds only ASCII letters A to Z, which is all the spellings of inf, infinity and nan need.
bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

Result<float> parse_f32(std::string_view s) {
    // 256 characters at most, so the copy (sign, "0x" and the digits, without underscores) plus
    // its terminator fits in the 264-byte buffer.
    if (s.empty() || s.size() > 256) return fail(EngineError::InvalidCharacter);
    std::string_view body = s;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // Case-insensitive, with an optional sign: "-Infinity" and "NaN" are accepted.
    if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity"))
        return negative ? -HUGE_VALF : HUGE_VALF;
    if (equals_ignore_case(body, "nan")) return negative ? -NAN : NAN;
    // A bare "0x" is not taken as hexadecimal: it reads as the digit 0 followed by an 'x', which
    // is then refused as a bad exponent letter.
    bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
    // Validate the shape: digits [. digits] [exponent], at least one mantissa digit; "_" only
    // between two digits of the same run. Copy without the underscores for strtof.
    char buf[264];
    size_t n = 0;
    size_t i = 0;
    if (negative) buf[n++] = '-';
    if (hex) {
        buf[n++] = '0';
        buf[n++] = 'x';
        i = 2;
    }
    // Copies the digits of one run into buf, dropping underscores; `count` counts digits only, so
    // a run that starts with "_" fails.
    auto digit_run = [&](bool allow_hex, size_t& count) -> bool {
        count = 0;
        while (i < body.size()) {
            char c = body[i];
            if (is_digit_of(c, allow_hex)) {
                buf[n++] = c;
                ++count;
                ++i;
            } else if (c == '_') {
                if (count == 0 || i + 1 >= body.size() || !is_digit_of(body[i + 1], allow_hex)) return false;
                ++i;
            } else {
                break;
            }
        }
        return true;
    };
    size_t int_digits = 0, frac_digits = 0, exp_digits = 0;
    if (!digit_run(hex, int_digits)) return fail(EngineError::InvalidCharacter);
    if (i < body.size() && body[i] == '.') {
        buf[n++] = '.';
        ++i;
        if (!digit_run(hex, frac_digits)) return fail(EngineError::InvalidCharacter);
    }
    // A mantissa needs a digit on one side of the point: "5." and ".5" pass, while "." fails.
    if (int_digits + frac_digits == 0) return fail(EngineError::InvalidCharacter);
    if (i < body.size()) {
        char e = body[i];
        // A hexadecimal float marks its exponent with 'p', a decimal one with 'e'; in both forms
        // the exponent digits are decimal.
        bool is_exp = hex ? (e == 'p' || e == 'P') : (e == 'e' || e == 'E');
        if (!is_exp) return fail(EngineError::InvalidCharacter);
        buf[n++] = e;
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) buf[n++] = body[i++];
        if (!digit_run(false, exp_digits) || exp_digits == 0) return fail(EngineError::InvalidCharacter);
    } else if (hex) {
        // A hexadecimal float without a binary exponent is still a number ("0x1.8" = 1.5).
    }
    if (i != body.size()) return fail(EngineError::InvalidCharacter);
    buf[n] = 0;
    char* end = nullptr;
    float v = std::strtof(buf, &end);
    // strtof must consume the whole cleaned copy; this is a last check that the grammar above and
    // strtof agree.
    if (end != buf + n) return fail(EngineError::InvalidCharacter);
    return v;
}

// For option "--port" and value "abc" the line is: error: bad value for --port: "abc", ending in a
// newline.
std::string bad_value_line(std::string_view option, std::string_view value) {
    std::string line = "error: bad value for ";
    line += option;
    line += ": \"";
    line += value;
    line += "\"\n";
    return line;
}

}  // namespace orvo

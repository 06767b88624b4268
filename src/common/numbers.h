#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvo {

// Unsigned decimal integers as the command line and the environment write them: an optional
// leading "+", digits, "_" only between two digits. Anything else (empty, sign "-", spaces,
// "_1", "1__0", "1_", overflow past `max`) gives none.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max = UINT64_MAX);

// The command line's integer grammar with error codes: the same as `parse_unsigned`, and a
// "-" is allowed in front of a value that is zero ("-0", "-0_0"). A malformed text (also empty
// text and a "-" before a non-zero value) fails with InvalidCharacter; a well-formed value
// above `max` fails with Overflow.
Result<uint64_t> parse_uint(std::string_view text, uint64_t max = UINT64_MAX);

// A 32-bit float by the standard text-to-float rules, rounded once straight to f32: optional
// sign, decimal or hexadecimal ("0x") digits with an optional point and exponent, "_" only
// between two digits, and the words "inf", "infinity" and "nan" in any case. No blanks, no
// "nan(...)" payloads; the whole text must be the number. Values beyond the f32 range round to
// an infinity (the caller decides whether that is acceptable). Malformed text fails with
// InvalidCharacter.
Result<float> parse_f32(std::string_view text);

// A float by the standard text-to-float rules (decimal or hexadecimal, "inf", "nan", optional
// sign, exponent). The whole text must be consumed; empty text gives none.
std::optional<double> parse_float(std::string_view text);

// The line that reports a malformed option value: "error: bad value for <option>: "<value>"\n".
std::string bad_value_line(std::string_view option, std::string_view value);

// True when `text` is exactly one number of the JSON grammar
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?; `integral` (when given) is set to whether it
// has neither a fraction nor an exponent.
bool is_json_number(std::string_view text, bool* integral = nullptr);

// Shortest decimal digits that read back to the same double, in fixed notation (never an
// exponent): 1e-6 -> "0.000001", 2.0 -> "2", 0.1 -> "0.1". NaN -> "nan", infinities "inf"/"-inf".
std::string format_shortest(double v);
// Same for a float: the shortest digits that read back to the same f32.
std::string format_shortest_f32(float v);

// Fixed notation with `decimals` digits after the point ("nan", "inf", "-inf" as above).
std::string format_fixed(double v, int decimals);

}  // namespace orvo

#pragma once

// JSON text output shared by the servers' replies: strings are always valid JSON whatever
// bytes they are given (a byte sequence that is not UTF-8 becomes U+FFFD, one per maximal
// invalid subpart), and nothing is written with whitespace.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvo {

// Appends `text` as a JSON string with quotes: '"' and '\' escaped, backspace, form feed,
// LF, CR and tab as \b \f \n \r \t, other bytes below 0x20 as \u00XX (lower-case hex);
// '/', 0x7F and valid non-ASCII characters copied unchanged; invalid UTF-8 as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// Length of the valid UTF-8 character at the start of `s` (1..4), or 0 when `s` does not
// start with one; `*bad` then receives the length of the maximal invalid subpart (>= 1) that
// one U+FFFD replaces.
size_t utf8_char_length(std::string_view s, size_t* bad);

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

}  // namespace orvo

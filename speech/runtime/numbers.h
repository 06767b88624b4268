#pragma once
// Number reading and writing that ignores the process locale: every number the runtime reads
// or prints uses the C conventions, whatever LC_ALL or a library's setlocale call says.

#include <string>

namespace orvo::speech {

// strtod / strtol in the C locale (leading white space, sign, and for reals exponent,
// hexadecimal, inf and nan forms as the C library accepts them). errno is set as they set it.
double strtod_c(const char* text, char** end);
long strtol_c(const char* text, char** end, int base);

// `value` with `digits` significant digits in the general format: the same text as
// printf("%.*g", digits, value) in the C locale.
std::string format_number(double value, int digits);

}  // namespace orvo::speech

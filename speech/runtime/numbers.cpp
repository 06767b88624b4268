/*
 * Wraps the C library's locale-taking readers around one C locale object, so reading never depends
 * on the process locale; printing goes through std::to_chars, which uses no locale at all.
 */
#include "numbers.h"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace orvo::speech {

namespace {

locale_t c_locale() {
    // Built once on first use and kept for the life of the process.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

double strtod_c(const char* text, char** end) { return strtod_l(text, end, c_locale()); }

long strtol_c(const char* text, char** end, int base) { return strtol_l(text, end, base, c_locale()); }

std::string format_number(double value, int digits) {
    char buffer[64];
    auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits);
    if (ec != std::errc()) return "nan";  // cannot happen for digits <= 17
    return std::string(buffer, ptr);
}

}  // namespace orvo::speech

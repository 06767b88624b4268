#pragma once

#include <string>
#include <string_view>

namespace orvo {

enum class LogLevel { Error, Warning, Info };

// Writes one diagnostic line to standard error: "<level>: <message>\n". On a terminal the
// level word is coloured and bold. Takes the process-wide standard-error lock, so lines
// from different threads never interleave. Never fails (a lost diagnostic is not an error).
void log_line(LogLevel level, std::string_view message);

inline void log_error(std::string_view m) { log_line(LogLevel::Error, m); }
inline void log_warning(std::string_view m) { log_line(LogLevel::Warning, m); }
inline void log_info(std::string_view m) { log_line(LogLevel::Info, m); }

// Writes `text` (whole lines, each ending in '\n') to standard error as it is, without a level
// word, under the same lock as log_line. For diagnostics that print plain report lines.
void write_stderr_text(std::string_view text);

// Formats a log line without writing it ("warning: text\n", colour when `colour`).
std::string format_log_line(LogLevel level, std::string_view message, bool colour);

}  // namespace orvo

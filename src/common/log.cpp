#include "common/log.h"

#include <mutex>
#include <string>
#include <unistd.h>

#include "common/writer.h"

namespace orvo {

namespace {
std::mutex g_stderr_lock;
}

std::string format_log_line(LogLevel level, std::string_view message, bool colour) {
    std::string_view word = level == LogLevel::Error ? "error" : level == LogLevel::Warning ? "warning" : "info";
    std::string_view esc = level == LogLevel::Error ? "\x1b[1;31m" : level == LogLevel::Warning ? "\x1b[1;33m" : "\x1b[1;36m";
    std::string line;
    line.reserve(message.size() + 24);
    if (colour) line += esc;
    line += word;
    if (colour) line += "\x1b[0m";
    line += ": ";
    line += message;
    line += '\n';
    return line;
}

void log_line(LogLevel level, std::string_view message) {
    std::string line = format_log_line(level, message, ::isatty(2) == 1);
    std::lock_guard<std::mutex> lock(g_stderr_lock);
    (void)write_all_fd(2, line.data(), line.size());
}

void write_stderr_text(std::string_view text) {
    std::lock_guard<std::mutex> lock(g_stderr_lock);
    (void)write_all_fd(2, text.data(), text.size());
}

}  // namespace orvo

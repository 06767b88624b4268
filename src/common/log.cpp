/*
 * Formats diagnostic lines and writes them to standard error under one process-wide lock, shared
 * by log_line and write_stderr_text so their output never interleaves. RateLimitedLog keeps, under
 * its own mutex, the time of the last written line and the count of lines dropped since; both warn
 * and flush write through write, which restarts the interval and clears that count.
 */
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
    // 24 bytes covers the fixed parts at their longest: a 7-byte colour escape, a 4-byte reset,
    // "warning" (7), ": " and the newline, 21 in all.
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
    // Formatting and the terminal check run before the lock is taken, so the lock is held only for
    // the write itself.
    std::string line = format_log_line(level, message, ::isatty(2) == 1);
    std::lock_guard<std::mutex> lock(g_stderr_lock);
    (void)write_all_fd(2, line.data(), line.size());
}

RateLimitedLog::RateLimitedLog(std::string prefix, std::string what, Sink sink, std::chrono::milliseconds interval)
    : prefix_(std::move(prefix)),
      what_(std::move(what)),
      sink_(sink ? std::move(sink) : Sink([](std::string_view line) { log_warning(line); })),
      interval_(interval) {}

// Callers hold mutex_ already, so last_ and left_out_ change together.
void RateLimitedLog::write(std::string line, Clock::time_point now) {
    sink_(line);
    last_ = now;
    left_out_ = 0;
}

void RateLimitedLog::warn(std::string_view message, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // With the default 1000 ms interval and a line written at t=0, a warning at t=400 is only
    // counted; one at t=1000 is written, since 1000 is not below the interval.
    if (last_ && now - *last_ < interval_) {
        ++left_out_;
        return;
    }
    std::string line(message);
    if (left_out_ != 0) line += " (" + std::to_string(left_out_) + " more " + what_ + " not shown)";
    write(std::move(line), now);
}

std::optional<RateLimitedLog::Clock::time_point> RateLimitedLog::flush(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (left_out_ == 0) return std::nullopt;
    // Still inside the interval: nothing is written, and the caller learns when to try again.
    if (last_ && now - *last_ < interval_) return *last_ + interval_;
    write(prefix_ + std::to_string(left_out_) + " more " + what_ + " not shown", now);
    return std::nullopt;
}

std::optional<RateLimitedLog::Clock::time_point> RateLimitedLog::interval_end(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!last_ || now - *last_ >= interval_) return std::nullopt;
    return *last_ + interval_;
}

void write_stderr_text(std::string_view text) {
    std::lock_guard<std::mutex> lock(g_stderr_lock);
    (void)write_all_fd(2, text.data(), text.size());
}

}  // namespace orvo

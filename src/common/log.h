#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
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

// Warning lines of one kind that may come in floods (peers that go away, rejected
// handshakes): at most one line per `interval`. Lines in between are left out and counted; the
// count goes with the next line written, as " (N more WHAT not shown)", or, when none comes,
// is written on its own by `flush` once the interval has passed, as "PREFIXN more WHAT not
// shown". Safe to call from any thread (one mutex); allocates only for a line it writes.
class RateLimitedLog {
public:
    using Clock = std::chrono::steady_clock;
    using Sink = std::function<void(std::string_view line)>;

    // `what` names the left-out lines in the count ("rejected handshakes"); `prefix` begins a
    // count written on its own ("link: "). The default sink writes a warning to standard error.
    RateLimitedLog(std::string prefix, std::string what, Sink sink = {},
                   std::chrono::milliseconds interval = std::chrono::seconds(1));

    void warn(std::string_view message, Clock::time_point now = Clock::now());
    // Writes the count of the lines left out once the interval has passed since the last line.
    // Returns when to call again: none when nothing is left out.
    std::optional<Clock::time_point> flush(Clock::time_point now = Clock::now());
    // The end of the interval that the last line began, while it runs (lines that come before
    // then are left out, and their count is due then); none when a line would be written now.
    std::optional<Clock::time_point> interval_end(Clock::time_point now = Clock::now());

private:
    void write(std::string line, Clock::time_point now);

    std::string prefix_, what_;
    Sink sink_;
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::optional<Clock::time_point> last_;
    uint64_t left_out_ = 0;
};

}  // namespace orvo

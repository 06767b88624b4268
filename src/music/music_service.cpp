/*
 * Reads requests from `input_fd` through one fixed heap buffer, cuts them at newlines and passes
 * each trimmed, non-blank line to the parser and handler in input order. Each loop turn does the
 * first step that applies: serve a complete held line, finish at end of input, discard a full
 * buffer after a too-long reply, or read more. The first failing Status returned for a line stops
 * the loop and is returned.
 */
#include "music/music_service.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace orvo {

namespace {

constexpr size_t kLineBuffer = 65536;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Trimming spaces, tabs and carriage returns lets CRLF input parse. Only OutOfMemory from parsing
// aborts the service; any other parse error gets the invalid-request reply and serving goes on.
Status serve_line(const MusicServing& serving, std::string_view line) {
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
    if (line.empty()) return {};
    auto request = parse_music_request(line);
    if (!request) {
        if (request.error() == EngineError::OutOfMemory) return fail(request.error());
        return reply_invalid_request(serving.reply);
    }
    return handle_music_request(serving, *request);
}

}  // namespace

Status run_music_service(const MusicServing& serving, int input_fd) {
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kLineBuffer]);
    if (!buf) return fail(EngineError::OutOfMemory);
    size_t held = 0;
    bool at_end = false;
    for (;;) {
        const void* nl = std::memchr(buf.get(), '\n', held);
        if (nl != nullptr) {
            const size_t p = static_cast<size_t>(static_cast<const char*>(nl) - buf.get());
            if (auto s = serve_line(serving, std::string_view(buf.get(), p)); !s) return s;
            // Moves the bytes after the newline to the front: with 10 bytes held and the newline
            // at 3, 6 bytes remain.
            std::memmove(buf.get(), buf.get() + p + 1, held - p - 1);
            held -= p + 1;
            continue;
        }
        if (at_end) {
            if (held > 0)
                if (auto s = serve_line(serving, std::string_view(buf.get(), held)); !s) return s;
            return {};
        }
        // The buffer is full and holds no newline. The service replies once and drops those bytes,
        // so the rest of that line is read as a new line.
        if (held == kLineBuffer) {
            if (auto s = reply_line_too_long(serving.reply); !s) return s;
            held = 0;
            continue;
        }
        const ssize_t r = ::read(input_fd, buf.get() + held, kLineBuffer - held);
        if (r < 0) {
            if (errno == EINTR) continue;
            return {};  // a read error ends the input; what is held is not served
        }
        if (r == 0) at_end = true;
        held += static_cast<size_t>(r > 0 ? r : 0);
    }
}

}  // namespace orvo

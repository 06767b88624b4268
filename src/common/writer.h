#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvo {

// A buffered writer over a file descriptor, or over an in-memory string (tests, HTTP bodies).
// A write that does not fit the remaining buffer drains the buffer first; a write larger
// than the whole buffer goes straight to the descriptor. Not thread-safe: one owner thread.
class Writer {
public:
    // Writer over a descriptor with a buffer of `capacity` bytes (the descriptor is not owned).
    Writer(int fd, size_t capacity);
    // Writer that appends everything to `*sink` (never fails).
    explicit Writer(std::string* sink);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Status write(std::string_view bytes);
    Status write_byte(char c) { return write(std::string_view(&c, 1)); }
    // Writes the decimal digits of an unsigned or signed integer.
    Status write_u64(uint64_t v);
    Status write_i64(int64_t v);
    // Drains the buffer to the descriptor; WriteFailed (or BrokenPipe) when the stream is gone.
    Status flush();

    int fd() const { return fd_; }
    // True when the descriptor is a terminal (decides colour in log lines).
    bool is_terminal() const;

private:
    Status drain(const char* p, size_t n);
    int fd_ = -1;
    std::string* sink_ = nullptr;
    char* buf_ = nullptr;
    size_t cap_ = 0;
    size_t len_ = 0;
};

// Writes every byte of [p, p+n) to fd, retrying on EINTR and short writes.
Status write_all_fd(int fd, const void* p, size_t n);

}  // namespace orvo

/*
 * Implements Writer: bytes gather in a fixed heap buffer and leave through write_all_fd, either
 * when flush drains the buffer or when a single write exceeds the whole capacity; a string-sink
 * Writer appends directly and never touches a descriptor.
 */
#include "common/writer.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace orvo {

Status write_all_fd(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, c, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) return fail(EngineError::BrokenPipe);
            if (errno == ENOSPC) return fail(EngineError::NoSpaceLeft);
            return fail(EngineError::WriteFailed);
        }
        // A short write advances past the bytes taken and loops for the rest.
        c += w;
        n -= static_cast<size_t>(w);
    }
    return {};
}

Writer::Writer(int fd, size_t capacity) : fd_(fd), buf_(new char[capacity]), cap_(capacity) {}
Writer::Writer(std::string* sink) : sink_(sink) {}
Writer::~Writer() { delete[] buf_; }

bool Writer::is_terminal() const { return fd_ >= 0 && ::isatty(fd_) == 1; }

Status Writer::drain(const char* p, size_t n) { return write_all_fd(fd_, p, n); }

Status Writer::write(std::string_view bytes) {
    if (bytes.empty()) return {};  // an empty view may have no data pointer at all
    if (sink_) {
        sink_->append(bytes);
        return {};
    }
    // Flushing first keeps byte order; e.g. cap 4096, len 4000, a 200-byte write drains 4000
    // bytes, then buffers 200.
    if (bytes.size() > cap_ - len_) {
        if (auto s = flush(); !s) return s;
        if (bytes.size() > cap_) return drain(bytes.data(), bytes.size());
    }
    std::memcpy(buf_ + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return {};
}

Status Writer::write_u64(uint64_t v) {
    // UINT64_MAX has 20 digits, so 24 bytes always suffice; digits fill from the end.
    char tmp[24];
    int i = 24;
    do {
        tmp[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    return write(std::string_view(tmp + i, static_cast<size_t>(24 - i)));
}

Status Writer::write_i64(int64_t v) {
    if (v < 0) {
        if (auto s = write_byte('-'); !s) return s;
        // Negating v+1 avoids overflow: INT64_MIN gives INT64_MAX, plus one is 2^63.
        return write_u64(static_cast<uint64_t>(-(v + 1)) + 1);
    }
    return write_u64(static_cast<uint64_t>(v));
}

Status Writer::flush() {
    if (sink_ || len_ == 0) return {};
    size_t n = len_;
    // The buffer is emptied before draining, so a failed drain still leaves it empty.
    len_ = 0;
    return drain(buf_, n);
}

}  // namespace orvo

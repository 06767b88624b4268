#include "music/music_files.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "common/io.h"
#include "common/writer.h"

namespace orvo {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Clears O_NONBLOCK again so that reads and writes behave as usual.
bool make_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

Result<std::string> read_whole_file(const std::string& path) try {
    Fd f{open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return fail(error_from_errno(errno));
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return fail(error_from_errno(errno));
    if (S_ISDIR(st.st_mode)) return fail(EngineError::IsDir);
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) return std::string();
    if (!make_blocking(f.fd)) return fail(error_from_errno(errno));
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t r = ::pread(f.fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(error_from_errno(errno));
        }
        if (r == 0) break;  // the file shrank
        got += static_cast<size_t>(r);
    }
    bytes.resize(got);
    return bytes;
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

Status write_whole_file(const std::string& path, std::string_view bytes) {
    Fd f{open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666)};
    if (f.fd < 0) return fail(error_from_errno(errno));
    if (!make_blocking(f.fd)) return fail(error_from_errno(errno));
    return write_all_fd(f.fd, bytes.data(), bytes.size());
}

}  // namespace orvo

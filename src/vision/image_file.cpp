#include "vision/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "vision/jpeg.h"

namespace orvo {

Result<std::vector<uint8_t>> read_image_bytes(const IoContext&, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(error_from_errno(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(error_from_errno(errno));
    if (S_ISDIR(st.st_mode)) return fail(EngineError::IsDir);
    std::vector<uint8_t> bytes;
    try {
        // A regular file is read up to the size it had when opened (a file that shrinks meanwhile
        // is read up to its new end); pipes and devices are read until their end or the cap.
        if (S_ISREG(st.st_mode)) {
            if (static_cast<uint64_t>(st.st_size) > kMaxImageFileBytes) return fail(EngineError::InputFileTooLarge);
            bytes.resize(static_cast<size_t>(st.st_size));
            size_t got = 0;
            while (got < bytes.size()) {
                const ssize_t r = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
                if (r < 0) {
                    if (errno == EINTR) continue;
                    return fail(error_from_errno(errno));
                }
                if (r == 0) break;
                got += static_cast<size_t>(r);
            }
            bytes.resize(got);
            return bytes;
        }
        uint8_t buf[65536];
        for (;;) {
            const ssize_t r = ::read(fd, buf, sizeof buf);
            if (r < 0) {
                if (errno == EINTR) continue;
                return fail(error_from_errno(errno));
            }
            if (r == 0) break;
            if (bytes.size() + static_cast<size_t>(r) > kMaxImageFileBytes) return fail(EngineError::InputFileTooLarge);
            bytes.insert(bytes.end(), buf, buf + r);
        }
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
    return bytes;
}

Result<Image> load_image_file(const IoContext& io, const std::string& path) {
    auto bytes = read_image_bytes(io, path);
    if (!bytes) return fail(bytes.error());
    return jpeg_decode(*bytes);
}

}  // namespace orvo

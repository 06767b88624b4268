/*
 * Gives the commands one way to read a bounded input file and one way to emit a result. Reads and
 * writes go through raw descriptors: write_all loops over partial writes and EINTR, and FdGuard
 * closes the descriptor on every exit path. write_result decides between the JSON document and the
 * plain text, then between standard output and a file.
 */
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace orvo::speech {

namespace {

// Closes a descriptor when it leaves scope.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

// Retries after EINTR and continues after a partial write until every byte is out.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::string read_file_limited(const std::string& path, uint64_t limit) {
    // Opened without blocking and read only when it is a regular file: a FIFO with no writer
    // would hold the command at the open, and a device has no size to check.
    FdGuard file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) throw std::runtime_error("Cannot read file: " + path);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error("Cannot read file: " + path);
    // The size is taken by seeking to the end, and the first buffer is sized to it.
    off_t size = ::lseek(file.fd, 0, SEEK_END);
    if (size < 0 || static_cast<uint64_t>(size) > limit) throw std::runtime_error("Input file exceeds size limit");
    if (::lseek(file.fd, 0, SEEK_SET) != 0) throw std::runtime_error("Cannot read file: " + path);
    // Read to the end, never more than the limit even if the file grows meanwhile.
    std::string bytes(static_cast<size_t>(size), '\0');
    size_t have = 0;
    for (;;) {
        if (have == bytes.size()) {
            // Growth goes in 64 KiB steps up to at most limit + 1 bytes; reaching limit + 1 is how
            // growth past the limit is detected. For example, with limit 100 and a file grown to
            // 150 bytes, 101 bytes are read and the check below throws.
            if (bytes.size() >= limit + 1) break;
            bytes.resize(std::min<uint64_t>(limit + 1, bytes.size() + 65536));
        }
        ssize_t n = ::read(file.fd, bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("Cannot read file: " + path);
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    if (have > limit) throw std::runtime_error("Input file exceeds size limit");
    bytes.resize(have);
    return bytes;
}

std::string dump_json(const json& value) { return value.dump(2, ' ', false) + "\n"; }

void write_stdout(std::string_view bytes) {
    // Flushes the stdio buffer first so text printed earlier through stdout is not written after
    // these bytes.
    std::fflush(stdout);
    if (!write_all(STDOUT_FILENO, bytes)) throw std::runtime_error("Output write failed");
}

void write_stderr(std::string_view bytes) { (void)write_all(STDERR_FILENO, bytes); }

void write_result(const RuntimeOptions& options, const json& result, std::string_view text) {
    // Either --json or --format json selects JSON; any other --format value keeps the plain text.
    const bool as_json = options.flags.contains("--json") || get_option(options, "--format", "") == "json";
    const std::string json_text = as_json ? dump_json(result) : std::string();
    const std::string_view bytes = as_json ? std::string_view(json_text) : text;
    const std::string output = get_option(options, "--output", "");
    if (output.empty()) {
        write_stdout(bytes);
        return;
    }
    // Created with mode 0666 minus the umask, and truncated if it exists.
    FdGuard file{::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (file.fd < 0) throw std::runtime_error("Cannot write output: " + output);
    if (!write_all(file.fd, bytes)) throw std::runtime_error("Output write failed");
    // The guard is disarmed before the explicit close so a close error can be reported and the
    // descriptor is not closed twice.
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) throw std::runtime_error("Output write failed");
}

}  // namespace orvo::speech

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvo {

// A read-only private mapping of a whole file; unmapped when destroyed. An empty file maps
// to an empty view (no mapping).
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(MappedFile&& o) noexcept;
    MappedFile& operator=(MappedFile&& o) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    std::span<const uint8_t> bytes() const { return {data_, size_}; }

private:
    friend class IoContext;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Whether `address` lies in a live mapping made by `IoContext::map_file`. Safe to call from a
// signal handler: a SIGBUS there means the mapped file shrank or was rewritten under us.
bool is_mapped_file_address(const void* address);

// A started child process. The destructor does not wait: call `wait` (or `try_wait`).
struct ChildProcess {
    int pid = -1;
};

// How a child ended.
struct ChildExit {
    bool exited = false;  // ended normally
    int status = 0;       // exit status when `exited`, signal number otherwise
};

// A path reaches the system as a C string, which ends at the first NUL byte: "a.txt\0x" would
// name "a.txt". Every file operation of this layer refuses such a path with BadPathName, never
// cutting it; code that calls the system itself checks with `check_path` first.
bool path_has_nul(std::string_view path);
Status check_path(std::string_view path);

// What `read_regular_file` does when the file holds fewer bytes than its size said when it
// was opened (it shrank meanwhile, or it is a sysfs-like file that reports a size it lacks).
enum class ShortFile : uint8_t {
    Keep,  // hand on the bytes that were there
    Fail,  // UnexpectedEof
};

// Bytes as the text they hold.
inline std::string_view as_text(const std::vector<uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The engine's I/O service, passed down to every subsystem: files and directories, sockets,
// child processes, clocks and futexes. It holds no state; all members are thread-safe.
// File errors map to engine errors by name (FileNotFound, AccessDenied, IsDir, ...); a path
// holding a NUL byte is BadPathName everywhere (the predicates answer false).
class IoContext {
public:
    // --- files and directories (paths relative to the working directory) ---
    Result<MappedFile> map_file(const std::string& path) const;
    // Reads a whole file; `limit` bounds its size (InputFileTooLarge beyond it). Pipes and
    // devices are read to their end, for prompt files given as "<(...)" or /dev/stdin.
    Result<std::string> read_file(const std::string& path, size_t limit = SIZE_MAX) const;
    // The bounded reader for files named from outside (images, phrases, pack members): a
    // regular file of at most `limit` bytes, read whole. The open never blocks; anything but a
    // regular file is refused before a byte is read (IsDir, or NotAFile for a FIFO, a device,
    // a socket), and so is a file above `limit` (InputFileTooLarge, decided by the size the
    // open file reports, before anything is allocated). A file that grows meanwhile is read up
    // to its size at the open. Errors: BadPathName, the open's (FileNotFound, AccessDenied,
    // ...), the read's, UnexpectedEof (with ShortFile::Fail), OutOfMemory.
    Result<std::vector<uint8_t>> read_regular_file(const std::string& path, uint64_t limit,
                                                   ShortFile short_file = ShortFile::Keep) const;
    // Creates or truncates `path` (mode 0666 before the umask) and writes all of `bytes`. The
    // open does not wait: a FIFO without a reader is refused (NoDevice) instead of hanging.
    Status write_whole_file(const std::string& path, std::string_view bytes) const;
    // Writes `bytes` to a new temporary file beside `path` (O_EXCL|O_NOFOLLOW, `mode`) and
    // renames it over `path` in one step.
    Status write_file_atomic(const std::string& path, std::string_view bytes, unsigned mode = 0600) const;
    // Creates every missing directory of `path` with `mode` (existing ones are fine).
    Status make_dirs(const std::string& path, unsigned mode = 0700) const;
    bool file_exists(const std::string& path) const;
    bool is_executable(const std::string& path) const;
    Result<std::vector<std::string>> list_dir(const std::string& path) const;
    Status remove_file(const std::string& path) const;
    // Path of the running executable (/proc/self/exe), links resolved.
    Result<std::string> self_exe_path() const;

    // --- child processes ---
    // Starts `argv[0]` (a path) with `argv`, inheriting standard streams and environment. With
    // `search_path`, an `argv[0]` without "/" is looked up in PATH. Fails with BadPathName when
    // an argument holds a NUL byte, else with the start error (FileNotFound, AccessDenied, ...).
    Result<ChildProcess> spawn(const std::vector<std::string>& argv, bool search_path = false) const;
    Result<ChildExit> wait(ChildProcess child) const;
    // Like `spawn`, with standard input, output and error connected to the null device (for
    // children the engine leaves to run on their own).
    Result<ChildProcess> spawn_detached(const std::vector<std::string>& argv, bool search_path = false) const;
    // Reaps the child if it has ended, without blocking: its exit, or none while it runs.
    // Errors: the waitpid error (for example when the child was reaped already).
    Result<std::optional<ChildExit>> try_wait(ChildProcess child) const;

    // --- clocks ---
    static uint64_t monotonic_ns();
    static int64_t unix_seconds();

    // --- futex: wait while *word == expected (may return spuriously); wake up to `count`
    // waiters (0xFFFFFFFF wakes all). ---
    static void futex_wait(std::atomic<uint32_t>* word, uint32_t expected);
    static void futex_wake(std::atomic<uint32_t>* word, uint32_t count);
};

// Maps an errno value to the engine error of the same meaning.
EngineError error_from_errno(int err);

}  // namespace orvo

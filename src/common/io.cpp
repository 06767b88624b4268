#include "common/io.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <new>
#include <stdexcept>
#include <random>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/writer.h"

extern char** environ;

namespace orvo {

EngineError error_from_errno(int err) {
    switch (err) {
        case ENOENT: return EngineError::FileNotFound;
        case EACCES: return EngineError::AccessDenied;
        case EPERM: return EngineError::PermissionDenied;
        case EISDIR: return EngineError::IsDir;
        case ENOTDIR: return EngineError::NotDir;
        case ENOMEM: return EngineError::OutOfMemory;
        case ENOSPC: return EngineError::NoSpaceLeft;
        case EMFILE: return EngineError::ProcessFdQuotaExceeded;
        case ENFILE: return EngineError::SystemFdQuotaExceeded;
        case ENAMETOOLONG: return EngineError::NameTooLong;
        case ELOOP: return EngineError::SymLinkLoop;
        case EEXIST: return EngineError::PathAlreadyExists;
        case EPIPE: return EngineError::BrokenPipe;
        case EAGAIN: return EngineError::SystemResources;
        case EIO: return EngineError::InputOutput;
        case EFBIG: return EngineError::FileTooBig;
        case EDQUOT: return EngineError::DiskQuota;
        case EBUSY: return EngineError::DeviceBusy;
        case ECONNREFUSED: return EngineError::ConnectionRefused;
        case ECONNRESET: return EngineError::ConnectionResetByPeer;
        case EADDRINUSE: return EngineError::AddressInUse;
        case EADDRNOTAVAIL: return EngineError::AddressNotAvailable;
        case ETIMEDOUT: return EngineError::TimedOut;
        case EINTR: return EngineError::Interrupted;
        case EBADF: return EngineError::BadFileDescriptor;
        case ENXIO: return EngineError::NoDevice;
        default: return EngineError::Unexpected;
    }
}

bool path_has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

Status check_path(std::string_view path) {
    if (path_has_nul(path)) return fail(EngineError::BadPathName);
    return {};
}

namespace {

// The live mappings of map_file, for the SIGBUS handler: plain atomics, so the handler can
// read them at any moment. A range is published begin first, end second, and withdrawn end
// first; a mapping beyond the table's size is simply not recognised.
constexpr size_t kMappingSlots = 64;
std::atomic<uintptr_t> g_mapping_begin[kMappingSlots];
std::atomic<uintptr_t> g_mapping_end[kMappingSlots];

void note_mapping(const void* data, size_t size) {
    const auto begin = reinterpret_cast<uintptr_t>(data);
    for (size_t i = 0; i < kMappingSlots; ++i) {
        uintptr_t empty = 0;
        if (g_mapping_begin[i].compare_exchange_strong(empty, begin)) {
            g_mapping_end[i].store(begin + size);
            return;
        }
    }
}

void unmap_noted(uint8_t* data, size_t size) {
    const auto begin = reinterpret_cast<uintptr_t>(data);
    for (size_t i = 0; i < kMappingSlots; ++i) {
        if (g_mapping_begin[i].load() == begin) {
            g_mapping_end[i].store(0);
            g_mapping_begin[i].store(0);
            break;
        }
    }
    ::munmap(data, size);
}

}  // namespace

bool is_mapped_file_address(const void* address) {
    const auto a = reinterpret_cast<uintptr_t>(address);
    for (size_t i = 0; i < kMappingSlots; ++i) {
        uintptr_t begin = g_mapping_begin[i].load();
        uintptr_t end = g_mapping_end[i].load();
        if (begin != 0 && a >= begin && a < end) return true;
    }
    return false;
}

MappedFile::MappedFile(MappedFile&& o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
    if (this != &o) {
        if (data_) unmap_noted(data_, size_);
        data_ = o.data_;
        size_ = o.size_;
        o.data_ = nullptr;
        o.size_ = 0;
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_) unmap_noted(data_, size_);
}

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

// Clears O_NONBLOCK again, so that reads and writes wait as usual.
bool make_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

Result<MappedFile> IoContext::map_file(const std::string& path) const {
    if (auto s = check_path(path); !s) return fail(s.error());
    // O_NONBLOCK: opening a FIFO must not wait for a writer; only a regular file is mapped.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return fail(error_from_errno(errno));
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return fail(error_from_errno(errno));
    if (S_ISDIR(st.st_mode)) return fail(EngineError::IsDir);
    if (!S_ISREG(st.st_mode)) return fail(EngineError::NotAFile);
    MappedFile m;
    if (st.st_size == 0) return m;
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, f.fd, 0);
    if (p == MAP_FAILED) return fail(errno == ENOMEM ? EngineError::OutOfMemory : error_from_errno(errno));
    // Model weights are swept end to end for every token: ask for 2 MiB pages, so that the
    // pages read in cold land in large folios and a sweep stops missing the TLB every 4 KiB.
    // Only advice: where the kernel cannot do it the mapping simply keeps small pages.
    if (st.st_size >= (2 << 20)) ::madvise(p, static_cast<size_t>(st.st_size), MADV_HUGEPAGE);
    m.data_ = static_cast<uint8_t*>(p);
    m.size_ = static_cast<size_t>(st.st_size);
    note_mapping(m.data_, m.size_);
    return m;
}

Result<std::string> IoContext::read_file(const std::string& path, size_t limit) const {
    if (auto s = check_path(path); !s) return fail(s.error());
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return fail(error_from_errno(errno));
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return fail(error_from_errno(errno));
    if (S_ISDIR(st.st_mode)) return fail(EngineError::IsDir);
    std::string out;
    if (S_ISREG(st.st_mode)) {
        if (static_cast<uint64_t>(st.st_size) > limit) return fail(EngineError::InputFileTooLarge);
        out.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(f.fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(error_from_errno(errno));
        }
        if (r == 0) break;
        if (out.size() + static_cast<size_t>(r) > limit) return fail(EngineError::InputFileTooLarge);
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

Result<std::vector<uint8_t>> IoContext::read_regular_file(const std::string& path, uint64_t limit,
                                                          ShortFile short_file) const try {
    if (auto s = check_path(path); !s) return fail(s.error());
    // O_NONBLOCK: opening a FIFO must not wait for a writer. Nothing is read from anything but
    // a regular file, so the flag never reaches a read.
    Fd f{open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return fail(error_from_errno(errno));
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return fail(error_from_errno(errno));
    if (S_ISDIR(st.st_mode)) return fail(EngineError::IsDir);
    if (!S_ISREG(st.st_mode)) return fail(EngineError::NotAFile);
    const uint64_t size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
    if (size > limit) return fail(EngineError::InputFileTooLarge);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t r = ::pread(f.fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(error_from_errno(errno));
        }
        if (r == 0) {
            if (short_file == ShortFile::Fail) return fail(EngineError::UnexpectedEof);
            break;
        }
        got += static_cast<size_t>(r);
    }
    bytes.resize(got);
    return bytes;
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
} catch (const std::length_error&) {
    return fail(EngineError::OutOfMemory);
}

Status IoContext::write_whole_file(const std::string& path, std::string_view bytes) const {
    if (auto s = check_path(path); !s) return s;
    // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of waiting for one.
    Fd f{open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666)};
    if (f.fd < 0) return fail(error_from_errno(errno));
    if (!make_blocking(f.fd)) return fail(error_from_errno(errno));
    return write_all_fd(f.fd, bytes.data(), bytes.size());
}

Status IoContext::write_file_atomic(const std::string& path, std::string_view bytes, unsigned mode) const {
    if (auto s = check_path(path); !s) return s;
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp;
    Fd f;
    for (int attempt = 0; attempt < 16 && f.fd < 0; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".tmp%016llx", static_cast<unsigned long long>(rng()));
        tmp = path + suffix;
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (f.fd < 0 && errno != EEXIST) return fail(error_from_errno(errno));
    }
    if (f.fd < 0) return fail(EngineError::PathAlreadyExists);
    if (auto s = write_all_fd(f.fd, bytes.data(), bytes.size()); !s) {
        ::unlink(tmp.c_str());
        return s;
    }
    ::close(f.fd);
    f.fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(error_from_errno(e));
    }
    return {};
}

Status IoContext::make_dirs(const std::string& path, unsigned mode) const {
    if (auto s = check_path(path); !s) return s;
    if (path.empty()) return {};
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        cur = path.substr(0, j);
        i = j + 1;
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return fail(error_from_errno(errno));
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(error_from_errno(errno));
    if (!S_ISDIR(st.st_mode)) return fail(EngineError::NotDir);
    return {};
}

bool IoContext::file_exists(const std::string& path) const {
    if (path_has_nul(path)) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool IoContext::is_executable(const std::string& path) const {
    if (path_has_nul(path)) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::vector<std::string>> IoContext::list_dir(const std::string& path) const {
    if (auto s = check_path(path); !s) return fail(s.error());
    DIR* d = ::opendir(path.c_str());
    if (!d) return fail(error_from_errno(errno));
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    ::closedir(d);
    return names;
}

Status IoContext::remove_file(const std::string& path) const {
    if (auto s = check_path(path); !s) return s;
    if (::unlink(path.c_str()) != 0) return fail(error_from_errno(errno));
    return {};
}

Result<std::string> IoContext::self_exe_path() const {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n < 0) return fail(error_from_errno(errno));
    return std::string(buf, static_cast<size_t>(n));
}

Result<ChildProcess> IoContext::spawn(const std::vector<std::string>& argv, bool search_path) const {
    if (argv.empty()) return fail(EngineError::BadArgs);
    for (const auto& a : argv)
        if (path_has_nul(a)) return fail(EngineError::BadPathName);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = search_path ? ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ)
                         : ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) return fail(error_from_errno(rc));
    return ChildProcess{pid};
}

Result<ChildProcess> IoContext::spawn_detached(const std::vector<std::string>& argv, bool search_path) const {
    if (argv.empty()) return fail(EngineError::BadArgs);
    for (const auto& a : argv)
        if (path_has_nul(a)) return fail(EngineError::BadPathName);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return fail(error_from_errno(rc));
    int rc = 0;
    for (int fd = 0; fd < 3 && rc == 0; ++fd)
        rc = ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = -1;
    if (rc == 0)
        rc = search_path ? ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                         : ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(error_from_errno(rc));
    return ChildProcess{pid};
}

namespace {
ChildExit child_exit_from_status(int st) {
    ChildExit e;
    if (WIFEXITED(st)) {
        e.exited = true;
        e.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        e.status = WTERMSIG(st);
    }
    return e;
}
}  // namespace

Result<std::optional<ChildExit>> IoContext::try_wait(ChildProcess child) const {
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(child.pid, &st, WNOHANG);
        if (r == 0) return std::optional<ChildExit>{};
        if (r > 0) return std::optional<ChildExit>{child_exit_from_status(st)};
        if (errno == EINTR) continue;
        return fail(error_from_errno(errno));
    }
}

Result<ChildExit> IoContext::wait(ChildProcess child) const {
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(child.pid, &st, 0);
        if (r >= 0) break;
        if (errno == EINTR) continue;
        return fail(error_from_errno(errno));
    }
    ChildExit e;
    if (WIFEXITED(st)) {
        e.exited = true;
        e.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        e.status = WTERMSIG(st);
    }
    return e;
}

uint64_t IoContext::monotonic_ns() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int64_t IoContext::unix_seconds() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

void IoContext::futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void IoContext::futex_wake(std::atomic<uint32_t>* word, uint32_t count) {
    int n = count >= 0x7FFFFFFFu ? INT_MAX : static_cast<int>(count);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

}  // namespace orvo

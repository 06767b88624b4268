#include "vision/image_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <random>

namespace orvo {

namespace {

constexpr char kMagic[8] = {'O', 'R', 'E', 'M', 'B', '0', '0', '1'};
constexpr size_t kMaxPath = 512;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool read_at(int fd, void* buf, size_t n, off_t offset) {
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, p + got, n - got, offset + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool write_at(int fd, const void* buf, size_t n, off_t offset) {
    const auto* p = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pwrite(fd, p + done, n - done, offset + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

bool all_finite(std::span<const float> values) {
    // Not a number and the infinities are exactly the values whose exponent bits are all set.
    uint32_t bad = 0;
    for (const float v : values) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        bad |= static_cast<uint32_t>((bits & 0x7F800000u) == 0x7F800000u);
    }
    return bad == 0;
}

// A temporary file of store_cached_embedding: "<final name>.<16 hex digits>.part", where the
// final name ends in ".emb".
bool is_store_temporary(std::string_view name) {
    constexpr std::string_view kTail = ".part";
    constexpr size_t kSuffix = 1 + 16 + kTail.size();  // ".0123456789abcdef.part"
    if (name.size() > 128 || name.size() < 4 + kSuffix || !name.ends_with(kTail)) return false;
    const std::string_view suffix = name.substr(name.size() - kSuffix);
    if (suffix[0] != '.') return false;
    for (const char c : suffix.substr(1, 16))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return name.substr(0, name.size() - kSuffix).ends_with(".emb");
}

// Deletes the store temporary `name` when it is a regular file left unchanged for
// kStaleTemporarySeconds. A store writes its file and renames it within moments; one this old
// belongs to a store that was killed (or stopped) on the way. Deleting a live one would only
// make that store's rename fail, which skips the store.
void remove_if_stale(int dfd, const char* name, const timespec& now) {
    struct stat st {};
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    if (now.tv_sec - st.st_mtim.tv_sec < kStaleTemporarySeconds) return;
    (void)::unlinkat(dfd, name, 0);
}

void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::string image_cache_dir(const std::string& home) { return home + "/.orvo/cache/images"; }

std::optional<std::string> image_cache_path(const std::string& dir, const ImageKey& image, uint64_t encoder_key) {
    if (dir.empty()) return std::nullopt;
    char tail[24];
    std::snprintf(tail, sizeof tail, "-%016llx.emb", static_cast<unsigned long long>(encoder_key));
    std::string path = dir + "/" + image_key_hex(image) + tail;
    if (path.size() > kMaxPath) return std::nullopt;
    return path;
}

std::optional<std::vector<float>> read_cached_embedding(const std::string& path, uint64_t rows, uint64_t width) {
    // Non-blocking and without following a link: a FIFO or device planted under the name
    // cannot stall the engine, and only regular files are read.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW)};
    if (f.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    uint64_t values = 0, bytes = 0;
    if (__builtin_mul_overflow(rows, width, &values) || __builtin_mul_overflow(values, uint64_t{4}, &bytes) ||
        bytes > UINT64_MAX - 16)
        return std::nullopt;
    if (static_cast<uint64_t>(st.st_size) != 16 + bytes) return std::nullopt;
    uint8_t head[16];
    if (!read_at(f.fd, head, 16, 0)) return std::nullopt;
    if (std::memcmp(head, kMagic, 8) != 0 || get_u32(head + 8) != rows || get_u32(head + 12) != width)
        return std::nullopt;
    std::vector<float> out;
    try {
        out.resize(values);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!read_at(f.fd, out.data(), bytes, 16)) return std::nullopt;
    // The encoder never stores a value that is not finite: such a file is damaged.
    if (!all_finite(out)) return std::nullopt;
    return out;
}

void store_cached_embedding(const std::string& dir, const ImageKey& image, uint64_t encoder_key,
                            std::span<const float> values, uint32_t rows, uint32_t width) {
    ImageCacheTotal unknown;
    store_cached_embedding(dir, image, encoder_key, values, rows, width, unknown);
}

void store_cached_embedding(const std::string& dir, const ImageKey& image, uint64_t encoder_key,
                            std::span<const float> values, uint32_t rows, uint32_t width, ImageCacheTotal& total) {
    auto path = image_cache_path(dir, image, encoder_key);
    if (!path || !all_finite(values)) return;  // a read would refuse the file
    // A temporary name of this process alone: two processes storing the same image at once
    // never write into one file.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp;
    Fd f;
    for (int attempt = 0; attempt < 8 && f.fd < 0; ++attempt) {
        char suffix[40];
        std::snprintf(suffix, sizeof suffix, ".%016llx.part", static_cast<unsigned long long>(rng()));
        tmp = *path + suffix;
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (f.fd < 0 && errno != EEXIST) return;
    }
    if (f.fd < 0) return;
    uint8_t head[16];
    std::memcpy(head, kMagic, 8);
    put_u32(head + 8, rows);
    put_u32(head + 12, width);
    const bool written =
        write_at(f.fd, head, 16, 0) && write_at(f.fd, values.data(), values.size() * sizeof(float), 16);
    const bool closed = ::close(f.fd) == 0;
    f.fd = -1;
    if (!written || !closed || ::rename(tmp.c_str(), path->c_str()) != 0) {
        ::unlink(tmp.c_str());
        return;
    }
    // The folder is listed only when the kept total is unknown or passes the limit. A file
    // replaced under its name is counted twice until then, which only prunes earlier.
    if (total.bytes) {
        const uint64_t size = 16 + values.size() * sizeof(float);
        *total.bytes = size > UINT64_MAX - *total.bytes ? UINT64_MAX : *total.bytes + size;
        if (*total.bytes <= total.limit) return;
    }
    total.bytes = prune_image_cache(dir, total.limit);
}

std::optional<uint64_t> prune_image_cache(const std::string& dir, uint64_t limit) {
    if (dir.empty()) return std::nullopt;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::nullopt;
    const int dfd = ::dirfd(d);
    struct Entry {
        int64_t mtime_ns;
        uint64_t size;
        std::string name;
    };
    std::vector<Entry> entries;
    uint64_t total = 0;
    bool ok = true;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    try {
        while (struct dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
            if (is_store_temporary(name)) {
                remove_if_stale(dfd, e->d_name, now);
                continue;
            }
            if (name.size() < 4 || name.size() > 80 || !name.ends_with(".emb")) continue;
            struct stat st {};
            if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            const int64_t t = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            entries.push_back({t, static_cast<uint64_t>(st.st_size), std::string(name)});
            const uint64_t size = static_cast<uint64_t>(st.st_size);
            total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
        }
    } catch (const std::bad_alloc&) {
        ok = false;  // no room to list: delete nothing
    }
    if (ok && total > limit) {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.mtime_ns < b.mtime_ns; });
        for (const Entry& e : entries) {
            if (total <= limit) break;
            if (::unlinkat(dfd, e.name.c_str(), 0) == 0) total = e.size > total ? 0 : total - e.size;
        }
    }
    ::closedir(d);
    if (!ok) return std::nullopt;
    return total;
}

}  // namespace orvo

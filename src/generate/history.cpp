/*
 * Keeps the ids of past generations in memory and on disk. Each sequence ends with
 * kHistorySeparator, and there is one NgramMap per order that maps the hash of each n-gram to the
 * newest positions of its last id. attach_history derives the vocabulary key and file path, then
 * calls load_history, which validates the whole file before it swaps in the ids and rebuilds every
 * map. save_history appends one generated sequence, indexes only that sequence, trims when ids
 * pass max_ids, and rewrites the whole file. trim_history renumbers every position, so it rebuilds
 * all maps from ids. clear_history only deletes files and does not touch a loaded history.
 */
#include "generate/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/wyhash.h"
#include "generate/generator.h"
#include "model/tokenizer.h"

namespace orvo {

namespace {

constexpr char kMagic[4] = {'O', 'R', 'H', '1'};
// Four magic bytes followed by the eight key bytes.
constexpr uint64_t kHeaderBytes = 12;

// Example: key 0x0000000100000003 with mask 1023 gives 0x...02 & 1023 = 2.
inline uint64_t probe_start(uint64_t key, size_t mask) {
    // The keys are already hashes; fold the high half in so a power-of-two table uses all bits.
    return static_cast<size_t>(key ^ (key >> 32)) & mask;
}

// Lowest byte first; get_u32 reads the same order back.
void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_u32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Reads a regular file of at most `limit` bytes whole; false for anything else (missing,
// not a regular file, larger, unreadable, or changed size while reading).
bool read_regular_file(const std::string& path, uint64_t limit, std::string& out) {
    // O_NONBLOCK keeps the open of a FIFO from waiting before fstat can reject it as not regular.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    // An empty file is refused here, and the size limit is checked before any memory is sized from
    // the file.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
              static_cast<uint64_t>(st.st_size) <= limit;
    if (ok) {
        try {
            out.resize(static_cast<size_t>(st.st_size));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    size_t got = 0;
    while (ok && got < out.size()) {
        const ssize_t r = ::read(fd, out.data() + got, out.size() - got);
        if (r < 0 && errno == EINTR) continue;
        // A read of 0 before `got` reaches the stated size means the file shrank.
        if (r <= 0) ok = false;
        else got += static_cast<size_t>(r);
    }
    if (ok) {
        char extra;
        ssize_t r;
        do r = ::read(fd, &extra, 1);
        while (r < 0 && errno == EINTR);
        ok = r == 0;  // the file grew while reading: not the size it claimed
    }
    ::close(fd);
    return ok;
}

}  // namespace

// ---- NgramMap ----

const NgramEntry* NgramMap::find(uint64_t key) const {
    // The table has no storage until the first add.
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = probe_start(key, mask);; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        // A free slot ends the probe chain. Entries are never removed one by one, so no chain has
        // holes, and add keeps at least one slot free, so the loop ends.
        if (s.entry.count == 0) return nullptr;
        if (s.key == key) return &s.entry;
    }
}

Status NgramMap::grow() {
    // The capacity starts at 1024 and doubles, so it stays a power of two and `cap - 1` works as a
    // mask.
    const size_t cap = slots_.empty() ? 1024 : slots_.size() * 2;
    std::vector<Slot> fresh;
    try {
        fresh.resize(cap);
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
    const size_t mask = cap - 1;
    // Keys in the old table are distinct, so reinsertion only needs the first free slot.
    for (const Slot& s : slots_) {
        if (s.entry.count == 0) continue;
        size_t i = probe_start(s.key, mask);
        while (fresh[i].entry.count != 0) i = (i + 1) & mask;
        fresh[i] = s;
    }
    // The swap happens only after every slot has moved, so an OutOfMemory leaves the old table
    // whole.
    slots_.swap(fresh);
    return {};
}

Status NgramMap::add(uint64_t key, uint32_t position) {
    // Grows when one more entry would push the load above 80%, checked before it is known whether
    // the key is new. Example: with 1024 slots, used_ = 819 gives 820*5 = 4100 > 4096, so at most
    // 819 entries live in 1024 slots. An empty table gives 5 > 0 and grows to 1024.
    if ((used_ + 1) * 5 > slots_.size() * 4) {
        if (auto st = grow(); !st) return st;
    }
    const size_t mask = slots_.size() - 1;
    for (size_t i = probe_start(key, mask);; i = (i + 1) & mask) {
        Slot& s = slots_[i];
        if (s.entry.count == 0) {
            s.key = key;
            s.entry.positions[0] = position;
            s.entry.count = 1;
            ++used_;
            return {};
        }
        if (s.key == key) {
            NgramEntry& e = s.entry;
            // Shifts the positions one place toward the end, dropping the oldest at index 7, so
            // the newest is at index 0.
            for (size_t j = 7; j > 0; --j) e.positions[j] = e.positions[j - 1];
            e.positions[0] = position;
            // The count saturates at 8: min(8,7)+1 = 8.
            e.count = static_cast<uint8_t>(std::min<uint8_t>(e.count, 7) + 1);
            return {};
        }
    }
}

void NgramMap::clear() {
    // Keys stay stale; a count of 0 alone marks a free slot.
    for (Slot& s : slots_) s.entry.count = 0;
    used_ = 0;
}

void NgramMap::release() {
    // Swapping with an empty vector frees the capacity, unlike clear.
    std::vector<Slot>().swap(slots_);
    used_ = 0;
}

// ---- keys and paths ----

uint64_t ngram_key(const uint32_t* ids, uint64_t n) {
    // Room for 8 ids, so n must not exceed 8, the largest order.
    uint8_t bytes[4 * 8];
    for (uint64_t i = 0; i < n; ++i) {
        for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>((ids[i] >> (8 * b)) & 0xFF);
    }
    return wyhash(kNgramSeed, std::span<const uint8_t>(bytes, 4 * n));
}

std::string build_history_dir(std::string_view home) { return std::string(home) + "/.orvo/history"; }

std::string build_history_path(std::string_view home, uint64_t key) {
    static const char hex[] = "0123456789abcdef";
    std::string name(16, '0');
    // Fills from the rightmost digit. Example: key 0x1f gives "000000000000001f".
    for (int i = 0; i < 16; ++i) name[15 - i] = hex[(key >> (4 * i)) & 0xF];
    return build_history_dir(home) + "/" + name + ".bin";
}

uint64_t hash_vocabulary(const Tokenizer& tokenizer) {
    Wyhash h(0);
    uint8_t size_bytes[8];
    const uint64_t n = tokenizer.size();
    // Hashes the size first, then each text followed by a zero byte, so splitting "abc" as
    // "ab","c" and "a","bc" hashes differently.
    for (int i = 0; i < 8; ++i) size_bytes[i] = static_cast<uint8_t>((n >> (8 * i)) & 0xFF);
    h.update(std::span<const uint8_t>(size_bytes, 8));
    static const uint8_t zero = 0;
    for (std::string_view text : tokenizer.token_texts) {
        h.update(text);
        h.update(std::span<const uint8_t>(&zero, 1));
    }
    return h.final();
}

// ---- index ----

Status index_history_sequence(OutputHistory& h, uint64_t start, uint64_t end) {
    for (size_t oi = 0; oi < kNgramOrders.size(); ++oi) {
        const uint64_t o = kNgramOrders[oi];
        if (end - start <= o) continue;
        // Each n-gram ids[k-o, k) is indexed only when an id follows it inside the sequence, and
        // its position is k-1, its last id. Example: start 0, end 4, order 3 gives k = 3 only, so
        // ids[0..3) at position 2 with ids[3] as its continuation.
        for (uint64_t k = start + o; k < end; ++k) {
            const uint64_t key = ngram_key(h.ids.data() + (k - o), o);
            if (auto st = h.ngram_maps[oi].add(key, static_cast<uint32_t>(k - 1)); !st) return st;
        }
    }
    return {};
}

Status rebuild_history_index(OutputHistory& h) {
    // Ids after the last separator belong to no finished sequence and are not indexed.
    for (NgramMap& m : h.ngram_maps) m.clear();
    uint64_t start = 0;
    for (uint64_t i = 0; i < h.ids.size(); ++i) {
        if (h.ids[i] != kHistorySeparator) continue;
        if (auto st = index_history_sequence(h, start, i); !st) return st;
        start = i + 1;
    }
    return {};
}

Status trim_history(OutputHistory& h) {
    // For max_ids 400000 this is 300000.
    const uint64_t keep = h.max_ids / 4 * 3;
    if (h.ids.size() <= keep) return {};
    uint64_t drop = 0;
    while (h.ids.size() - drop > keep) {
        const auto sep = std::find(h.ids.begin() + static_cast<ptrdiff_t>(drop), h.ids.end(), kHistorySeparator);
        if (sep == h.ids.end()) break;  // an unterminated front sequence stops the dropping
        // Drop always ends just past a separator, so only whole sequences are removed.
        drop = static_cast<uint64_t>(sep - h.ids.begin()) + 1;
        if (h.sequences > 0) --h.sequences;
    }
    h.ids.erase(h.ids.begin(), h.ids.begin() + static_cast<ptrdiff_t>(drop));
    // Every position shifted by `drop`, so the maps must be rebuilt from scratch.
    return rebuild_history_index(h);
}

// ---- file ----

void load_history(OutputHistory& h, const std::string& path) {
    std::string bytes;
    // Accepts up to twice max_ids ids; a larger history is trimmed at the end.
    if (!read_regular_file(path, 8 * h.max_ids + kHeaderBytes, bytes)) return;
    // The header is 12 bytes, so a whole number of u32 ids makes the size a multiple of 4.
    if (bytes.size() < kHeaderBytes || bytes.size() % 4 != 0) return;
    if (std::memcmp(bytes.data(), kMagic, 4) != 0) return;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // The key is stored as two little-endian halves, low half first, as save_history writes it.
    const uint64_t file_key = static_cast<uint64_t>(get_u32(p + 4)) | static_cast<uint64_t>(get_u32(p + 8)) << 32;
    // A file from another vocabulary is ignored.
    if (file_key != h.key) return;
    const uint64_t n = (bytes.size() - kHeaderBytes) / 4;
    std::vector<uint32_t> ids;
    try {
        ids.resize(n);
    } catch (const std::bad_alloc&) {
        return;
    }
    // A single bad id rejects the whole file, and `h` stays as it was.
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t id = get_u32(p + kHeaderBytes + 4 * i);
        // An id the model cannot embed would become a draft the forward pass cannot run.
        if (id != kHistorySeparator && h.vocab_size != 0 && id >= h.vocab_size) return;
        ids[i] = id;
    }
    // An unterminated last sequence is cut off.
    const auto last_sep = std::find(ids.rbegin(), ids.rend(), kHistorySeparator);
    // Keeps the ids up to and including the last separator. Example: [5,6,SEP,7] gives rend -
    // last_sep = 3, so [5,6,SEP] remains. With no separator the size becomes 0.
    ids.resize(static_cast<size_t>(ids.rend() - last_sep));
    // `h.ids` changes only after every check has passed.
    h.ids.swap(ids);
    h.sequences = static_cast<uint64_t>(std::count(h.ids.begin(), h.ids.end(), kHistorySeparator));
    if (!rebuild_history_index(h)) return;
    // Trims only when the ids exceed max_ids, as trim_history's callers must.
    if (h.ids.size() > h.max_ids) (void)trim_history(h);
}

void save_history(const Generator& gen, OutputHistory& h, uint64_t prompt_count) {
    const std::vector<uint32_t>& cached = gen.cached_ids;
    const uint64_t c = cached.size();
    // Nothing generated beyond the prompt: no append and no write.
    if (c <= prompt_count) return;
    // Fewer than 3 generated ids are not stored, but the file is still rewritten below.
    if (c - prompt_count >= 3) {
        const uint64_t start = h.ids.size();
        try {
            h.ids.insert(h.ids.end(), cached.begin() + static_cast<ptrdiff_t>(prompt_count), cached.end());
            h.ids.push_back(kHistorySeparator);
        } catch (const std::bad_alloc&) {
            // Undoes a partial append so ids keep ending with a separator.
            h.ids.resize(start);
            return;
        }
        ++h.sequences;
        // Indexes only the new sequence; its separator sits at the last index.
        if (!index_history_sequence(h, start, h.ids.size() - 1)) return;
        if (h.ids.size() > h.max_ids && !trim_history(h)) return;
    }
    if (h.path.empty()) return;
    std::string image;
    try {
        // The exact image size: 12 header bytes plus 4 per id.
        image.reserve(kHeaderBytes + 4 * h.ids.size());
        image.append(kMagic, 4);
        put_u32(image, static_cast<uint32_t>(h.key));
        put_u32(image, static_cast<uint32_t>(h.key >> 32));
        for (uint32_t id : h.ids) put_u32(image, id);
    } catch (const std::bad_alloc&) {
        return;
    }
    const IoContext io;
    (void)io.write_file_atomic(h.path, image, 0600);
}

void deinit_history(OutputHistory& h) {
    // Swapping with empties frees the capacity, not just the contents.
    std::vector<uint32_t>().swap(h.ids);
    for (NgramMap& m : h.ngram_maps) m.release();
    std::string().swap(h.path);
    h.sequences = 0;
}

void attach_history(OutputHistory& h, Generator& gen, const Tokenizer& tokenizer, const IoContext& io,
                    std::string_view home) {
    // The key is set before the path, because the path is built from the key. vocab_size is set
    // before the load, because load_history checks ids against it.
    h.max_ids = kHistoryMaxIds;
    h.key = hash_vocabulary(tokenizer);
    h.vocab_size = tokenizer.size();
    h.path = build_history_path(home, h.key);
    (void)io.make_dirs(build_history_dir(home), 0700);
    load_history(h, h.path);
    // Attached even when nothing loaded; an empty history still collects this run's outputs.
    gen.history = &h;
}

Result<uint64_t> clear_history(const IoContext&, std::string_view home) {
    const std::string dir = build_history_dir(home);
    DIR* d = ::opendir(dir.c_str());
    // A missing or unreadable folder means nothing to remove.
    if (d == nullptr) return uint64_t{0};
    std::vector<std::string> files;
    for (;;) {
        // readdir returns null both at the end and on error, so only a reset errno tells them
        // apart.
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (e == nullptr) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) return fail(error_from_errno(err));
            break;
        }
        const std::string_view name = e->d_name;
        const bool ours = name.ends_with(".bin") || name.ends_with(".tmp") || name.find(".bin.tmp") != std::string_view::npos;
        if (!ours) continue;
        const std::string full = dir + "/" + std::string(name);
        struct stat st;
        // lstat makes symlinks, directories and other non-regular entries be skipped rather than
        // followed.
        if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back(full);
    }
    // Paths are collected first and unlinked after closedir. Unlink failures are ignored, so the
    // count is the files found.
    for (const std::string& f : files) (void)::unlink(f.c_str());
    return static_cast<uint64_t>(files.size());
}

Status print_history_usage(Writer& w, std::string_view home) {
    std::string s =
        "usage: orvo history clear\nHistory is off unless a command is run with --history on. It keeps only the "
        "model's own\npast outputs, as token ids, in ";
    // `home` is inserted as given, matching build_history_dir.
    s += home;
    s += "/.orvo/history (owner-readable only, size bounded, never uploaded).\n";
    return w.write(s);
}

Status print_history_removed(Writer& w, uint64_t count, std::string_view home) {
    std::string s = "removed " + std::to_string(count) + " history file(s) from ";
    s += home;
    s += "/.orvo/history\n";
    return w.write(s);
}

}  // namespace orvo

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace orvo {

// Hash of a byte string (64-bit, not cryptographic). Reads 8 bytes at a time.
inline uint64_t hash_text(const char* p, size_t n) {
    constexpr uint64_t k1 = 0x9E3779B97F4A7C15ull, k2 = 0xBF58476D1CE4E5B9ull;
    uint64_t h = k1 ^ (uint64_t(n) * k2);
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        h = (h ^ v) * k2;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        uint64_t v = 0;
        std::memcpy(&v, p, n);
        h = (h ^ v ^ (uint64_t(n) << 59)) * k2;
        h ^= h >> 29;
    }
    h *= k1;
    h ^= h >> 32;
    return h;
}

// Map from a byte string to a u32, open addressing with linear probing. Keys are views: the
// bytes belong to the caller (the model file mapping) and must outlive the map. Inserting a
// key that is present replaces its value. Lookups never allocate. After it is built the map
// is only read, so any number of threads may look up at once.
class TextIdMap {
public:
    static constexpr uint32_t npos = 0xFFFFFFFFu;

    // Sizes the table for `n` keys (throws std::bad_alloc).
    void reserve(size_t n) {
        size_t want = 16;
        while (want < n * 2) want <<= 1;
        if (want > slots_.size()) rehash(want);
        entries_.reserve(n);
    }

    void insert_or_assign(std::string_view key, uint32_t value) {
        if ((entries_.size() + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
        const uint64_t h = hash_text(key.data(), key.size());
        const uint32_t tag = uint32_t(h >> 32);
        size_t i = size_t(h) & mask_;
        for (;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.entry == 0) {
                entries_.push_back({key, value});
                s.entry = uint32_t(entries_.size());
                s.tag = tag;
                return;
            }
            Entry& e = entries_[s.entry - 1];
            if (s.tag == tag && e.key == key) {
                e.value = value;
                return;
            }
        }
    }

    // The value of `key`, or npos when absent.
    uint32_t find(const char* p, size_t n) const {
        if (entries_.empty()) return npos;
        const uint64_t h = hash_text(p, n);
        const uint32_t tag = uint32_t(h >> 32);
        for (size_t i = size_t(h) & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.entry == 0) return npos;
            if (s.tag == tag) {
                const Entry& e = entries_[s.entry - 1];
                if (e.key.size() == n && std::memcmp(e.key.data(), p, n) == 0) return e.value;
            }
        }
    }
    uint32_t find(std::string_view key) const { return find(key.data(), key.size()); }

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    struct Slot {
        uint32_t entry = 0;  // index into entries_ + 1; 0 = free
        uint32_t tag = 0;    // high half of the key's hash
    };
    struct Entry {
        std::string_view key;
        uint32_t value;
    };

    void rehash(size_t capacity) {
        std::vector<Slot> fresh(capacity);
        const size_t mask = capacity - 1;
        for (size_t k = 0; k < entries_.size(); ++k) {
            const uint64_t h = hash_text(entries_[k].key.data(), entries_[k].key.size());
            size_t i = size_t(h) & mask;
            while (fresh[i].entry != 0) i = (i + 1) & mask;
            fresh[i] = {uint32_t(k + 1), uint32_t(h >> 32)};
        }
        slots_.swap(fresh);
        mask_ = mask;
    }

    std::vector<Slot> slots_;
    std::vector<Entry> entries_;
    size_t mask_ = 0;
};

}  // namespace orvo

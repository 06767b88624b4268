#pragma once

// Wyhash-64 with three 48-byte lanes: the hash of the output history's n-gram keys and model
// key, and of image keys. One-shot and streaming hashing of the same bytes give the same value.
//
//   uint64_t h = wyhash(20306, bytes);
//   Wyhash s(0); s.update(a); s.update(b); uint64_t h2 = s.final();   // == wyhash(0, a + b)
//
// Plain values, no allocation, no failure; a Wyhash is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvo {

class Wyhash {
public:
    // Every lane starts at seed ^ mix(seed ^ C0, C1).
    explicit Wyhash(uint64_t seed);
    // Every lane starts at `lane` (a caller-chosen state instead of a derived one).
    static Wyhash with_lanes(uint64_t lane);

    void update(std::span<const uint8_t> bytes);
    void update(std::string_view bytes) {
        update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
    // The hash of everything fed so far; the state is unchanged (more may be fed afterwards).
    uint64_t final() const;

private:
    Wyhash() = default;
    void round(const uint8_t* block);

    uint64_t state_[3] = {};
    uint64_t total_len_ = 0;
    uint8_t buf_[48] = {};
    size_t buf_len_ = 0;
};

uint64_t wyhash(uint64_t seed, std::span<const uint8_t> bytes);
inline uint64_t wyhash(uint64_t seed, std::string_view bytes) {
    return wyhash(seed, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace orvo

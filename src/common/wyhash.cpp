#include "common/wyhash.h"

#include <cstring>

namespace orvo {

namespace {

constexpr uint64_t kSecret[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull,
                                 0x589965cc75374cc3ull};

inline void mum(uint64_t& a, uint64_t& b) {
    const unsigned __int128 x = static_cast<unsigned __int128>(a) * b;
    a = static_cast<uint64_t>(x);
    b = static_cast<uint64_t>(x >> 64);
}

inline uint64_t mix(uint64_t a, uint64_t b) {
    mum(a, b);
    return a ^ b;
}

inline uint64_t read8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // little-endian host (x86-64)
}

inline uint64_t read4(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The closing steps shared by both forms. `state0` is lane 0 after the final lane fold;
// `tail` holds the last (up to 48) bytes and `lb` is `tail` extended backwards so that at
// least 16 bytes exist before its end (only for totals above 16).
uint64_t finish(uint64_t state0, uint64_t total, const uint8_t* tail, size_t tail_len, const uint8_t* lb_end) {
    uint64_t a, b;
    if (total <= 16) {
        if (tail_len >= 4) {
            const size_t end = tail_len - 4;
            const size_t quarter = (tail_len >> 3) << 2;
            a = (read4(tail) << 32) | read4(tail + quarter);
            b = (read4(tail + end) << 32) | read4(tail + end - quarter);
        } else if (tail_len > 0) {
            a = (static_cast<uint64_t>(tail[0]) << 16) | (static_cast<uint64_t>(tail[tail_len >> 1]) << 8) |
                tail[tail_len - 1];
            b = 0;
        } else {
            a = 0;
            b = 0;
        }
    } else {
        size_t i = 0;
        while (i + 16 < tail_len) {
            state0 = mix(read8(tail + i) ^ kSecret[1], read8(tail + i + 8) ^ state0);
            i += 16;
        }
        a = read8(lb_end - 16);
        b = read8(lb_end - 8);
    }
    a ^= kSecret[1];
    b ^= state0;
    mum(a, b);
    return mix(a ^ kSecret[0] ^ total, b ^ kSecret[1]);
}

}  // namespace

Wyhash::Wyhash(uint64_t seed) {
    const uint64_t s = seed ^ mix(seed ^ kSecret[0], kSecret[1]);
    state_[0] = state_[1] = state_[2] = s;
}

Wyhash Wyhash::with_lanes(uint64_t lane) {
    Wyhash h;
    h.state_[0] = h.state_[1] = h.state_[2] = lane;
    return h;
}

void Wyhash::round(const uint8_t* block) {
    for (int i = 0; i < 3; ++i) {
        const uint64_t a = read8(block + 16 * i);
        const uint64_t b = read8(block + 16 * i + 8);
        state_[i] = mix(a ^ kSecret[i + 1], b ^ state_[i]);
    }
}

void Wyhash::update(std::span<const uint8_t> input) {
    total_len_ += input.size();
    if (input.size() <= 48 - buf_len_) {
        if (!input.empty()) std::memcpy(buf_ + buf_len_, input.data(), input.size());
        buf_len_ += input.size();
        return;
    }
    size_t i = 0;
    if (buf_len_ > 0) {
        i = 48 - buf_len_;
        std::memcpy(buf_ + buf_len_, input.data(), i);
        round(buf_);
        buf_len_ = 0;
    }
    // The last block (even a whole one) stays buffered for the closing steps.
    while (i + 48 < input.size()) {
        round(input.data() + i);
        i += 48;
    }
    const size_t rest = input.size() - i;
    if (rest < 16 && i >= 48) {
        // Keep the bytes before the rest at the end of the buffer: the closing steps read
        // the last 16 bytes of the whole input.
        const size_t before = 16 - rest;
        std::memcpy(buf_ + 48 - before, input.data() + i - before, before);
    }
    std::memcpy(buf_, input.data() + i, rest);
    buf_len_ = rest;
}

uint64_t Wyhash::final() const {
    if (total_len_ <= 16) return finish(state_[0], total_len_, buf_, buf_len_, nullptr);
    const uint64_t s0 = state_[0] ^ state_[1] ^ state_[2];
    if (buf_len_ >= 16) return finish(s0, total_len_, buf_, buf_len_, buf_ + buf_len_);
    uint8_t scratch[16];
    const size_t before = 16 - buf_len_;
    std::memcpy(scratch, buf_ + 48 - before, before);
    std::memcpy(scratch + before, buf_, buf_len_);
    return finish(s0, total_len_, scratch + before, buf_len_, scratch + 16);
}

uint64_t wyhash(uint64_t seed, std::span<const uint8_t> input) {
    Wyhash h(seed);
    h.update(input);
    return h.final();
}

}  // namespace orvo

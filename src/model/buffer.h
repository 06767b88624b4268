#pragma once

// Owned, 64-byte aligned f32 arrays for the engines' scratch buffers and caches.

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

#include "common/error.h"

namespace orvo {

// A zero-initialised f32 array aligned to 64 bytes; empty (no allocation) when the count is 0.
// Arrays of 256 KiB and more are anonymous mappings, so their pages (the KV cache, the
// score rows) are committed only when first written. Move-only; freed by the destructor.
class F32Buffer {
public:
    F32Buffer() = default;
    F32Buffer(F32Buffer&& o) noexcept : data_(o.data_), len_(o.len_), mapped_(o.mapped_) {
        o.data_ = nullptr, o.len_ = 0, o.mapped_ = 0;
    }
    F32Buffer& operator=(F32Buffer&& o) noexcept {
        if (this != &o) {
            release();
            data_ = o.data_, len_ = o.len_, mapped_ = o.mapped_;
            o.data_ = nullptr, o.len_ = 0, o.mapped_ = 0;
        }
        return *this;
    }
    F32Buffer(const F32Buffer&) = delete;
    F32Buffer& operator=(const F32Buffer&) = delete;
    ~F32Buffer() { release(); }

    // Allocates `count` zeroed values. OutOfMemory when the byte size does not fit in 64 bits
    // or the allocation fails.
    static Result<F32Buffer> make(uint64_t count) {
        F32Buffer b;
        if (count == 0) return b;
        if (count > (std::numeric_limits<uint64_t>::max() - 4095) / sizeof(float)) return fail(EngineError::OutOfMemory);
        const uint64_t bytes = (count * sizeof(float) + 63) & ~uint64_t{63};
        if (bytes >= kMapThreshold) {
            const uint64_t len = (bytes + 4095) & ~uint64_t{4095};
            void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) return fail(EngineError::OutOfMemory);
            b.data_ = static_cast<float*>(p);
            b.mapped_ = len;
        } else {
            void* p = std::aligned_alloc(64, bytes);
            if (p == nullptr) return fail(EngineError::OutOfMemory);
            std::memset(p, 0, bytes);
            b.data_ = static_cast<float*>(p);
        }
        b.len_ = count;
        return b;
    }

    float* data() { return data_; }
    const float* data() const { return data_; }
    uint64_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    float& operator[](uint64_t i) { return data_[i]; }
    const float& operator[](uint64_t i) const { return data_[i]; }
    std::span<float> span() { return {data_, len_}; }
    void zero() {
        if (len_) std::memset(data_, 0, len_ * sizeof(float));
    }

private:
    static constexpr uint64_t kMapThreshold = 256 * 1024;
    void release() {
        if (data_ == nullptr) return;
        if (mapped_) ::munmap(data_, mapped_);
        else std::free(data_);
        data_ = nullptr;
    }
    float* data_ = nullptr;
    uint64_t len_ = 0;
    uint64_t mapped_ = 0;  // mapping length, 0 for a heap array
};

// a * b, or none when it overflows 64 bits.
inline bool mul_u64(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
inline bool add_u64(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace orvo

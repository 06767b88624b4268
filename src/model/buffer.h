#pragma once

// Owned, 64-byte aligned f32 arrays for the engines' scratch buffers and caches.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

#include "common/error.h"

namespace orvo {

// A zero-initialised f32 array aligned to 64 bytes; empty (no allocation) when the count is 0.
// Move-only; freed by the destructor.
class F32Buffer {
public:
    F32Buffer() = default;
    F32Buffer(F32Buffer&& o) noexcept : data_(o.data_), len_(o.len_) { o.data_ = nullptr, o.len_ = 0; }
    F32Buffer& operator=(F32Buffer&& o) noexcept {
        if (this != &o) {
            std::free(data_);
            data_ = o.data_, len_ = o.len_;
            o.data_ = nullptr, o.len_ = 0;
        }
        return *this;
    }
    F32Buffer(const F32Buffer&) = delete;
    F32Buffer& operator=(const F32Buffer&) = delete;
    ~F32Buffer() { std::free(data_); }

    // Allocates `count` zeroed values. OutOfMemory when the byte size does not fit in 64 bits
    // or the allocation fails.
    static Result<F32Buffer> make(uint64_t count) {
        F32Buffer b;
        if (count == 0) return b;
        if (count > (std::numeric_limits<uint64_t>::max() - 63) / sizeof(float)) return fail(EngineError::OutOfMemory);
        uint64_t bytes = (count * sizeof(float) + 63) & ~uint64_t{63};
        void* p = std::aligned_alloc(64, bytes);
        if (p == nullptr) return fail(EngineError::OutOfMemory);
        std::memset(p, 0, bytes);
        b.data_ = static_cast<float*>(p);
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
    float* data_ = nullptr;
    uint64_t len_ = 0;
};

// a * b, or none when it overflows 64 bits.
inline bool mul_u64(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
inline bool add_u64(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace orvo

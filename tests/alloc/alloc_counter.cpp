// Replacement of the global allocation functions for the allocation tests. Everything is
// forwarded to glibc's own entry points (__libc_malloc and friends), so operator new does not
// reach the replaced malloc and nothing is counted twice.
#include "alloc_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
// These are glibc's internal allocator entry points. Calling them avoids recursing into the malloc
// and free that this file replaces.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

// The totals are never reset. AllocCount measures differences from a snapshot, and because the
// switch is shared, the first stop() turns counting off for every AllocCount still alive.
std::atomic<bool> g_on{false};
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_bytes{0};
// Because of constinit this flag needs no dynamic thread-local initialiser, so reading it from
// inside the allocator cannot itself allocate.
constinit thread_local bool t_excluded = false;

inline void note(size_t n) {
    if (g_on.load(std::memory_order_relaxed) && !t_excluded) {
        g_count.fetch_add(1, std::memory_order_relaxed);
        g_bytes.fetch_add(n, std::memory_order_relaxed);
    }
}

// Follows operator new's contract. A size of zero becomes 1 so the pointer is unique. On failure
// the installed new_handler is called and the allocation retried, and std::bad_alloc is thrown
// when there is no handler.
void* new_plain(size_t n) {
    note(n);
    for (;;) {
        if (void* p = __libc_malloc(n ? n : 1)) return p;
        std::new_handler h = std::get_new_handler();
        if (!h) throw std::bad_alloc();
        h();
    }
}

// Same retry loop as new_plain, using the requested alignment.
void* new_aligned(size_t n, std::align_val_t a) {
    note(n);
    for (;;) {
        if (void* p = __libc_memalign(static_cast<size_t>(a), n ? n : 1)) return p;
        std::new_handler h = std::get_new_handler();
        if (!h) throw std::bad_alloc();
        h();
    }
}

}  // namespace

namespace orvo::test {

void alloc_counting(bool on) { g_on.store(on, std::memory_order_seq_cst); }
uint64_t alloc_count() { return g_count.load(std::memory_order_seq_cst); }
uint64_t alloc_bytes() { return g_bytes.load(std::memory_order_seq_cst); }
void alloc_exclude_this_thread(bool excluded) { t_excluded = excluded; }

// The start values are taken before counting is switched on, so the constructor's own reads are
// not in the window.
AllocCount::AllocCount() : start_count_(alloc_count()), start_bytes_(alloc_bytes()) { alloc_counting(true); }
// Counting is switched off only if stop() was never called.
AllocCount::~AllocCount() {
    if (running_) alloc_counting(false);
}
// start_count_ is reused to hold the result. Later calls skip the block and return the same count,
// and bytes_ keeps the first measurement.
uint64_t AllocCount::stop() {
    if (running_) {
        alloc_counting(false);
        running_ = false;
        bytes_ = alloc_bytes() - start_bytes_;
        start_count_ = alloc_count() - start_count_;
    }
    return start_count_;
}

}  // namespace orvo::test

// C allocation functions.
extern "C" {
void* malloc(size_t n) {
    note(n);
    return __libc_malloc(n);
}
void* calloc(size_t k, size_t n) {
    note(k * n);
    return __libc_calloc(k, n);
}
void* realloc(void* p, size_t n) {
    note(n);
    return __libc_realloc(p, n);
}
// Frees are never counted.
void free(void* p) { __libc_free(p); }
void* memalign(size_t a, size_t n) {
    note(n);
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
    note(n);
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
    // A bad alignment (below pointer size or not a power of two) returns EINVAL before anything is
    // counted. On ENOMEM *out is left unchanged.
    if (a < sizeof(void*) || (a & (a - 1)) != 0) return EINVAL;
    note(n);
    void* p = __libc_memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}

// C++ allocation functions.
void* operator new(size_t n) { return new_plain(n); }
void* operator new[](size_t n) { return new_plain(n); }
void* operator new(size_t n, std::align_val_t a) { return new_aligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return new_aligned(n, a); }
// The nothrow forms count and return the allocator's result, or null on failure, without calling
// the new_handler.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    note(n);
    return __libc_malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    note(n);
    return __libc_malloc(n ? n : 1);
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    note(n);
    return __libc_memalign(static_cast<size_t>(a), n ? n : 1);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    note(n);
    return __libc_memalign(static_cast<size_t>(a), n ? n : 1);
}
// Every delete form, whatever its size or alignment, goes to __libc_free. glibc's free also
// releases blocks from memalign.
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(p); }

#pragma once

// Heap-allocation counting for this test program only: alloc_counter.cpp replaces the global
// operator new / delete family and malloc, calloc, realloc, aligned_alloc, posix_memalign and
// memalign, forwarding to the C library's own allocator. While counting is switched on, every
// allocation on any thread (the worker pool's included) adds one to the count; frees are not
// counted, nor allocations of threads excluded with alloc_exclude_this_thread. Thread-safe (relaxed atomics); the switch is process-wide.
//
//   AllocCount c;            // counting on from here
//   ... measured region ...
//   uint64_t n = c.stop();   // counting off; allocations seen in between

#include <cstdint>

namespace orvo::test {

// Switches counting on or off (process-wide) and reads the running count.
void alloc_counting(bool on);
uint64_t alloc_count();
uint64_t alloc_bytes();
// Leaves the calling thread's allocations out of the count (a test's own client thread) until
// called again with false.
void alloc_exclude_this_thread(bool excluded);

// Counts allocations between construction and stop() (or destruction).
class AllocCount {
public:
    AllocCount();
    ~AllocCount();
    AllocCount(const AllocCount&) = delete;
    AllocCount& operator=(const AllocCount&) = delete;
    // Switches counting off and returns the allocations since construction.
    uint64_t stop();
    uint64_t bytes() const { return bytes_; }

private:
    uint64_t start_count_;
    uint64_t start_bytes_;
    uint64_t bytes_ = 0;
    bool running_ = true;
};

}  // namespace orvo::test

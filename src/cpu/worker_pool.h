#pragma once

// The compute worker pool: n - 1 long-lived worker threads plus the launching thread, which
// always works as the n-th. `parallel_for` cuts an index range into chunks that the threads
// claim from a shared counter; it returns when every chunk has run. A job needs no worker in
// particular: the launcher runs whatever chunks are left, and returns once every worker that
// joined the job has left it, so workers that are asleep or waiting for a core cost nothing.
// Idle threads make `pool_spin_count` checks (src/common/settings.h, read once when the pool
// starts), pausing between them and giving up the core now and then (every 64th check while
// giving it up lets other threads run, so that spinning threads yield to working ones when
// threads outnumber free cores; up to every 4096th while nothing else wants the core), then
// sleep on a futex.
//
// Thread rules: launches on one pool come from one thread at a time, and never from inside a
// task. The pool must be idle (no launch running) when it is destroyed.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/io.h"

namespace orvo {

// A task over the indices [begin, end) of the current job. Cannot fail; must not launch on
// the pool that runs it. Tasks of one job run concurrently and must write disjoint outputs.
using PoolTask = void (*)(void* context, uint64_t begin, uint64_t end);

// When a spinning thread gives up its core: every `period`-th check. `yield` gives it up and
// adapts the period: reset to kMinYieldPeriod when another thread ran meanwhile, doubled
// (up to a bound) when the core came straight back. One per spinning thread.
inline constexpr uint32_t kMinYieldPeriod = 64;
struct YieldPacer {
    uint32_t period = kMinYieldPeriod;  // a power of two
    void yield();
};

class WorkerPool {
public:
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Stops and joins every worker. The pool must be idle.
    ~WorkerPool();

    // n: the threads that work on a job, the caller included (at least 1).
    uint64_t thread_count() const { return thread_count_; }

private:
    explicit WorkerPool(IoContext& io, uint64_t n);
    void stop_and_join(uint64_t started);
    void run_chunks();
    void wait_until_idle();
    static void* thread_main(void* start);

    friend Result<std::unique_ptr<WorkerPool>> worker_pool_init(
        IoContext&, uint64_t, int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*));
    friend void parallel_for(WorkerPool&, void*, PoolTask, uint64_t, uint64_t);

    IoContext& io_;
    std::unique_ptr<pthread_t[]> threads_;  // n - 1 workers in creation order
    std::unique_ptr<uint8_t[]> alt_stacks_;  // the workers' signal stacks, one slice each
    std::atomic<uint64_t> started_{0};       // workers that have taken their slice
    uint64_t thread_count_ = 1;
    uint32_t spin_count_ = 0;  // `pool_spin_count` when the pool was started

    // The current job. Written only by the launcher before it bumps `generation_`; read by
    // workers after they have seen the new generation (acquire).
    void* job_context_ = nullptr;
    PoolTask job_task_ = nullptr;
    uint64_t job_total_ = 0;
    uint64_t job_chunk_ = 1;
    std::atomic<bool> stop_{false};  // set before the final generation bump (read by workers at
                                     //   every bump, also while the launcher moves on)

    alignas(64) std::atomic<uint64_t> next_{0};        // next unclaimed index of the job
    alignas(64) std::atomic<uint32_t> generation_{0};  // futex word: odd while a job is open; bumped
                                                       //   when a job opens, closes and at stop
    std::atomic<uint32_t> sleepers_{0};                // workers asleep on `generation_`
    alignas(64) std::atomic<uint32_t> active_{0};      // futex word: workers inside a job
    std::atomic<uint32_t> launcher_waiting_{0};        // the launcher is asleep on `active_`
    YieldPacer launcher_pacer_;                        // the launching thread's (one at a time)
};

// Starts a pool of n threads (n = 0 counts as 1): n - 1 workers with 16 MiB stacks. Returns
// when they are started. Errors: OutOfMemory (allocation), SystemResources (thread attributes,
// or thread creation reporting EAGAIN), Unexpected (any other creation failure); after a
// failure no thread of the pool is left running and nothing is held. `create_thread` exists
// for tests that inject creation failures.
Result<std::unique_ptr<WorkerPool>> worker_pool_init(
    IoContext& io, uint64_t n,
    int (*create_thread)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) = pthread_create);

// Runs task(context, b, e) over [0, total) in chunks of `chunk` indices (the last one shorter;
// a chunk of 0 counts as 1) and returns when all have run; everything the tasks wrote is then
// visible to the caller. With one thread, or total <= chunk, the caller runs
// task(context, 0, total) itself and no worker wakes. total = 0 runs nothing.
void parallel_for(WorkerPool& pool, void* context, PoolTask task, uint64_t total, uint64_t chunk);

// The number of CPUs in the calling thread's affinity mask (at least 1): the default size of
// a pool.
uint64_t affinity_cpu_count();

// Convenience over a callable f(begin, end) that lives on the caller's stack (no allocation).
template <typename F>
void parallel_for(WorkerPool& pool, uint64_t total, uint64_t chunk, F& f) {
    parallel_for(
        pool, static_cast<void*>(&f),
        [](void* c, uint64_t b, uint64_t e) { (*static_cast<F*>(c))(b, e); }, total, chunk);
}

}  // namespace orvo

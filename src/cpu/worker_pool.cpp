#include "cpu/worker_pool.h"

#include <emmintrin.h>
#include <x86intrin.h>
#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "common/settings.h"

namespace orvo {

namespace {

constexpr size_t kWorkerStackBytes = 16u << 20;
constexpr size_t kWorkerGuardBytes = 4096;
constexpr size_t kAltStackBytes = 256u << 10;

// How often a spinning thread gives up its core (YieldPacer, one per thread). A yield is a
// system call (about a microsecond, more in some virtual machines), so yielding often costs a
// pool with a core per thread a few percent; never yielding starves working threads when
// threads outnumber free cores. So the period adapts: a yield that comes straight back
// (nothing else wanted this core) doubles it, up to kMaxYieldPeriod checks; a yield during
// which something else ran resets it to kMinYieldPeriod.
constexpr uint32_t kMaxYieldPeriod = 4096;
// A yield longer than this (timestamp-counter ticks, some 10-50 us on current machines) let
// another thread run.
constexpr uint64_t kOtherRanTicks = 50000;

// Spin-waits for `ready()` for up to `spin` checks: a pause hint between checks, and every
// `pacer.period`-th check the core is given up instead. Returns whether `ready()` became true.
template <class Ready>
bool spin_until(uint32_t spin, YieldPacer& pacer, Ready ready) {
    for (uint32_t i = 1; i <= spin; ++i) {
        if (ready()) return true;
        if ((i & (pacer.period - 1)) == 0) pacer.yield();
        else _mm_pause();
    }
    return ready();
}

// A worker's alternate signal stack: its slice of the pool's block (allocated by
// worker_pool_init, so that nothing a worker does allocates), switched off when it exits.
struct AltStack {
    bool on = false;
    explicit AltStack(uint8_t* mem) {
        if (!mem) return;
        stack_t ss{};
        ss.ss_sp = mem;
        ss.ss_size = kAltStackBytes;
        on = ::sigaltstack(&ss, nullptr) == 0;  // carry on without one otherwise
    }
    ~AltStack() {
        if (!on) return;
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        ::sigaltstack(&ss, nullptr);
    }
};

}  // namespace

void YieldPacer::yield() {
    const uint64_t start = __rdtsc();
    sched_yield();
    if (__rdtsc() - start > kOtherRanTicks) period = kMinYieldPeriod;
    else if (period < kMaxYieldPeriod) period *= 2;
}

WorkerPool::WorkerPool(IoContext& io, uint64_t n) : io_(io), thread_count_(n), spin_count_(pool_spin_count) {}

WorkerPool::~WorkerPool() { stop_and_join(thread_count_ - 1); }

void WorkerPool::stop_and_join(uint64_t started) {
    if (started == 0) return;
    stop_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    IoContext::futex_wake(&generation_, 0xFFFFFFFFu);
    for (uint64_t i = 0; i < started; ++i) pthread_join(threads_[i], nullptr);
}

// Claims and runs chunks of the current job until the range is used up.
void WorkerPool::run_chunks() {
    void* const context = job_context_;
    const PoolTask task = job_task_;
    const uint64_t total = job_total_;
    const uint64_t chunk = job_chunk_;
    for (;;) {
        const uint64_t begin = next_.fetch_add(chunk, std::memory_order_seq_cst);
        if (begin >= total) break;
        const uint64_t end = total - begin > chunk ? begin + chunk : total;
        task(context, begin, end);
    }
}

// The generation is bumped twice per job: to an odd value when the job is published and to
// the next even value when its chunks are all claimed (closed). A worker joins the open job it
// has seen (active_ up, then the generation re-checked: a job closed in between is skipped),
// claims chunks until none is left and leaves (active_ down, waking the launcher if it sleeps
// on the count). The launcher writes a job only while the previous one is closed and returns
// only when no worker is inside it, so a joined worker always reads a whole, current job and
// the job's context outlives every call of its task.
void* WorkerPool::thread_main(void* start) {
    auto* pool = static_cast<WorkerPool*>(start);
    const uint64_t index = pool->started_.fetch_add(1, std::memory_order_relaxed);
    AltStack alt(pool->alt_stacks_ ? pool->alt_stacks_.get() + index * kAltStackBytes : nullptr);
    uint32_t seen = 0;
    YieldPacer pacer;
    for (;;) {
        auto changed = [&] { return pool->generation_.load(std::memory_order_acquire) != seen; };
        if (!spin_until(pool->spin_count_, pacer, changed)) {
            pool->sleepers_.fetch_add(1, std::memory_order_seq_cst);
            while (pool->generation_.load(std::memory_order_seq_cst) == seen)
                IoContext::futex_wait(&pool->generation_, seen);
            pool->sleepers_.fetch_sub(1, std::memory_order_relaxed);
        }
        seen = pool->generation_.load(std::memory_order_acquire);
        if (pool->stop_.load(std::memory_order_relaxed)) return nullptr;
        if ((seen & 1) == 0) continue;  // closed: nothing to join
        pool->active_.fetch_add(1, std::memory_order_seq_cst);
        if (pool->generation_.load(std::memory_order_seq_cst) == seen) pool->run_chunks();
        if (pool->active_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            pool->launcher_waiting_.load(std::memory_order_seq_cst) != 0)
            IoContext::futex_wake(&pool->active_, 1);
    }
}

// Returns when no worker is inside a job: spinning first, then asleep on `active_`.
void WorkerPool::wait_until_idle() {
    auto idle = [&] { return active_.load(std::memory_order_acquire) == 0; };
    if (spin_until(spin_count_, launcher_pacer_, idle)) return;
    launcher_waiting_.store(1, std::memory_order_seq_cst);
    for (uint32_t a; (a = active_.load(std::memory_order_seq_cst)) != 0;) IoContext::futex_wait(&active_, a);
    launcher_waiting_.store(0, std::memory_order_relaxed);
}

Result<std::unique_ptr<WorkerPool>> worker_pool_init(
    IoContext& io, uint64_t n,
    int (*create_thread)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)) {
    if (n == 0) n = 1;
    // The done counter is a 32-bit futex word; no machine has this many CPUs anyway.
    if (n - 1 > 0xFFFFFFFEu) return fail(EngineError::OutOfMemory);
    std::unique_ptr<WorkerPool> pool(new (std::nothrow) WorkerPool(io, n));
    if (!pool) return fail(EngineError::OutOfMemory);
    const uint64_t workers = n - 1;
    if (workers == 0) return pool;
    pool->threads_.reset(new (std::nothrow) pthread_t[workers]);
    if (!pool->threads_) return fail(EngineError::OutOfMemory);
    if (workers <= SIZE_MAX / kAltStackBytes)  // workers run without one when this fails
        pool->alt_stacks_.reset(new (std::nothrow) uint8_t[workers * kAltStackBytes]);

    // The destructor must join only the threads that exist, so thread_count_ tracks them
    // until every worker has started.
    for (uint64_t i = 0; i < workers; ++i) {
        pthread_attr_t attr;
        EngineError err = EngineError::SystemResources;
        bool ok = pthread_attr_init(&attr) == 0;
        if (ok) {
            pthread_attr_setstacksize(&attr, kWorkerStackBytes);
            pthread_attr_setguardsize(&attr, kWorkerGuardBytes);
            const int rc = create_thread(&pool->threads_[i], &attr, &WorkerPool::thread_main, pool.get());
            pthread_attr_destroy(&attr);
            ok = rc == 0;
            if (!ok) err = rc == EAGAIN ? EngineError::SystemResources : EngineError::Unexpected;
        }
        if (!ok) {
            pool->stop_and_join(i);
            pool->thread_count_ = 1;  // nothing left to join
            return fail(err);
        }
    }
    return pool;
}

uint64_t affinity_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<uint64_t>(n) : 1;
}

void parallel_for(WorkerPool& pool, void* context, PoolTask task, uint64_t total, uint64_t chunk) {
    if (total == 0) return;
    if (chunk == 0) chunk = 1;
    const uint64_t n = pool.thread_count_;
    if (n == 1 || total <= chunk) {
        task(context, 0, total);
        return;
    }
    // Claims may overshoot the range by up to one chunk per thread; keep the counter from
    // wrapping on ranges near 2^64.
    const uint64_t headroom = UINT64_MAX - total;
    if (chunk > headroom / (n + 1)) {
        chunk = headroom / (n + 1);
        if (chunk == 0) {
            task(context, 0, total);
            return;
        }
    }

    pool.job_context_ = context;
    pool.job_task_ = task;
    pool.job_total_ = total;
    pool.job_chunk_ = chunk;
    pool.next_.store(0, std::memory_order_relaxed);
    pool.generation_.fetch_add(1, std::memory_order_seq_cst);
    if (pool.sleepers_.load(std::memory_order_seq_cst) != 0) IoContext::futex_wake(&pool.generation_, 0xFFFFFFFFu);

    pool.run_chunks();
    // Every chunk is claimed: close the job, then those claimed by workers are done once the
    // workers have left.
    pool.generation_.fetch_add(1, std::memory_order_seq_cst);
    pool.wait_until_idle();
}

}  // namespace orvo

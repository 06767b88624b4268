#include "cpu/worker_pool.h"

#include <dirent.h>
#include <unistd.h>
#include <emmintrin.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "common/settings.h"
#include "support/param_names.h"

namespace orvo {
namespace {

IoContext io;

std::unique_ptr<WorkerPool> make_pool(uint64_t n) {
    auto pool = worker_pool_init(io, n);
    EXPECT_TRUE(pool.has_value());
    return pool ? std::move(*pool) : nullptr;
}

// Records every call so that a test can check the chunks tile [0, total) exactly once.
struct CoverageJob {
    uint64_t chunk = 1;
    std::vector<std::atomic<uint32_t>> hits;  // by chunk index
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> bad{0};    // calls whose range is not the expected chunk
    std::atomic<uint64_t> whole{0};  // calls over the whole range
    uint64_t total = 0;

    CoverageJob(uint64_t total_, uint64_t chunk_) : chunk(chunk_ ? chunk_ : 1), total(total_) {
        hits = std::vector<std::atomic<uint32_t>>(total ? (total - 1) / chunk + 1 : 0);
    }
    static void task(void* c, uint64_t b, uint64_t e) {
        auto* j = static_cast<CoverageJob*>(c);
        j->calls.fetch_add(1);
        if (b == 0 && e == j->total) j->whole.fetch_add(1);
        const uint64_t want_end = j->total - b > j->chunk ? b + j->chunk : j->total;
        if (b % j->chunk != 0 || e != want_end || b >= j->total) {
            j->bad.fetch_add(1);
            return;
        }
        j->hits[b / j->chunk].fetch_add(1);
    }
};

struct PoolCase {
    uint64_t threads, total, chunk;
};

class PoolCoverage : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PoolCoverage, EveryChunkRunsExactlyOnce) {
    const PoolCase c = GetParam();
    auto pool = make_pool(c.threads);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->thread_count(), c.threads == 0 ? 1u : c.threads);
    for (int rep = 0; rep < 3; ++rep) {
        CoverageJob job(c.total, c.chunk);
        parallel_for(*pool, &job, &CoverageJob::task, c.total, c.chunk);
        if (c.total != 0 && (pool->thread_count() == 1 || c.total <= job.chunk)) {
            // One call over the whole range on the caller.
            EXPECT_EQ(job.calls.load(), 1u);
            EXPECT_EQ(job.whole.load(), 1u);
            continue;
        }
        EXPECT_EQ(job.bad.load(), 0u);
        EXPECT_EQ(job.calls.load(), job.hits.size());
        for (size_t i = 0; i < job.hits.size(); ++i) ASSERT_EQ(job.hits[i].load(), 1u) << "chunk " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Ranges, PoolCoverage,
                         ::testing::Values(PoolCase{0, 10, 4},       // n = 0 counts as 1
                                           PoolCase{1, 1000, 1},     // no workers: one call
                                           PoolCase{3, 0, 4},        // empty range: no call
                                           PoolCase{3, 4, 4},        // fits one chunk: caller only
                                           PoolCase{3, 10, 4},       // [0,4) [4,8) [8,10)
                                           PoolCase{2, 1000, 1},     // many tiny chunks
                                           PoolCase{4, 1000, 7},     // short last chunk
                                           PoolCase{8, 5, 1},        // fewer chunks than threads
                                           PoolCase{3, 10, 0},       // chunk 0 counts as 1
                                           PoolCase{16, 100000, 3},  // more threads than CPUs
                                           PoolCase{4, 1ull << 40, 1ull << 30}),
                         [](const auto& i) {
                             return test::case_name({"threads", std::to_string(i.param.threads), "total",
                                                     std::to_string(i.param.total), "chunk", std::to_string(i.param.chunk)});
                         });  // huge range

// Ranges near 2^64: the claim counter must not wrap and hand out chunks twice.
TEST(WorkerPool, RangeNearTheTopOfU64) {
    auto pool = make_pool(4);
    ASSERT_TRUE(pool);
    struct Job {
        std::atomic<uint64_t> covered{0};
        std::atomic<uint64_t> calls{0};
    } job;
    auto task = [](void* c, uint64_t b, uint64_t e) {
        auto* j = static_cast<Job*>(c);
        j->covered.fetch_add(e - b);
        j->calls.fetch_add(1);
    };
    for (uint64_t chunk : {UINT64_MAX / 3, UINT64_MAX / 64, uint64_t{1} << 62}) {
        job.covered = 0;
        job.calls = 0;
        parallel_for(*pool, &job, task, UINT64_MAX, chunk);
        EXPECT_EQ(job.covered.load(), UINT64_MAX) << chunk;
        EXPECT_GE(job.calls.load(), 1u);
    }
}

// Many back-to-back launches, with the results written by workers (plain stores) read by the
// caller after each launch; with and without spinning.
TEST(WorkerPool, ManyLaunchesPublishResults) {
    const uint32_t saved = pool_spin_count;
    for (uint32_t spin : {20000u, 0u, 50u}) {
        pool_spin_count = spin;
        for (uint64_t n : {2u, 3u, 5u}) {
            auto pool = make_pool(n);
            ASSERT_TRUE(pool);
            std::vector<uint64_t> out(64);
            const int launches = spin == 0 ? 500 : 1500;
            for (int i = 0; i < launches; ++i) {
                const uint64_t total = 1 + static_cast<uint64_t>(i) % out.size();
                auto f = [&](uint64_t b, uint64_t e) {
                    for (uint64_t k = b; k < e; ++k) out[k] = k * 1000003u + static_cast<uint64_t>(i);
                };
                parallel_for(*pool, total, 1 + static_cast<uint64_t>(i) % 3, f);
                for (uint64_t k = 0; k < total; ++k)
                    ASSERT_EQ(out[k], k * 1000003u + static_cast<uint64_t>(i)) << "launch " << i << " n " << n;
            }
        }
    }
    pool_spin_count = saved;
}

// Every worker takes part: a job of exactly n chunks where each chunk waits until all n
// have started finishes only if all n threads (caller included) run one chunk each.
TEST(WorkerPool, AllThreadsWork) {
    for (uint64_t n : {2u, 4u}) {
        auto pool = make_pool(n);
        ASSERT_TRUE(pool);
        std::atomic<uint64_t> arrived{0};
        auto f = [&](uint64_t, uint64_t) {
            arrived.fetch_add(1);
            while (arrived.load() < n) _mm_pause();
        };
        parallel_for(*pool, n, 1, f);
        EXPECT_EQ(arrived.load(), n);
    }
}

// A worker that does not get a core (here: held at its start until the end of the test) does
// not hold up launches: the threads that run do every chunk, with every result published.
std::atomic<bool> gate_open{false};
std::atomic<int> gated_left{0};
int create_gated(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
    struct Start {
        void* (*fn)(void*);
        void* arg;
    };
    if (gated_left.fetch_sub(1) <= 0) return pthread_create(t, a, fn, arg);
    auto* start = new Start{fn, arg};
    const int rc = pthread_create(
        t, a,
        [](void* p) -> void* {
            const Start s = *static_cast<Start*>(p);
            delete static_cast<Start*>(p);
            while (!gate_open.load()) usleep(200);
            return s.fn(s.arg);
        },
        start);
    if (rc != 0) delete start;
    return rc;
}

TEST(WorkerPool, AbsentWorkersDoNotHoldUpLaunches) {
    const uint32_t saved = pool_spin_count;
    for (uint32_t spin : {20000u, 0u}) {
        pool_spin_count = spin;
        gate_open = false;
        gated_left = 2;  // two of the four workers never start working
        auto pool = worker_pool_init(io, 5, create_gated);
        ASSERT_TRUE(pool.has_value());
        std::vector<uint64_t> out(257);
        for (int i = 0; i < 300; ++i) {
            auto f = [&](uint64_t b, uint64_t e) {
                for (uint64_t k = b; k < e; ++k) out[k] = k * 7919u + static_cast<uint64_t>(i);
            };
            parallel_for(**pool, out.size(), 3, f);
            for (uint64_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], k * 7919u + static_cast<uint64_t>(i)) << i;
        }
        gate_open = true;  // the late workers join later launches, then the pool stops
        for (int i = 0; i < 50; ++i) {
            auto f = [&](uint64_t b, uint64_t e) {
                for (uint64_t k = b; k < e; ++k) out[k] = k + static_cast<uint64_t>(i);
            };
            parallel_for(**pool, out.size(), 1, f);
            for (uint64_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], k + static_cast<uint64_t>(i));
        }
    }
    pool_spin_count = saved;
}

size_t live_threads() {
    size_t count = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++count;
    closedir(d);
    return count;
}

// A joined thread can still be listed in /proc for a moment after pthread_join returns
// (the kernel clears the joiner's word before the task is gone), so wait a little for
// the count to settle before comparing.
size_t settled_thread_count(size_t want) {
    size_t n = live_threads();
    for (int i = 0; i < 500 && n != want; ++i) {
        usleep(2000);
        n = live_threads();
    }
    return n;
}

std::atomic<int> creations_left{0};
int failing_errno = EAGAIN;
int create_then_fail(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
    if (creations_left.fetch_sub(1) <= 0) return failing_errno;
    return pthread_create(t, a, fn, arg);
}

TEST(WorkerPool, CreationFailureStopsStartedWorkers) {
    const size_t before = live_threads();
    struct Case {
        int succeed, err;
        EngineError want;
    };
    for (Case c : {Case{0, EAGAIN, EngineError::SystemResources}, Case{2, EAGAIN, EngineError::SystemResources},
                   Case{3, EPERM, EngineError::Unexpected}}) {
        creations_left = c.succeed;
        failing_errno = c.err;
        auto pool = worker_pool_init(io, 6, create_then_fail);
        ASSERT_FALSE(pool.has_value());
        EXPECT_EQ(pool.error(), c.want);
        EXPECT_EQ(settled_thread_count(before), before) << "workers left running after failing at " << c.succeed;
    }
}

TEST(WorkerPool, DestroyRightAfterStart) {
    const size_t before = live_threads();
    for (int i = 0; i < 20; ++i) {
        auto pool = make_pool(4);
        ASSERT_TRUE(pool);
    }
    EXPECT_EQ(settled_thread_count(before), before);
}

}  // namespace
}  // namespace orvo

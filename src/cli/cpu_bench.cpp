// The CPU micro-benchmarks: `poolbench` (cost of one parallel_for), `membench` (memory read
// bandwidth), `kbench` (repacked Q8_0 matrix-vector throughput) and `gemmbench` (an f32
// matrix product). Each takes positional numbers only and prints one result line.
#include <emmintrin.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cli/cpu_bench.h"
#include "cli/commands.h"
#include "common/numbers.h"
#include "cpu/worker_pool.h"

namespace orvo {

namespace {

// ---- arguments ----

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using HeapArray = std::unique_ptr<T[], FreeDeleter>;

template <typename T>
HeapArray<T> aligned_array(uint64_t count, uint64_t align) {
    if (count > (UINT64_MAX - align) / sizeof(T)) return nullptr;
    const uint64_t bytes = (count * sizeof(T) + align - 1) / align * align;
    return HeapArray<T>(static_cast<T*>(std::aligned_alloc(align, bytes)));
}

// One positional number, or `fallback` when absent. A negative value other than zero is an
// Overflow (it does not fit an unsigned number); other malformed text an InvalidCharacter.
Result<uint64_t> number_arg(Args args, size_t i, uint64_t fallback) {
    if (i >= args.size()) return fallback;
    const std::string_view text = args[i];
    auto v = parse_uint(text);
    if (!v && v.error() == EngineError::InvalidCharacter && text.size() > 1 && text[0] == '-') {
        auto magnitude = parse_uint(text.substr(1));
        if (magnitude || magnitude.error() == EngineError::Overflow) return fail(EngineError::Overflow);
    }
    return v;
}

Status usage_error(CommandContext& ctx, std::string_view message) {
    (void)ctx.err.write(message);
    (void)ctx.err.write("\n");
    return fail(EngineError::BadArgs);
}

Status too_many_args(CommandContext& ctx, std::string_view command, Args args, size_t max) {
    if (args.size() <= max) return {};
    return usage_error(ctx, std::string(command) + ": unexpected argument \"" + std::string(args[max]) + "\"");
}

Status write_all(Writer& out, std::string_view line) {
    if (auto s = out.write(line); !s) return s;
    return out.flush();
}

double seconds_between(uint64_t t0, uint64_t t1) { return static_cast<double>(t1 - t0) / 1e9; }

// ---- poolbench ----

void empty_job(void*, uint64_t, uint64_t) {}

}  // namespace

void run_empty_parallel_for(WorkerPool& pool, uint64_t n) {
    if (n <= 1 || pool.thread_count() == 1) return;
    parallel_for(pool, nullptr, empty_job, n, 1);
}

namespace {

// ---- membench ----

constexpr uint64_t kMemBytes = 734003200;  // 700 MiB
constexpr uint64_t kMemPiece = 4096;
constexpr uint64_t kMemPieces = kMemBytes / kMemPiece;  // 179,200

struct MembenchContext {
    const uint8_t* data = nullptr;
    uint64_t len = 0;
    std::atomic<uint64_t> accumulator{0};
};

// Four 32-bit lanes: lane j adds word j ^ word 4+j ^ word 8+j ^ word 12+j of every whole
// 64-byte line (wrapping); the lanes' sum is added to the accumulator.
void reduce_bytes(MembenchContext& ctx, uint64_t begin, uint64_t end) {
    __m128i acc = _mm_setzero_si128();
    const uint8_t* p = ctx.data + begin;
    for (uint64_t lines = (end - begin) / 64; lines != 0; --lines, p += 64) {
        const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(p + 32));
        const __m128i d = _mm_load_si128(reinterpret_cast<const __m128i*>(p + 48));
        acc = _mm_add_epi32(acc, _mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d)));
    }
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    const uint32_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    ctx.accumulator.fetch_add(sum, std::memory_order_relaxed);
}

void xor_reduce_chunk(void* context, uint64_t a, uint64_t b) {
    auto& ctx = *static_cast<MembenchContext*>(context);
    const uint64_t end = b * kMemPiece < ctx.len ? b * kMemPiece : ctx.len;
    reduce_bytes(ctx, a * kMemPiece, end);
}

void run_membench_pass(WorkerPool& pool, MembenchContext& ctx) {
    if (pool.thread_count() == 1) {
        reduce_bytes(ctx, 0, ctx.len);
        return;
    }
    parallel_for(pool, &ctx, xor_reduce_chunk, kMemPieces, 16);
}

// Threads beyond this are refused: far more than any machine's CPUs, and each worker has a
// 16 MiB stack.
constexpr uint64_t kMaxBenchThreads = 1024;

}  // namespace

Status poolbench_command(CommandContext& ctx, Args args) {
    auto threads = number_arg(args, 0, 8);
    if (!threads) return fail(threads.error());
    if (auto s = too_many_args(ctx, "poolbench", args, 1); !s) return s;
    if (*threads > kMaxBenchThreads)
        return usage_error(ctx, "poolbench: at most " + std::to_string(kMaxBenchThreads) + " threads");
    auto pool = worker_pool_init(ctx.io, *threads);
    if (!pool) return fail(pool.error());

    constexpr uint64_t kCalls = 200000;
    const uint64_t n = 4 * *threads;
    const uint64_t t0 = IoContext::monotonic_ns();
    for (uint64_t i = 0; i < kCalls; ++i) run_empty_parallel_for(**pool, n);
    const uint64_t t1 = IoContext::monotonic_ns();
    pool->reset();

    const double us = static_cast<double>(t1 - t0) / static_cast<double>(kCalls) / 1000.0;
    return write_all(ctx.out, "threads=" + std::to_string(*threads) + ": " + format_fixed(us, 2) +
                                  " us per empty parallelFor\n");
}

Status membench_command(CommandContext& ctx, Args args) {
    auto threads = number_arg(args, 0, 8);
    if (!threads) return fail(threads.error());
    if (auto s = too_many_args(ctx, "membench", args, 1); !s) return s;
    if (*threads > kMaxBenchThreads)
        return usage_error(ctx, "membench: at most " + std::to_string(kMaxBenchThreads) + " threads");
    auto pool = worker_pool_init(ctx.io, *threads);
    if (!pool) return fail(pool.error());
    auto buffer = aligned_array<uint8_t>(kMemBytes, 16384);
    if (!buffer) return fail(EngineError::OutOfMemory);  // the pool stops as it goes out of scope
    std::memset(buffer.get(), 1, kMemBytes);

    MembenchContext mctx;
    mctx.data = buffer.get();
    mctx.len = kMemBytes;
    for (int i = 0; i < 3; ++i) run_membench_pass(**pool, mctx);
    const uint64_t t0 = IoContext::monotonic_ns();
    for (int i = 0; i < 10; ++i) run_membench_pass(**pool, mctx);
    const uint64_t t1 = IoContext::monotonic_ns();
    buffer.reset();
    pool->reset();

    const double s = seconds_between(t0, t1);
    const double gbps = 7340032000.0 / s / 1e9;
    const uint64_t ms = static_cast<uint64_t>(s / 10.0 * 1000.0);
    return write_all(ctx.out, "threads=" + std::to_string(*threads) + ": " + format_fixed(gbps, 1) + " GB/s read (" +
                                  std::to_string(ms) + " ms per 700MB pass)\n");
}

}  // namespace orvo

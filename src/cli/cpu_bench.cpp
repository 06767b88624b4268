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
#include "cpu/dequant.h"
#include "cpu/matmul.h"
#include "cpu/quantize.h"
#include "cpu/repack.h"
#include "cpu/worker_pool.h"
#include "generate/sampler.h"

namespace orvo {

namespace {

// ---- arguments ----

struct FreeDeleter {
    // Memory from std::aligned_alloc must be released with std::free, so HeapArray owns it through
    // this deleter rather than delete[].
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using HeapArray = std::unique_ptr<T[], FreeDeleter>;

// Returns null, like a failed allocation, when count elements plus the alignment padding would not
// fit in 64 bits. The size is rounded up to a multiple of align, as std::aligned_alloc requires.
// For example, 10 floats with align 64 are 40 bytes and get 64.
template <typename T>
HeapArray<T> aligned_array(uint64_t count, uint64_t align) {
    if (count > (UINT64_MAX - align) / sizeof(T)) return nullptr;
    const uint64_t bytes = (count * sizeof(T) + align - 1) / align * align;
    return HeapArray<T>(static_cast<T*>(std::aligned_alloc(align, bytes)));
}

// One positional number, or `fallback` when absent. A negative value other than zero is an
// Overflow (it does not fit an unsigned number); other malformed text an InvalidCharacter.
Result<uint64_t> number_arg(Args args, size_t i, uint64_t fallback) {
    // Missing positions take the fallback, so every bench runs with no arguments at all.
    if (i >= args.size()) return fallback;
    const std::string_view text = args[i];
    auto v = parse_uint(text);
    // A leading minus makes parse_uint fail with InvalidCharacter, so the text after it is parsed
    // again. If that is a number, or too large to be one, the error becomes Overflow. Text such as
    // "-x" or a lone "-" keeps the original InvalidCharacter.
    if (!v && v.error() == EngineError::InvalidCharacter && text.size() > 1 && text[0] == '-') {
        auto magnitude = parse_uint(text.substr(1));
        if (magnitude || magnitude.error() == EngineError::Overflow) return fail(EngineError::Overflow);
    }
    return v;
}

// Write failures are ignored here: the BadArgs result is what the caller acts on.
Status usage_error(CommandContext& ctx, std::string_view message) {
    (void)ctx.err.write(message);
    (void)ctx.err.write("\n");
    return fail(EngineError::BadArgs);
}

// args[max] is the first argument past those accepted, and it exists because size exceeds max.
Status too_many_args(CommandContext& ctx, std::string_view command, Args args, size_t max) {
    if (args.size() <= max) return {};
    return usage_error(ctx, std::string(command) + ": unexpected argument \"" + std::string(args[max]) + "\"");
}

// Each bench prints a single line, and flushing shows it at once. A failed write skips the flush.
Status write_all(Writer& out, std::string_view line) {
    if (auto s = out.write(line); !s) return s;
    return out.flush();
}

double seconds_between(uint64_t t0, uint64_t t1) { return static_cast<double>(t1 - t0) / 1e9; }

// ---- poolbench ----

void empty_job(void*, uint64_t, uint64_t) {}

}  // namespace

// With one item or one thread nothing is dispatched, so poolbench would time an empty loop.
// Otherwise each of the n items is handed to empty_job in chunks of 1, so only the pool's dispatch
// cost is measured.
void run_empty_parallel_for(WorkerPool& pool, uint64_t n) {
    if (n <= 1 || pool.thread_count() == 1) return;
    parallel_for(pool, nullptr, empty_job, n, 1);
}

namespace {

// ---- membench ----

constexpr uint64_t kMemBytes = 734003200;  // 700 MiB
constexpr uint64_t kMemPiece = 4096;
constexpr uint64_t kMemPieces = kMemBytes / kMemPiece;  // 179,200

// Shared by every worker in a pass. data and len are only read; accumulator is the one field
// written concurrently, hence atomic.
struct MembenchContext {
    const uint8_t* data = nullptr;
    uint64_t len = 0;
    std::atomic<uint64_t> accumulator{0};
};

// Four 32-bit lanes: lane j adds word j ^ word 4+j ^ word 8+j ^ word 12+j of every whole
// 64-byte line (wrapping); the lanes' sum is added to the accumulator.
void reduce_bytes(MembenchContext& ctx, uint64_t begin, uint64_t end) {
    // Each iteration XORs four 16-byte loads together and adds the result lane-wise.
    // _mm_load_si128 needs 16-byte-aligned addresses, which holds because the buffer is
    // 16384-aligned and every range begins at a multiple of 4096. Bytes past the last whole
    // 64-byte line of a range are not read.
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
    // Relaxed order is enough: the sums are only combined and never used to publish other data.
    ctx.accumulator.fetch_add(sum, std::memory_order_relaxed);
}

void xor_reduce_chunk(void* context, uint64_t a, uint64_t b) {
    auto& ctx = *static_cast<MembenchContext*>(context);
    // parallel_for counts 4096-byte pieces, so a and b are turned into byte offsets, and the end
    // is clamped so no range reads past len.
    const uint64_t end = b * kMemPiece < ctx.len ? b * kMemPiece : ctx.len;
    reduce_bytes(ctx, a * kMemPiece, end);
}

void run_membench_pass(WorkerPool& pool, MembenchContext& ctx) {
    // With a single thread the whole buffer is reduced in the caller, bypassing the pool.
    if (pool.thread_count() == 1) {
        reduce_bytes(ctx, 0, ctx.len);
        return;
    }
    parallel_for(pool, &ctx, xor_reduce_chunk, kMemPieces, 16);
}

// ---- test data ----

// A standard normal value (Box-Muller over two 53-bit uniforms of the generator).
double standard_normal(uint64_t (&rng)[4]) {
    // The shift keeps 53 bits. Adding 1 before scaling makes u1 lie in (0, 1], so log never sees
    // zero, while u2 lies in [0, 1). Only the cosine half of the Box-Muller pair is used, so each
    // value costs two generator outputs.
    constexpr double kTwoPi = 6.283185307179586;
    const double u1 = (static_cast<double>(xoshiro_next(rng) >> 11) + 1.0) * 0x1p-53;  // (0, 1]
    const double u2 = static_cast<double>(xoshiro_next(rng) >> 11) * 0x1p-53;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

void fill_normal(float* dst, uint64_t n, uint64_t (&rng)[4]) {
    for (uint64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(standard_normal(rng));
}

// Random bytes straight from the generator's outputs (little-endian).
void fill_bytes(uint8_t* dst, uint64_t n, uint64_t (&rng)[4]) {
    uint64_t i = 0;
    // Whole 8-byte outputs are copied first. A remainder of 1 to 7 bytes takes the leading bytes
    // of one more output; for example, n = 13 uses two outputs and 5 bytes of the second.
    for (; i + 8 <= n; i += 8) {
        const uint64_t r = xoshiro_next(rng);
        std::memcpy(dst + i, &r, 8);
    }
    if (i < n) {
        const uint64_t r = xoshiro_next(rng);
        std::memcpy(dst + i, &r, n - i);
    }
}

// ---- kbench ----

constexpr uint64_t kKbenchRows = 4864;
constexpr uint64_t kKbenchCols = 896;
// Q8_0 blocks hold 32 values, so 896 columns make the 28 blocks.
constexpr uint64_t kKbenchRowBytes = 952;  // 28 Q8_0 blocks of 34 bytes
constexpr uint64_t kKbenchProducts = 3000;
constexpr uint64_t kKbenchMaxMats = 128;   // 4.9 MB of repacked weights each

// One matrix-vector product. All jobs share the same quantized activations and output buffer and
// differ only in which repacked copy they read.
struct KbenchJob {
    WeightMatrix weight;
    const QuantActivations* quant = nullptr;
    float* out = nullptr;
    uint64_t rows = kKbenchRows;
};

void kbench_matmul_chunk(void* context, uint64_t r0, uint64_t r1) {
    const auto& job = *static_cast<const KbenchJob*>(context);
    // The literal 1 matches the single activation row that quant_activations_init was given.
    qgemm_rows(job.weight, *job.quant, job.out, 1, r0, r1);
}

void run_kbench_matmul(WorkerPool& pool, uint64_t rows_per_job, KbenchJob& job) {
    // The rows are split only when a job is smaller than the whole matrix and the pool has
    // workers. Otherwise all 4864 rows run in the caller. A computed 0 is passed to parallel_for
    // as 1.
    if (rows_per_job < job.rows && pool.thread_count() > 1)
        parallel_for(pool, &job, kbench_matmul_chunk, job.rows, rows_per_job > 0 ? rows_per_job : 1);
    else
        qgemm_rows(job.weight, *job.quant, job.out, 1, 0, job.rows);
}

// ---- gemmbench ----

constexpr uint64_t kGemmN = 4864;
constexpr uint64_t kGemmK = 896;
constexpr uint64_t kGemmRuns = 50;
constexpr uint64_t kGemmMaxM = 4096;

// C (M x 4864) = A (M x 896) times the transpose of B (4864 x 896), rows of B split over the
// pool: the engine's f32 product (B as an F32 weight matrix, the M rows of A as its columns).
struct SgemmJob {
    WeightMatrix b;
    const float* a = nullptr;
    float* c = nullptr;
    uint64_t m = 0;
};

void sgemm_chunk(void* context, uint64_t r0, uint64_t r1) {
    const auto& job = *static_cast<const SgemmJob*>(context);
    // Rows r0 to r1 of B against all m rows of A, writing the matching columns of C.
    matmul_dequant_rows(job.b, job.a, job.c, job.m, r0, r1);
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
    // The item count grows with the thread count: 32 items for the default 8 threads.
    const uint64_t n = 4 * *threads;
    const uint64_t t0 = IoContext::monotonic_ns();
    for (uint64_t i = 0; i < kCalls; ++i) run_empty_parallel_for(**pool, n);
    const uint64_t t1 = IoContext::monotonic_ns();
    // Timing stops before the pool is released, so its shutdown is not measured.
    pool->reset();

    // Total nanoseconds divided by 200,000 calls, then by 1000. For example, 0.4 s in total gives
    // 2.00 us per call.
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
    // The 16384-byte alignment keeps every 4096-byte piece 16-byte aligned, as the aligned loads
    // in reduce_bytes need.
    auto buffer = aligned_array<uint8_t>(kMemBytes, 16384);
    if (!buffer) return fail(EngineError::OutOfMemory);  // the pool stops as it goes out of scope
    // Writing every byte makes the pages resident before any pass, so the passes only read.
    std::memset(buffer.get(), 1, kMemBytes);

    MembenchContext mctx;
    mctx.data = buffer.get();
    mctx.len = kMemBytes;
    // Three untimed passes first, then ten timed ones.
    for (int i = 0; i < 3; ++i) run_membench_pass(**pool, mctx);
    const uint64_t t0 = IoContext::monotonic_ns();
    for (int i = 0; i < 10; ++i) run_membench_pass(**pool, mctx);
    const uint64_t t1 = IoContext::monotonic_ns();
    buffer.reset();
    pool->reset();

    const double s = seconds_between(t0, t1);
    // Ten passes of 734,003,200 bytes make 7,340,032,000 bytes. For example, 0.5 s gives 14.7 GB/s
    // and 50 ms per pass.
    const double gbps = 7340032000.0 / s / 1e9;
    const uint64_t ms = static_cast<uint64_t>(s / 10.0 * 1000.0);
    return write_all(ctx.out, "threads=" + std::to_string(*threads) + ": " + format_fixed(gbps, 1) + " GB/s read (" +
                                  std::to_string(ms) + " ms per 700MB pass)\n");
}

}  // namespace orvo

namespace orvo {

Status kbench_command(CommandContext& ctx, Args args) {
    // Positions are the thread count, the number of matrix copies, and the chunks per thread.
    auto threads = number_arg(args, 0, 8);
    if (!threads) return fail(threads.error());
    auto mats = number_arg(args, 1, 1);
    if (!mats) return fail(mats.error());
    auto k = number_arg(args, 2, 1);
    if (!k) return fail(k.error());
    if (auto s = too_many_args(ctx, "kbench", args, 3); !s) return s;
    if (*threads == 0 || *threads > kMaxBenchThreads)
        return usage_error(ctx, "kbench: the thread count must be 1 to " + std::to_string(kMaxBenchThreads));
    if (*mats == 0 || *mats > kKbenchMaxMats)
        return usage_error(ctx, "kbench: the matrix count must be 1 to " + std::to_string(kKbenchMaxMats));
    if (*k == 0) return usage_error(ctx, "kbench: the chunks per thread must be at least 1");

    auto pool = worker_pool_init(ctx.io, *threads);
    if (!pool) return fail(pool.error());

    // A fixed seed, so every run benchmarks the same weight bytes and activations.
    uint64_t rng[4] = {0x6b62656e63680001ull, 0x9e3779b97f4a7c15ull, 0xd1b54a32d192ed03ull, 0x2545f4914f6cdd1dull};
    auto raw = aligned_array<uint8_t>(kKbenchRows * kKbenchRowBytes, 64);
    if (!raw) return fail(EngineError::OutOfMemory);
    fill_bytes(raw.get(), kKbenchRows * kKbenchRowBytes, rng);

    WeightMatrix plain;
    plain.rows = kKbenchRows;
    plain.cols = kKbenchCols;
    plain.data = raw.get();
    plain.row_bytes = kKbenchRowBytes;
    plain.type = GgufTensorType::Q8_0;
    // Each copy is a separate repacked buffer, and products rotate through them, so the weights
    // read grow with mats (up to 128 copies).
    std::vector<RepackedCopy> copies;
    copies.reserve(*mats);
    for (uint64_t i = 0; i < *mats; ++i) {
        auto copy = make_repacked_copy(plain);
        if (!copy) return fail(copy.error());
        copies.push_back(std::move(*copy));
    }
    // copies cannot be empty here because mats is at least 1, and every copy is made from the same
    // plain matrix.
    const uint64_t repacked_bytes = copies[0].size;

    float input[kKbenchCols];
    fill_normal(input, kKbenchCols, rng);
    auto quant = quant_activations_init(kKbenchCols, 1);
    if (!quant) return fail(quant.error());
    quantize_activations(*quant, input, 1, kKbenchCols);
    auto out = aligned_array<float>(kKbenchRows, 64);
    if (!out) return fail(EngineError::OutOfMemory);

    // Rows per job: 4864 / (T x k), 0 when T x k exceeds the rows (or overflows), then
    // rounded up to a multiple of 4.
    uint64_t c = 0;
    uint64_t rows = 0;
    // Examples: 3 threads with k 1 give 1621, rounded up to 1624; 8 threads with k 2 give 304,
    // which stays 304. 1024 threads with k 8 give 8192 > 4864, so rows stays 0 and
    // run_kbench_matmul hands out single rows.
    if (!__builtin_mul_overflow(*threads, *k, &c) && c <= kKbenchRows) rows = kKbenchRows / c;
    rows = (rows + 3) & ~uint64_t{3};

    std::vector<KbenchJob> jobs(*mats);
    for (uint64_t i = 0; i < *mats; ++i) {
        jobs[i].weight = plain;
        jobs[i].weight.repacked = copies[i].bytes.get();
        jobs[i].quant = &*quant;
        jobs[i].out = out.get();
    }
    const uint64_t t0 = IoContext::monotonic_ns();
    // i % mats rotates through the copies; with 3 matrices, products 0, 3, 6 and so on use the
    // first.
    for (uint64_t i = 0; i < kKbenchProducts; ++i) run_kbench_matmul(**pool, rows, jobs[i % *mats]);
    const uint64_t t1 = IoContext::monotonic_ns();
    pool->reset();

    const double s = seconds_between(t0, t1);
    const double size = static_cast<double>(repacked_bytes);
    // Bytes of repacked weights per product times 3000, divided by the elapsed time. For example,
    // 4.9 MB and 0.3 s give 49.0 GB/s and 100.0 us per matmul.
    const double gbps = size * static_cast<double>(kKbenchProducts) / s / 1e9;
    const double us = s / static_cast<double>(kKbenchProducts) * 1e6;
    return write_all(ctx.out, "threads=" + std::to_string(*threads) + " mats=" + std::to_string(*mats) + " (" +
                                  format_fixed(size / 1e6, 1) + " MB each): " + format_fixed(gbps, 1) + " GB/s, " +
                                  format_fixed(us, 1) + " us per matmul\n");
}

Status gemmbench_command(CommandContext& ctx, Args args) {
    // Positions are M, then the thread count, which defaults to affinity_cpu_count().
    auto m = number_arg(args, 0, 128);
    if (!m) return fail(m.error());
    auto threads = number_arg(args, 1, affinity_cpu_count());
    if (!threads) return fail(threads.error());
    if (auto s = too_many_args(ctx, "gemmbench", args, 2); !s) return s;
    if (*m == 0 || *m > kGemmMaxM)
        return usage_error(ctx, "gemmbench: M must be 1 to " + std::to_string(kGemmMaxM));
    if (*threads == 0 || *threads > kMaxBenchThreads)
        return usage_error(ctx, "gemmbench: the thread count must be 1 to " + std::to_string(kMaxBenchThreads));

    auto pool = worker_pool_init(ctx.io, *threads);
    if (!pool) return fail(pool.error());
    // Sizes in checked arithmetic (M is bounded above, so these cannot wrap, but the
    // allocator is still told the exact element counts).
    uint64_t a_count = 0, c_count = 0;
    if (__builtin_mul_overflow(*m, kGemmK, &a_count) || __builtin_mul_overflow(*m, kGemmN, &c_count))
        return fail(EngineError::OutOfMemory);
    auto a = aligned_array<float>(a_count, 64);
    auto b = aligned_array<float>(kGemmN * kGemmK, 64);
    auto c = aligned_array<float>(c_count, 64);
    if (!a || !b || !c) return fail(EngineError::OutOfMemory);
    // A fixed seed, so A and B are the same on every run.
    uint64_t rng[4] = {0x67656d6d62656e63ull, 0xbf58476d1ce4e5b9ull, 0x94d049bb133111ebull, 0x5851f42d4c957f2dull};
    fill_normal(a.get(), a_count, rng);
    fill_normal(b.get(), kGemmN * kGemmK, rng);

    SgemmJob job;
    job.b.rows = kGemmN;
    job.b.cols = kGemmK;
    job.b.data = reinterpret_cast<const uint8_t*>(b.get());
    // B's rows are 896 floats, 3584 bytes each, with no padding.
    job.b.row_bytes = kGemmK * sizeof(float);
    job.b.type = GgufTensorType::F32;
    job.a = a.get();
    job.c = c.get();
    job.m = *m;
    // Rows of B per chunk, with a minimum of 16. For example, 8 threads give 4864 / 32 = 152,
    // while 100 threads give 12, which is raised to 16.
    uint64_t chunk = kGemmN / (4 * *threads);
    if (chunk < 16) chunk = 16;

    const uint64_t t0 = IoContext::monotonic_ns();
    // Each run recomputes the same C, and the time is averaged over the 50 runs below.
    for (uint64_t run = 0; run < kGemmRuns; ++run) parallel_for(**pool, &job, sgemm_chunk, kGemmN, chunk);
    const uint64_t t1 = IoContext::monotonic_ns();
    pool->reset();

    const double t = seconds_between(t0, t1) / static_cast<double>(kGemmRuns);
    // 4358144 is 4864 × 896, so flops is 2·M·N·K, counting each multiply-add as two operations.
    // For example, M = 128 gives about 1.116e9 operations, and 1 ms per run prints 1.12 TFLOPS.
    const double flops = 2.0 * static_cast<double>(*m) * 4358144.0;
    return write_all(ctx.out, "sgemm M=" + std::to_string(*m) + " N=4864 K=896: " + format_fixed(t * 1000.0, 3) +
                                  " ms, " + format_fixed(flops / t / 1e12, 2) + " TFLOPS\n");
}

}  // namespace orvo

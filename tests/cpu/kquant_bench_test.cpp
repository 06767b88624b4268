// Speed of the repacked K-quant kernels next to the plain layout, in the style of `kbench`
// (one 4864 x 1024 matrix in cache, rows split over the pool in chunks of a multiple of 4).
// Disabled by default (it asserts nothing about time); run with:
//   build/tests/orvo_tests_cpu --gtest_also_run_disabled_tests --gtest_filter='*KQuantSpeed*'
// ORVO_BENCH_THREADS (default "1,2,8") picks the thread counts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/io.h"
#include "cpu/matmul.h"
#include "cpu/repack.h"
#include "cpu/worker_pool.h"
#include "kernel_ref.h"

namespace orvo {
namespace {

// One product handed to parallel_for through its untyped context pointer; qa and out are borrowed,
// so they must outlive every run.
struct BenchJob {
    WeightMatrix W;
    const QuantActivations* qa;
    float* out;
    uint64_t N;
};

// Computes rows r0 to r1 of the product for all N columns; parallel_for calls it once per chunk of
// rows.
void bench_chunk(void* context, uint64_t r0, uint64_t r1) {
    const auto& j = *static_cast<const BenchJob*>(context);
    qgemm_rows(j.W, *j.qa, j.out, j.N, r0, r1);
}

// Seconds per product, best of five timed runs of `reps` products.
double time_product(WorkerPool& pool, BenchJob& job, uint64_t reps) {
    const uint64_t n = pool.thread_count();
    // Aims for about two chunks per thread, rounded up to a multiple of 4 so no chunk splits a
    // four-row group. For example, 4864 rows on 8 threads give 4864/16 = 304.
    const uint64_t chunk = ((job.W.rows / (2 * n)) + 3) & ~uint64_t(3);
    // The floor of 4 keeps a chunk from being empty when there are more threads than rows.
    auto run = [&] { parallel_for(pool, &job, bench_chunk, job.W.rows, std::max<uint64_t>(chunk, 4)); };
    // An untimed run first, so the matrix is in cache before the clock starts.
    run();
    double best = 1e30;
    for (int t = 0; t < 5; ++t) {
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < reps; ++i) run();
        const std::chrono::duration<double> s = std::chrono::steady_clock::now() - t0;
        // The minimum over five runs discards runs slowed by other work on the machine.
        best = std::min(best, s.count() / double(reps));
    }
    return best;
}

std::vector<uint64_t> bench_threads() {
    std::vector<uint64_t> t;
    const char* env = std::getenv("ORVO_BENCH_THREADS");
    // An item that is not a number makes std::stoull throw and fails the test.
    std::stringstream ss(env && *env ? env : "1,2,8");
    for (std::string item; std::getline(ss, item, ',');) t.push_back(std::stoull(item));
    return t;
}

TEST(KQuantSpeed, DISABLED_RepackedAgainstPlain) {
    const uint64_t M = 4864, K = 1024;
    IoContext io;
    for (uint64_t threads : bench_threads()) {
        auto pool = worker_pool_init(io, threads);
        ASSERT_TRUE(pool.has_value());
        for (GgufTensorType t : {GgufTensorType::Q4_K, GgufTensorType::Q5_K, GgufTensorType::Q6_K}) {
            ref::Gen g(1);
            uint64_t rb;
            auto data = g.matrix(t, M, K, rb);
            WeightMatrix plain = ref::make_matrix(t, M, K, data, rb);
            auto copy = make_repacked_copy(plain);
            ASSERT_TRUE(copy.has_value());
            WeightMatrix packed = plain;
            // This copy of plain differs only in pointing repacked at the copy, which must outlive
            // it.
            packed.repacked = copy->bytes.get();
            for (uint64_t N : {1, 8, 32}) {
                std::vector<float> x(N * K);
                for (float& v : x) v = g.normal();
                auto qa = std::move(*quant_activations_init(K, N));
                quantize_activations(qa, x.data(), N, K);
                std::vector<float> out(N * M);
                // Both jobs write to the same out buffer; the timing alone matters, so their
                // results are never compared.
                BenchJob a{plain, &qa, out.data(), N}, b{packed, &qa, out.data(), N};
                // A one-column product is much shorter, so it gets more repetitions per timed run.
                const uint64_t reps = N == 1 ? 200 : 20;
                const double sp = time_product(**pool, a, reps), sr = time_product(**pool, b, reps);
                const double macs = double(M) * double(K) * double(N);
                // Bandwidth counts the bytes each layout reads: M * rb for plain, the copy's size
                // for repacked.
                std::printf("%s threads=%llu N=%2llu  plain %7.1f us %6.1f GB/s %6.1f G MAC/s | repacked %7.1f us %6.1f GB/s "
                            "%6.1f G MAC/s (%.1f MB)\n",
                            std::string(tensor_type_name(uint32_t(t))).c_str(), (unsigned long long)threads, (unsigned long long)N, sp * 1e6,
                            double(M * rb) / sp / 1e9, macs / sp / 1e9, sr * 1e6, double(copy->size) / sr / 1e9,
                            macs / sr / 1e9, double(copy->size) / 1e6);
            }
        }
    }
}

}  // namespace
}  // namespace orvo

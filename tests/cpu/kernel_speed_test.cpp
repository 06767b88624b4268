// Single-thread speed of the plain-layout paths on a matrix that stays in cache: the
// single-column four-row loop (decoding), the four-row tiles (4 columns) and the wide tiles of
// the quad layout (8, 32 and 48 columns: prefill).
// Disabled by default (it asserts nothing about time); run with:
//   build/tests/orvo_tests_cpu --gtest_also_run_disabled_tests --gtest_filter='*KernelSpeed*'
// ORVO_BENCH_REPS scales the repetitions (default 1; use a small fraction under valgrind,
// e.g. 0.01, to count instructions with callgrind); ORVO_BENCH_N picks one column count.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cpu/matmul.h"
#include "kernel_ref.h"

namespace orvo {
namespace {

double reps_scale() {
    const char* env = std::getenv("ORVO_BENCH_REPS");
    return env && *env ? std::atof(env) : 1.0;
}

TEST(KernelSpeed, DISABLED_PlainLayoutInCache) {
    const uint64_t K = 4096;
    for (GgufTensorType t : {GgufTensorType::Q4_0, GgufTensorType::Q5_0, GgufTensorType::Q8_0, GgufTensorType::Q4_K,
                             GgufTensorType::Q5_K, GgufTensorType::Q6_K}) {
        ref::Gen g(2);
        uint64_t rb;
        auto data = g.matrix(t, 1024, K, rb);
        const char* only = std::getenv("ORVO_BENCH_N");
        for (uint64_t N : {1, 4, 8, 32, 48}) {
            if (only && *only && std::strtoull(only, nullptr, 10) != N) continue;
            // short trials (well under a scheduler time slice), best of many: the rate of an
            // undisturbed core even on a busy machine
            const uint64_t M = N == 1 ? 1024 : 128;
            WeightMatrix W = ref::make_matrix(t, M, K, data, rb);
            std::vector<float> x(N * K);
            for (float& v : x) v = g.normal();
            auto qa = std::move(*quant_activations_init(K, N));
            quantize_activations(qa, x.data(), N, K);
            std::vector<float> out(N * M);
            const uint64_t trials = std::max<uint64_t>(1, uint64_t(reps_scale() * 200));
            qgemm_rows(W, qa, out.data(), N, 0, M);
            double best = 1e30;
            for (uint64_t trial = 0; trial < trials; ++trial) {
                const auto t0 = std::chrono::steady_clock::now();
                qgemm_rows(W, qa, out.data(), N, 0, M);
                const std::chrono::duration<double> s = std::chrono::steady_clock::now() - t0;
                best = std::min(best, s.count());
            }
            std::printf("%-5s N=%2llu  %8.1f us  %6.2f G weights/s  %6.2f G MAC/s\n",
                        std::string(tensor_type_name(uint32_t(t))).c_str(), (unsigned long long)N, best * 1e6,
                        double(M * K) / best / 1e9, double(M * K * N) / best / 1e9);
        }
    }
}

}  // namespace
}  // namespace orvo

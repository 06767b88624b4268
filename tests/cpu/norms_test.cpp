/*
 * Checks the CPU row norms and activations against double-precision references. rms_norm_row is
 * tested in its RMSNorm form (null bias) and its LayerNorm form (with bias), in place and out of
 * place, at odd lengths and on edge rows. gelu_tanh, geglu_value and silu are checked on a grid,
 * and the pooled run_geglu over several lengths and thread counts. Inputs come from seeded normal
 * draws, so every run sees the same values.
 */
#include "cpu/norms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace orvo {
namespace {

IoContext io;

// Worker pools are built on first use and kept for the rest of the process, one per thread count;
// n indexes a nine-slot array, so it must stay below 9.
WorkerPool& pool_of(uint64_t n) {
    static std::unique_ptr<WorkerPool> pools[9];
    if (!pools[n]) pools[n] = std::move(*worker_pool_init(io, n));
    return *pools[n];
}

std::vector<float> random_vec(size_t n, uint32_t seed, float mean = 0.0f, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(mean, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// Tanh form of GELU in double, the reference that both gelu_tanh and the GEGLU tests are held to.
double gelu_ref(double x) { return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x))); }

// Row norms against double precision: RMSNorm out = x / sqrt(eps + mean(x^2)) * w, LayerNorm
// out = (x - mean) / sqrt(eps + var) * w + b; in place and not.
TEST(RowNorm, MatchesReference) {
    const float eps = 1e-5f;
    for (uint64_t n : {1u, 7u, 16u, 17u, 100u, 4096u}) {
        for (bool layer_norm : {false, true}) {
            // LayerNorm rows are drawn around 3 so that subtracting the mean matters; RMSNorm rows
            // are drawn around 0.
            const auto in = random_vec(n, 10 + n, layer_norm ? 3.0f : 0.0f, 2.0f);
            const auto w = random_vec(n, 20 + n, 1.0f, 0.3f), b = random_vec(n, 30 + n);
            double mean = 0, ms = 0;
            for (float x : in) mean += x;
            // RMSNorm takes no mean off, so ms below becomes the plain mean of squares.
            mean = layer_norm ? mean / n : 0.0;
            for (float x : in) ms += (x - mean) * (x - mean);
            const double r = 1.0 / std::sqrt(eps + ms / n);
            std::vector<float> out(n);
            rms_norm_row(eps, out.data(), in.data(), n, w.data(), layer_norm ? b.data() : nullptr);
            std::vector<float> inplace = in;
            rms_norm_row(eps, inplace.data(), inplace.data(), n, w.data(), layer_norm ? b.data() : nullptr);
            // In-place and out-of-place results must match bit for bit, not just within tolerance.
            EXPECT_EQ(out, inplace);
            for (uint64_t i = 0; i < n; ++i) {
                const double want = (in[i] - mean) * r * w[i] + (layer_norm ? b[i] : 0.0);
                // Tolerance is 1e-5 absolute plus 1e-5 relative; for want = 200 that allows about
                // 0.002.
                ASSERT_NEAR(out[i], want, 1e-5 + 1e-5 * std::fabs(want)) << "n " << n << " i " << i;
            }
        }
    }
}

TEST(RowNorm, EdgeRows) {
    const float eps = 1e-5f;
    // All zeros: every output 0.
    std::vector<float> zeros(33, 0.0f), w(33, 1.5f), out(33, NAN);
    rms_norm_row(eps, out.data(), zeros.data(), 33, w.data(), nullptr);
    for (float x : out) EXPECT_EQ(x, 0.0f);
    // n = 1: in / sqrt(eps + in^2) * w.
    const float one = 3.0f, w1 = 2.0f;
    float r1;
    rms_norm_row(eps, &r1, &one, 1, &w1, nullptr);
    EXPECT_NEAR(r1, 3.0 / std::sqrt(1e-5 + 9.0) * 2.0, 1e-6);
    // LayerNorm of a constant row: the mean is the value, every output is the bias.
    std::vector<float> flat(50, 7.25f), bias = random_vec(50, 3), w50 = random_vec(50, 4), out50(50);
    rms_norm_row(eps, out50.data(), flat.data(), 50, w50.data(), bias.data());
    // x - mean is exactly zero for a constant row, so the output must equal the bias exactly.
    EXPECT_EQ(out50, bias);
    // n = 0 writes nothing.
    float untouched = 42.0f;
    rms_norm_row(eps, &untouched, &one, 0, &w1, nullptr);
    EXPECT_EQ(untouched, 42.0f);
}

TEST(Activations, GeluTanhAndGegluValue) {
    EXPECT_EQ(gelu_tanh(0.0f), 0.0f);
    // At 30 the tanh term rounds to 1 in float, so GELU returns x unchanged; at -30 the result
    // must be within 1e-30 of zero.
    EXPECT_EQ(gelu_tanh(30.0f), 30.0f);
    EXPECT_NEAR(gelu_tanh(-30.0f), 0.0f, 1e-30);
    EXPECT_EQ(geglu_value(0.0f, 123.0f), 0.0f);
    // geglu_value(g, u) is GELU of g times u, so 30 * 0.5 = 15.
    EXPECT_EQ(geglu_value(30.0f, 0.5f), 15.0f);
    EXPECT_NEAR(geglu_value(-30.0f, 7.0f), 0.0f, 1e-30);
    // x accumulates in float, so the grid points are not exact hundredths; each reference is
    // evaluated at the same x.
    for (float x = -8.0f; x <= 8.0f; x += 0.01f) {
        ASSERT_NEAR(gelu_tanh(x), gelu_ref(x), 1e-6 + 2e-6 * std::fabs(gelu_ref(x))) << x;
        ASSERT_NEAR(geglu_value(x, -1.5f), -1.5 * gelu_ref(x), 1e-6 + 2e-6 * std::fabs(gelu_ref(x))) << x;
        ASSERT_NEAR(silu(x), x / (1.0 + std::exp(-double(x))), 1e-6 + 2e-6 * std::fabs(x)) << x;
    }
}

// Every element of the gate buffer is gated, including the values past the last whole unit
// of 16, whatever the length and the thread count.
TEST(Activations, GegluCoversEveryElement) {
    for (uint64_t len : {0u, 5u, 16u, 17u, 1023u, 1031u, 4096u, 100003u}) {
        const auto up = random_vec(len, 2 + len);
        const auto gate0 = random_vec(len, 1 + len, 0.0f, 3.0f);
        for (uint64_t threads : {1u, 3u, 8u}) {
            std::vector<float> gate = gate0;
            // Gating is in place: gate is overwritten with GELU(gate) times up, starting from a
            // fresh copy for each thread count.
            run_geglu(pool_of(threads), gate.data(), up.data(), len);
            for (uint64_t i = 0; i < len; ++i) {
                // Exact equality with the scalar geglu_value means the pooled path, tail elements
                // included, must give the same bits.
                ASSERT_EQ(gate[i], geglu_value(gate0[i], up[i])) << "len " << len << " i " << i;
                const double want = gelu_ref(gate0[i]) * up[i];
                ASSERT_NEAR(gate[i], want, 1e-5 + 1e-5 * std::fabs(want));
            }
        }
    }
}

}  // namespace
}  // namespace orvo

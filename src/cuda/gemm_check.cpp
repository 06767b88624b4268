// GEMM check and bench: the two tensor-core kernels compared with each other and with a
// double-precision sample, and timed, on the real fp16 weights of layer 0.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.h"
#include "cpu/f16.h"
#include "cuda/diagnostics.h"
#include "cuda/gemm.h"
#include "cuda/settings.h"

namespace orvo {

namespace {

// Fixed seed, so every check draws the same activations.
constexpr uint64_t kGemmSeed[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                                   0x082EFA98EC4E6C89ull};

// Synchronous device-to-host copy.
Status copy_down(CudaEngine& e, void* dst, CUdeviceptr src, uint64_t bytes) {
    return cuda_check(e.driver, e.driver.cuMemcpyDtoH(dst, src, bytes), "cuMemcpyDtoH");
}

Status sync(CudaEngine& e) {
    return cuda_check(e.driver, e.driver.cuStreamSynchronize(e.stream), "cuStreamSynchronize");
}

// NaN on either side counts as a difference.
bool differs(float a, float b) { return std::isnan(a) || std::isnan(b) || a != b; }

// Scratch results of the check: two m x n f32 buffers of its own, so that no matrix of the
// model can make the check write past a working buffer.
struct CheckBuffers {
    CUdeviceptr ref = 0, cmp = 0;
};

// One case: m random fp16 activation rows times W's fp16 copy, run twice on mma.sync to test
// determinism and once on wgmma (or mma.sync again under ORVO_CUDA_GEMMTEST_MMA_ONLY), then
// checked for writes into the inputs and for the largest difference. Details follow only when that
// difference exceeds 0.01.
Status check_case(CudaEngine& e, const CudaMatrix& W, uint64_t m, const CheckBuffers& buf) {
    const uint64_t n = W.mat.rows, k = W.mat.cols;
    // m * n must not overflow and must stay below 2^62; otherwise the case reports OutOfMemory.
    if (__builtin_mul_overflow_p(m, n, uint64_t{0}) || m * n >= (1ull << 62)) return fail(EngineError::OutOfMemory);
    std::vector<uint16_t> act, weights, act_back, weights_back, row;
    std::vector<float> r1, r2, r3;
    // All host buffers are sized before any device work, and a bad_alloc becomes OutOfMemory.
    try {
        act.resize(m * k);
        r1.resize(m * n);
        r2.resize(m * n);
        weights.resize(n * k);
        r3.resize(m * n);
        act_back.resize(m * k);
        weights_back.resize(n * k);
        row.resize(k);
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
    CudaNormals rng(kGemmSeed);
    for (uint16_t& h : act) h = cuda_f32_to_f16(rng.normal());
    // The activations go into the engine's x_half, the buffer the GEMM reads.
    if (auto s = cuda_upload_sync(e.driver, e.x_half, act.data(), act.size() * 2); !s) return s;
    // The weights are read back now so they can be compared after the runs.
    if (auto s = copy_down(e, weights.data(), W.fp16, weights.size() * 2); !s) return s;

    const bool saved_no_wg = cuda_no_wg;
    // ldc is n, so results are packed m x n, row by row.
    auto run = [&](CUdeviceptr out, std::vector<float>& result) -> Status {
        if (auto s = cuda_launch_gemm(e, W, e.x_half, out, n, m, false); !s) return s;
        if (auto s = sync(e); !s) return s;
        return copy_down(e, result.data(), out, result.size() * 4);
    };
    cuda_no_wg = true;  // reference and repeat: mma.sync
    // Both mma.sync runs write buf.ref; r1 and r3 are copied down separately.
    Status s = run(buf.ref, r1);
    if (s) s = run(buf.ref, r3);
    if (s) {
        uint64_t diff = 0;
        uint64_t bands[8] = {};
        for (uint64_t i = 0; i < m * n; ++i) {
            if (!differs(r1[i], r3[i])) continue;
            ++diff;
            // Differences are counted per 32-row band, with rows 224 and up in band 7: with n =
            // 4096, element 70,000 is row 17, band 0.
            ++bands[std::min<uint64_t>(i / n / 32, 7)];
        }
        if (diff > 0) {
            std::string text = "   mma.sync is NONDETERMINISTIC: " + std::to_string(diff) + " of " +
                               std::to_string(m * n) + " elements differ between two runs\n" +
                               "   differing elements per 32-row band: { ";
            for (int b = 0; b < 8; ++b) text += std::to_string(bands[b]) + (b < 7 ? ", " : " }\n");
            write_stderr_text(text);
        }
        // r3 is released before the third result is fetched.
        r3 = {};
        cuda_no_wg = std::getenv("ORVO_CUDA_GEMMTEST_MMA_ONLY") != nullptr;
        s = run(buf.cmp, r2);
    }
    // cuda_no_wg is restored on every path out of the runs.
    cuda_no_wg = saved_no_wg;
    if (!s) return s;

    // Did a kernel write into its inputs?
    if (auto c = copy_down(e, act_back.data(), e.x_half, act_back.size() * 2); !c) return c;
    if (auto c = copy_down(e, weights_back.data(), W.fp16, weights_back.size() * 2); !c) return c;
    auto changed = [](const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
        uint64_t count = 0;
        for (size_t i = 0; i < a.size(); ++i) count += differs(f16_to_f32(a[i]), f16_to_f32(b[i])) ? 1 : 0;
        return count;
    };
    // Compared as floats through differs, so a NaN element counts as changed even when its bits
    // did not change.
    const uint64_t bad_act = changed(act, act_back), bad_w = changed(weights, weights_back);
    if (bad_act != 0 || bad_w != 0)
        write_stderr_text("   INPUT CORRUPTED: " + std::to_string(bad_act) + " activation and " +
                          std::to_string(bad_w) + " weight elements changed\n");

    // NaN results are left out of both maxima.
    float maxref = 0, maxerr = 0;
    for (uint64_t i = 0; i < m * n; ++i) {
        if (!std::isnan(r1[i])) maxref = std::max(maxref, std::fabs(r1[i]));
        const float d = std::fabs(r1[i] - r2[i]);
        if (!std::isnan(d)) maxerr = std::max(maxerr, d);
    }
    write_stderr_text("gemmcheck N=" + std::to_string(n) + " K=" + std::to_string(k) + " M=" + std::to_string(m) +
                      ": max|ref|=" + cuda_fixed(maxref, 3) + " max err=" + cuda_fixed(maxerr, 5) + "\n");
    // With max err at or below 0.01 the case ends after its one summary line.
    if (!(maxerr > 0.01f)) return {};

    // Samples, only where the result has such a position.
    const uint64_t samples[4][2] = {{10, 7}, {100, 7}, {100, 300}, {m - 1, n - 1}};
    for (const auto& [r, c] : samples) {
        if (r >= m || c >= n) continue;
        // Row c of the weights starts c * k * 2 bytes into the fp16 copy.
        if (auto t = copy_down(e, row.data(), W.fp16 + c * k * 2, k * 2); !t) return t;
        // The reference sum of k products is taken in double.
        double cpu = 0;
        for (uint64_t t = 0; t < k; ++t)
            cpu += static_cast<double>(f16_to_f32(act[r * k + t])) * static_cast<double>(f16_to_f32(row[t]));
        write_stderr_text("   sample r=" + std::to_string(r) + " c=" + std::to_string(c) + ": cpu " + cuda_fixed(cpu, 4) +
                          " mma.sync " + cuda_fixed(r1[r * n + c], 4) + " wgmma " + cuda_fixed(r2[r * n + c], 4) + "\n");
    }
    int lines = 0;
    // Bad elements are counted per 64 x 128 tile, and at most 12 tiles are reported.
    for (uint64_t r0 = 0; r0 < m; r0 += 64) {
        for (uint64_t c0 = 0; c0 < n; c0 += 128) {
            uint64_t bad = 0;
            for (uint64_t r = r0; r < std::min(m, r0 + 64); ++r)
                for (uint64_t c = c0; c < std::min(n, c0 + 128); ++c)
                    bad += std::fabs(r1[r * n + c] - r2[r * n + c]) > 0.01f ? 1 : 0;
            if (bad > 0 && lines < 12) {
                ++lines;
                write_stderr_text("   tile rows " + std::to_string(r0) + ".. cols " + std::to_string(c0) +
                                  "..: " + std::to_string(bad) + " bad of 8192\n");
            }
        }
    }
    return {};
}

}  // namespace

// Runs 12 cases, wq, gate and down of layer 0 each with m = 37, 128, 200 and 256, and stops at the
// first error. Without the wg kernel or the fp16 copies it prints one line and succeeds.
Status cuda_gemmcheck(CudaEngine& e) {
    if (e.k_gemm_wg == nullptr || !e.fp16_weights || e.layers.empty()) {
        write_stderr_text("gemmcheck: needs a Hopper GPU and fp16 weights\n");
        return {};
    }
    const CudaLayer& L0 = e.layers[0];
    const CudaDims d = cuda_dims(e.config);
    CheckBuffers buf;
    // Results of up to 256 rows of the widest of the three matrices.
    const uint64_t bytes = kCudaMaxStepTokens * std::max({d.Qd, d.F, d.E}) * 4;
    auto ref = cuda_alloc(e, bytes);
    if (!ref) return fail(ref.error());
    auto cmp = cuda_alloc(e, bytes);
    if (!cmp) return fail(cmp.error());
    buf.ref = *ref;
    buf.cmp = *cmp;
    for (const CudaMatrix* W : {&L0.wq, &L0.gate, &L0.down})
        for (uint64_t m : {37, 128, 200, 256})
            if (auto s = check_case(e, *W, m, buf); !s) return s;
    return {};
}

// Returns success without output when there are no fp16 copies.
Status cuda_gemmbench(CudaEngine& e) {
    if (!e.fp16_weights || e.layers.empty()) return {};
    const CudaMatrix& W = e.layers[0].gate;
    const double f = static_cast<double>(e.config.n_ff), emb = static_cast<double>(e.config.n_embd);
    const bool saved = cuda_no_wg;
    CudaDriver& d = e.driver;
    Status s;
    for (uint64_t m : {64, 128, 256}) {
        for (bool wg : {true, false}) {
            if (wg && e.k_gemm_wg == nullptr) continue;
            cuda_no_wg = !wg;
            // Three warm-up launches and a wait keep first-launch costs out of the timing.
            for (int i = 0; i < 3 && s; ++i) s = cuda_launch_gemm(e, W, e.x_half, e.ffn_gate_out, e.config.n_ff, m, false);
            if (s) s = sync(e);
            CUevent start = nullptr, stop = nullptr;
            if (s) s = cuda_check(d, d.cuEventCreate(&start, 0), "cuEventCreate");
            if (s) s = cuda_check(d, d.cuEventCreate(&stop, 0), "cuEventCreate");
            if (s) s = cuda_check(d, d.cuEventRecord(start, e.stream), "cuEventRecord");
            // Twenty launches between two events; the elapsed time is then divided by 20.
            for (int i = 0; i < 20 && s; ++i) s = cuda_launch_gemm(e, W, e.x_half, e.ffn_gate_out, e.config.n_ff, m, false);
            if (s) s = cuda_check(d, d.cuEventRecord(stop, e.stream), "cuEventRecord");
            Result<float> ms = 0.0f;
            if (s) {
                ms = cuda_event_elapsed_ms(d, start, stop);
                if (!ms) s = fail(ms.error());
            }
            // Events are destroyed whether or not a step failed.
            if (start != nullptr) (void)d.cuEventDestroy(start);
            if (stop != nullptr) (void)d.cuEventDestroy(stop);
            if (!s) break;
            const double us = static_cast<double>(*ms) * 1000.0 / 20.0;
            // 2*m*F*E flops per launch: m = 256, F = 14336, E = 4096 is about 30.06 GFLOP, so 100
            // us gives about 300.6 TFLOPS.
            const double tflops = 2.0 * static_cast<double>(m) * f * emb / (us * 1e-6) / 1e12;
            write_stderr_text("gemmbench gate M=" + std::to_string(m) + " " + (wg ? "wgmma" : "mma.sync") + ": " +
                              cuda_fixed(us, 1) + " us, " + cuda_fixed(tflops, 0) + " TFLOPS\n");
        }
        if (!s) break;
    }
    // cuda_no_wg is restored even after a failure.
    cuda_no_wg = saved;
    return s;
}

}  // namespace orvo

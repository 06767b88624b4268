// The GPU diagnostics against the fake driver: their lines, their numbers where the fake fixes
// them (every event interval is 1 ms), and the kernels' part played by the test where a line
// depends on results.

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "cuda/diagnostics.h"
#include "cuda/forward.h"
#include "cuda/settings.h"
#include "gpu_model.h"
#include "launch_log.h"

namespace orvo::test {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::vector<std::string> starting_with(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.starts_with(prefix)) out.push_back(l);
    return out;
}

TEST(CudaFixed, PlainDecimalWithTheGivenDigits) {
    EXPECT_EQ(cuda_fixed(3.14159, 4), "3.1416");
    EXPECT_EQ(cuda_fixed(-2.5, 0), "-2");  // the C library rounds half to even
    EXPECT_EQ(cuda_fixed(1e20, 1), "100000000000000000000.0");
    EXPECT_EQ(cuda_fixed(1e-9, 5), "0.00000");
    EXPECT_EQ(cuda_fixed(INFINITY, 4), "inf");
    EXPECT_EQ(cuda_fixed(-INFINITY, 4), "-inf");
}

class Trace : public EngineTest {};

// A 3-token step of a 2-layer model prints "embed" and nine points for each of layers 0 and 1.
TEST_F(Trace, PointsOfAStep) {
    write_model(gpu_model_options());
    ScopedEnv trace("ORVO_CUDA_TRACE", "");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(init());
    (void)::testing::internal::GetCapturedStderr();
    // Play the embedding: values with two non-finite ones.
    float* x = reinterpret_cast<float*>(engine->x);
    fake().on_launch = [&](const fake_cuda::Launch& l) {
        if (l.kernel != "k_embed") return;
        for (int i = 0; i < 768; ++i) x[i] = (i % 4 == 0 ? -1.0f : 0.5f) * static_cast<float>(i % 7);
        x[1] = INFINITY;
        x[2] = NAN;
    };
    ::testing::internal::CaptureStderr();
    const std::vector<uint32_t> ids = {1, 2, 3};
    ASSERT_TRUE(cuda_forward(*engine, ids.data(), 3, 0, 1).has_value());
    const auto lines = lines_of(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 19u);
    // mean|x| = (sum of the finite magnitudes) / all 768 values.
    double sum = 0;
    for (int i = 0; i < 768; ++i)
        if (i != 1 && i != 2) sum += std::fabs((i % 4 == 0 ? -1.0 : 0.5) * (i % 7));
    EXPECT_EQ(lines[0], "trace embed: n=768 nonfinite=2 min=-6.0000 max=3.0000 mean|x|=" + cuda_fixed(sum / 768, 5) +
                            " first=[-0.0000 inf nan 1.5000]");
    const std::vector<std::string> order = {"xn", "q", "k", "v", "q_rot", "att", "x_after_attn", "h1", "x_layer_out"};
    const std::regex format(R"(trace (\w+): n=(\d+) nonfinite=\d+ min=-?\d+\.\d{4} max=-?\d+\.\d{4} mean\|x\|=\d+\.\d{5} first=\[(-?(\d+\.\d{4}|inf|nan) ?){4}\])");
    for (size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, format)) << lines[i];
        EXPECT_EQ(m[1], order[(i - 1) % 9]);
    }
    EXPECT_EQ(lines[3], "trace k: n=384 nonfinite=0 min=0.0000 max=0.0000 mean|x|=0.00000 first=[0.0000 0.0000 0.0000 0.0000]");
    EXPECT_EQ(lines[8], "trace h1: n=1536 nonfinite=0 min=0.0000 max=0.0000 mean|x|=0.00000 first=[0.0000 0.0000 0.0000 0.0000]");
}

// A buffer without a finite value, and a copy that fails: the step goes on either way.
TEST_F(Trace, NonFiniteBuffersAndFailedCopies) {
    TinyModelOptions o = gpu_model_options();
    o.n_layers = 1;
    write_model(o);
    ScopedEnv trace("ORVO_CUDA_TRACE", "");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(init());
    (void)::testing::internal::GetCapturedStderr();
    float* x = reinterpret_cast<float*>(engine->x);
    fake().on_launch = [&](const fake_cuda::Launch& l) {
        if (l.kernel == "k_embed")
            for (int i = 0; i < 256; ++i) x[i] = -INFINITY;
    };
    config().fail_call = "cuMemcpyDtoH";
    config().fail_occurrence = fake().occurrences["cuMemcpyDtoH"] + 2;  // the "xn" point
    ::testing::internal::CaptureStderr();
    const uint32_t id = 1;
    ASSERT_TRUE(cuda_forward(*engine, &id, 1, 0, 1).has_value());
    const auto lines = lines_of(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "trace embed: n=256 nonfinite=256 min=inf max=-inf mean|x|=0.00000 first=[-inf -inf -inf -inf]");
    EXPECT_EQ(lines[1], "error: CUDA cuMemcpyDtoH failed: unknown error (999)");
    EXPECT_TRUE(lines[2].starts_with("trace q: n=256 "));
}

class MatvecBench : public EngineTest {};

// Sixteen lines: eight cases for 1 and 4 tokens; the fake's 1 ms over 1,000 calls is 1 us a call,
// and the bandwidth is the weight bytes of the case's first two matrices per microsecond.
TEST_F(MatvecBench, LinesOfAllCases) {
    write_model(gpu_model_options());
    ScopedFp16Policy off(2);
    ScopedEnv bench("ORVO_CUDA_MVBENCH", "");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(init());
    const auto lines = starting_with(lines_of(::testing::internal::GetCapturedStderr()), "mvbench ");
    std::vector<std::string> expected;
    for (const char* n : {"1", "4"}) {
        for (const auto& [name, gbs, norm] :
             std::initializer_list<std::tuple<const char*, const char*, const char*>>{
                 {"qk  (stacked)", "55", "none"},      // (256 + 128) x 256 Q4_K weights
                 {"qk  (fused norm)", "55", "fused"},
                 {"wv", "18", "none"},
                 {"gateup", "147", "none"},            // 2 x 512 x 256
                 {"gateup (fused norm)", "147", "fused"},
                 {"o-proj add", "37", "none"},
                 {"down add", "74", "none"},
                 {"output", "62", "none"},             // 295 x 256 Q6_K weights
             })
            expected.push_back(std::string("mvbench ") + name + ": 1.00 us/call, " + gbs + " GB/s weights (n_tok=" + n +
                               ", norm=" + norm + ")");
    }
    EXPECT_EQ(lines, expected);
    // Each case: 5 warm-up calls, one capture of 100, one untimed replay and ten timed ones.
    EXPECT_EQ(fake().occurrences["cuGraphLaunch"], 16u * 11);
    EXPECT_EQ(fake().occurrences["cuEventCreate"], 32u);
    EXPECT_EQ(fake().events, 0);       // released after each case
    EXPECT_EQ(fake().graph_execs, 0);
}

class Selftest : public EngineTest {};

TEST_F(Selftest, LinesPerTensorAndToken) {
    write_model(gpu_model_options());
    ScopedFp16Policy off(2);
    ScopedEnv selftest("ORVO_CUDA_SELFTEST", "");
    // The GPU results are whatever the fake's output buffer holds: zeros, and one NaN per call.
    fake().on_launch = [&](const fake_cuda::Launch& l) {
        if (!l.kernel.starts_with("k_mq_")) return;
        const MqArgs a = LaunchNames::get<MqArgs>(l, 0);
        reinterpret_cast<float*>(a.out[0])[0] = NAN;
    };
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(init());
    const auto lines = starting_with(lines_of(::testing::internal::GetCapturedStderr()), "selftest ");
    const std::regex format(
        R"(selftest ([\w.]+) \((\w+)\) n_tok=([14]): max\|ref\|=(\d+\.\d{3}) max err=(\d+\.\d{5}) \(rel (\d+\.\d{5})\) nonfinite=1)");
    const std::vector<std::pair<std::string, std::string>> tensors = {
        {"blk.0.attn_q.weight", "q4_k"}, {"blk.0.attn_v.weight", "q4_k"}, {"blk.0.ffn_gate.weight", "q4_k"},
        {"blk.0.ffn_down.weight", "q4_k"}, {"token_embd.weight", "q4_k"}};
    ASSERT_EQ(lines.size(), 10u);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, format)) << lines[i];
        EXPECT_EQ(m[1], tensors[i / 2].first);
        EXPECT_EQ(m[2], tensors[i / 2].second);
        EXPECT_EQ(m[3], i % 2 == 0 ? "1" : "4");
        EXPECT_GT(std::stod(m[4]), 0.0);
        // Zeros against the reference: the error is the largest reference value seen.
        EXPECT_LE(std::stod(m[5]), std::stod(m[4]) + 0.001);
    }
    EXPECT_EQ(fake().bad_copies, 0);
}

// A vocabulary far smaller than the tested matrices: four rows of a 512-row matrix do not fit
// the 8 logits rows, so the test must not use that buffer.
TEST_F(Selftest, SmallVocabularyStaysInsideItsBuffers) {
    TinyModelOptions o = gpu_model_options();
    o.vocab = TinyVocab::None;
    o.vocab_size = 32;
    write_model(o);
    ScopedFp16Policy off(2);
    ScopedEnv selftest("ORVO_CUDA_SELFTEST", "");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(init()) << error_name(error);
    EXPECT_EQ(starting_with(lines_of(::testing::internal::GetCapturedStderr()), "selftest ").size(), 10u);
    EXPECT_EQ(fake().bad_copies, 0);
    // A tensor the file does not have is skipped without a line.
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(cuda_selftest_tensor(*engine, file, "blk.7.attn_q.weight", engine->layers[0].wq).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

class GemmCheck : public EngineTest {
protected:
    // Plays both GEMM kernels: results from `value(kernel, run, row, column)`.
    void play(std::function<float(const std::string&, int, int32_t, int32_t)> value) {
        fake().on_launch = [this, value](const fake_cuda::Launch& l) {
            if (l.kernel != "k_gemm" && l.kernel != "k_gemm_wg") return;
            const GemmArgs a = LaunchNames::get<GemmArgs>(l, 0);
            const int run = runs_[l.kernel]++;
            auto* c = reinterpret_cast<float*>(a.c);
            for (int32_t i = 0; i < a.m; ++i)
                for (int32_t j = 0; j < a.n; ++j) c[static_cast<int64_t>(i) * a.ldc + j] = value(l.kernel, run, i, j);
        };
    }
    std::vector<std::string> run_check() {
        ScopedFp16Policy on(1);
        ScopedEnv gemmtest("ORVO_CUDA_GEMMTEST", "");
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(init()) << error_name(error);
        return lines_of(::testing::internal::GetCapturedStderr());
    }
    std::map<std::string, int> runs_;
};

TEST_F(GemmCheck, DifferencesGiveSamplesAndTiles) {
    write_model(gpu_model_options());
    // wgmma differs by 0.5 in rows below 40 and columns below 200.
    play([](const std::string& kernel, int, int32_t i, int32_t j) {
        return kernel == "k_gemm_wg" && i < 40 && j < 200 ? 0.5f : 0.0f;
    });
    const auto lines = run_check();
    const auto summaries = starting_with(lines, "gemmcheck N=");
    ASSERT_EQ(summaries.size(), 12u);
    EXPECT_EQ(summaries[0], "gemmcheck N=256 K=256 M=37: max|ref|=0.000 max err=0.50000");
    EXPECT_EQ(summaries[4], "gemmcheck N=512 K=256 M=37: max|ref|=0.000 max err=0.50000");
    EXPECT_EQ(summaries[11], "gemmcheck N=256 K=512 M=256: max|ref|=0.000 max err=0.50000");
    // The first case (wq, m = 37): samples inside the 37 x 256 result only, then the bad tiles.
    auto first = std::find(lines.begin(), lines.end(), summaries[0]);
    const std::vector<std::string> detail(first + 1, first + 5);
    EXPECT_EQ(detail, (std::vector<std::string>{
                          "   sample r=10 c=7: cpu 0.0000 mma.sync 0.0000 wgmma 0.5000",
                          "   sample r=36 c=255: cpu 0.0000 mma.sync 0.0000 wgmma 0.0000",
                          "   tile rows 0.. cols 0..: 4736 bad of 8192",
                          "   tile rows 0.. cols 128..: 2664 bad of 8192",
                      }));
    // m = 200: rows 100 exist, column 300 does not (n = 256).
    auto third = std::find(lines.begin(), lines.end(), summaries[2]);
    EXPECT_EQ(*(third + 1), "   sample r=10 c=7: cpu 0.0000 mma.sync 0.0000 wgmma 0.5000");
    EXPECT_EQ(*(third + 2), "   sample r=100 c=7: cpu 0.0000 mma.sync 0.0000 wgmma 0.0000");
    EXPECT_EQ(*(third + 3), "   sample r=199 c=255: cpu 0.0000 mma.sync 0.0000 wgmma 0.0000");
    EXPECT_FALSE(cuda_no_wg);
    EXPECT_EQ(fake().bad_copies, 0);
}

TEST_F(GemmCheck, NondeterminismAndCorruptedInputs) {
    write_model(gpu_model_options());
    // The second mma.sync run of each case differs in row 33; wgmma writes into its weights.
    play([](const std::string& kernel, int run, int32_t i, int32_t) {
        return kernel == "k_gemm" && run % 2 == 1 && i == 33 ? 1.0f : 0.0f;
    });
    auto gemms = fake().on_launch;
    fake().on_launch = [gemms](const fake_cuda::Launch& l) {
        gemms(l);
        if (l.kernel == "k_gemm_wg") reinterpret_cast<uint16_t*>(LaunchNames::get<GemmArgs>(l, 0).w)[3] = 0x3C00;
    };
    const auto lines = run_check();
    const auto first = std::find(lines.begin(), lines.end(), "gemmcheck N=256 K=256 M=37: max|ref|=0.000 max err=0.00000");
    ASSERT_NE(first, lines.end());
    EXPECT_EQ(*(first - 3), "   mma.sync is NONDETERMINISTIC: 256 of 9472 elements differ between two runs");
    EXPECT_EQ(*(first - 2), "   differing elements per 32-row band: { 0, 256, 0, 0, 0, 0, 0, 0 }");
    EXPECT_EQ(*(first - 1), "   INPUT CORRUPTED: 0 activation and 1 weight elements changed");
}

TEST_F(GemmCheck, NeedsTheHopperKernelForTheCheck) {
    config().cc_major = 8;
    config().cc_minor = 6;
    write_model(gpu_model_options());
    ScopedEnv no_wg("ORVO_CUDA_NO_WG", "");
    const auto lines = run_check();
    EXPECT_EQ(starting_with(lines, "gemm"), (std::vector<std::string>{
                                                 "gemmcheck: needs a Hopper GPU and fp16 weights",
                                                 "gemmbench gate M=64 mma.sync: 50.0 us, 0 TFLOPS",
                                                 "gemmbench gate M=128 mma.sync: 50.0 us, 1 TFLOPS",
                                                 "gemmbench gate M=256 mma.sync: 50.0 us, 1 TFLOPS",
                                             }));
    EXPECT_TRUE(cuda_no_wg);  // as the environment set it
}

TEST_F(GemmCheck, BenchTimesBothKernelsAndRestoresTheSwitch) {
    write_model(gpu_model_options());
    ScopedEnv no_wg("ORVO_CUDA_NO_WG", "");
    const auto lines = run_check();
    // 20 launches in 1 ms; 2 * m * 512 * 256 operations each.
    EXPECT_EQ(starting_with(lines, "gemmbench"), (std::vector<std::string>{
                                                      "gemmbench gate M=64 wgmma: 50.0 us, 0 TFLOPS",
                                                      "gemmbench gate M=64 mma.sync: 50.0 us, 0 TFLOPS",
                                                      "gemmbench gate M=128 wgmma: 50.0 us, 1 TFLOPS",
                                                      "gemmbench gate M=128 mma.sync: 50.0 us, 1 TFLOPS",
                                                      "gemmbench gate M=256 wgmma: 50.0 us, 1 TFLOPS",
                                                      "gemmbench gate M=256 mma.sync: 50.0 us, 1 TFLOPS",
                                                  }));
    EXPECT_TRUE(cuda_no_wg);
    // The comparison runs of the check still used the wgmma kernel despite the switch.
    size_t wg = 0;
    for (const auto& l : fake().launches) wg += l.kernel == "k_gemm_wg";
    EXPECT_EQ(wg, 12u + 3 * 23);  // one per check case; 3 + 20 per bench size
}

}  // namespace
}  // namespace orvo::test

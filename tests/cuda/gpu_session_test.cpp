// The engine program on the fake GPU: the banner, the fp16 switch, a weight the GPU cannot take
// (the CPU runs instead), speculative decoding with batched verification and near-tie rechecks,
// the benchmark's GPU line, and the app serving a model loaded on the GPU.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app_process.h"
#include "fake_driver_env.h"
#include "gpu_model.h"

namespace orvo::test {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

class GpuSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        write_tiny_model(gpu_model_options(), dir->file("m.gguf"));
    }
    static void TearDownTestSuite() { delete dir; }
    void SetUp() override {
        if (!gpu_kernels_built()) GTEST_SKIP() << "built without GPU kernels: sessions run on the CPU";
    }
    static std::string model() { return dir->file("m.gguf"); }
    static ProcessOutcome run(std::vector<std::string> args, std::vector<std::string> env = {}) {
        return run_orvo_with_driver(args, fake_driver_dir("full"), std::move(env));
    }
    static TempDir* dir;
};
TempDir* GpuSession::dir = nullptr;

TEST_F(GpuSession, BannerAndTheFp16Switch) {
    const std::string banner = "info: CUDA engine on Fake GPU (4 SMs): 2 layers, ctx 256, fp16 prefill weights ";
    auto on = run({"run", model(), "--gpu", "-p", "hi", "-n", "4", "--temp", "0", "-q"});
    EXPECT_EQ(on.status, 0);
    EXPECT_EQ(on.err, banner + "on\n");
    auto off = run({"run", model(), "--gpu", "--gpu-fp16", "off", "-p", "hi", "-n", "4", "--temp", "0", "-q"});
    EXPECT_EQ(off.err, banner + "off\n");
    auto named = run({"run", model(), "--gpu", "-c", "128", "-p", "hi", "-n", "1", "-q"}, {"FAKE_CUDA_NAME=Lab Card"});
    EXPECT_EQ(named.err, "info: CUDA engine on Lab Card (4 SMs): 2 layers, ctx 128, fp16 prefill weights on\n");
}

TEST_F(GpuSession, AWeightWithoutGpuLayoutRunsOnTheCpu) {
    TempDir d;
    TinyModelOptions o = gpu_model_options();
    o.tensor_types["output.weight"] = GgufTensorType::F16;
    write_tiny_model(o, d.file("m.gguf"));
    const std::vector<std::string> args = {"run", d.file("m.gguf"), "-p", "hi", "-n", "4", "--temp", "0", "-q", "-t", "1"};
    auto cpu = run_orvo_with_driver([&] { auto a = args; a.push_back("--cpu"); return a; }(), "");
    auto gpu = run([&] { auto a = args; a.push_back("--gpu"); return a; }());
    EXPECT_EQ(gpu.err,
              "error: tensor output.weight: type F16 is not supported on the CUDA engine\n"
              "warning: GPU engine unavailable (UnsupportedQuantType); using the CPU engine\n");
    EXPECT_EQ(gpu.out, cpu.out);
    EXPECT_EQ(gpu.status, 0);
}

// A driver without cuFuncGetAttribute still loads (the entry point is optional), but cannot say
// which code of the kernel image it built: k_gemm_wg is not trusted and prefill uses k_gemm.
TEST_F(GpuSession, DriverThatCannotTellTheGemmEntrysOriginPrefillsWithKGemm) {
    const std::string log = dir->file("origin.log");
    auto r = run_orvo_with_driver({"run", model(), "--gpu", "-p", "one two three four five six seven eight nine ten",
                                   "-n", "1", "--temp", "0", "-q"},
                                  fake_driver_dir("without_func_attribute"), {"FAKE_CUDA_LOG=" + log});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "info: k_gemm_wg not used: the driver cannot tell which code of the kernel image it loaded; prefill GEMMs "
              "use k_gemm\n"
              "info: CUDA engine on Fake GPU (4 SMs): 2 layers, ctx 256, fp16 prefill weights on\n");
    const std::string calls = read_text(log);
    EXPECT_NE(calls.find("launch k_gemm "), std::string::npos) << calls.substr(0, 2000);
    EXPECT_EQ(calls.find("launch k_gemm_wg"), std::string::npos);
    std::remove(log.c_str());
}

// The fake's logits are all zero: every greedy choice is a near tie, so every verified row is
// decided again by a one-token step; drafts from the repeated context are verified in batches.
TEST_F(GpuSession, SpeculativeDecodingVerifiesOnTheGpu) {
    const std::string log = dir->file("spec.log");
    auto r = run({"run", model(), "--gpu", "-p", "one two one two one two", "-n", "12", "--temp", "0"},
                 {"FAKE_CUDA_LOG=" + log});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::regex spec(R"(\[spec: ([1-9]\d*) verify steps, \d+ tokens drafted, \d+ accepted, .*, ([1-9]\d*) near-tie rechecks\])");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.err, m, spec)) << r.err;
    // Verify batches ran as multi-token steps with logits of every row.
    const std::string calls = read_text(log);
    EXPECT_NE(calls.find("launch k_embed grid=1,2,1"), std::string::npos);
    std::remove(log.c_str());
}

TEST_F(GpuSession, BenchReportsStepsFromTheCounter) {
    auto r = run({"bench", model(), "--gpu", "--n-prompt", "20", "-n", "4", "--reps", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Prefill warm-up and run: one 20-id step each (fp16 copies); decode warm-up and run: the
    // one-id prompt and three more steps each (the last token is not forwarded).
    const std::regex line(
        R"(gpu: per forward total\(incl\. setup/pop\) \d+ us, wall \d+ us, encode \d+ us, gpu-only \d+ us \(10 calls\)\n)");
    EXPECT_TRUE(std::regex_search(r.out, line)) << r.out;
    auto cpu = run({"bench", model(), "--cpu", "--n-prompt", "20", "-n", "4", "--reps", "1", "-t", "1"});
    EXPECT_EQ(cpu.out.find("gpu:"), std::string::npos);
}

// The app loads a model on the GPU and answers chat requests from its connection threads.
TEST_F(GpuSession, AppServesAModelOnTheGpu) {
    AppProcess app;
    TempDir models;
    write_tiny_model(gpu_model_options(), models.file("g.gguf"));
    app.start(fake_driver_dir("full"), {}, models.path());
    ASSERT_EQ(app.post("/api/load", R"({"name":"g.gguf","gpu":true})").body, R"({"ok":true})");
    auto s = app.state();
    EXPECT_EQ(s["backend"], "cuda");
    EXPECT_EQ(s["ctx"], 256);
    for (int i = 0; i < 2; ++i) {
        Answer a = app.post("/v1/chat/completions",
                            R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":3,"temperature":0})");
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_NE(a.body.find("\"completion_tokens\":3"), std::string::npos) << a.body;
    }
    app.stop();
    EXPECT_EQ(read_text(app.home.file("stderr")).find("error"), std::string::npos) << read_text(app.home.file("stderr"));
}

}  // namespace
}  // namespace orvo::test

// GPU numerics on a real device: the GPU engine against the CPU engine on tiny models of every
// architecture it serves, the prefill GEMM path against the mat-vec steps, graph replays
// against direct runs, and the self-test's errors. Every test skips where the system's CUDA
// driver cannot be initialised (no GPU here, nor on CI).

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <vector>

#include "cuda/engine.h"
#include "cuda/forward.h"
#include "cuda/probe.h"
#include "cuda/session_engine.h"
#include "generate/forward.h"
#include "model/session.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"

namespace orvo::test {
namespace {

TinyModelOptions real_model(const std::string& arch) {
    TinyModelOptions o;
    o.arch = arch;
    o.n_embd = 256;
    o.n_head = 4;
    o.n_head_kv = 2;
    o.head_dim = 64;
    o.n_ff = 512;
    o.n_layers = 2;
    o.context_length = 512;
    o.weight_type = GgufTensorType::Q4_K;
    o.tensor_types["output.weight"] = GgufTensorType::Q8_0;
    o.tensor_types["ffn_down.weight"] = GgufTensorType::Q6_K;
    o.sliding_window = 8;
    return o;
}

float max_abs(std::span<const float> v) {
    float m = 0;
    for (float x : v) m = std::max(m, std::fabs(x));
    return m;
}

class RealGpu : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cuda_probe_gpu()) GTEST_SKIP() << "no usable CUDA device";
    }
    std::unique_ptr<ModelSession> load(const std::string& path, bool gpu, uint8_t fp16 = 0) {
        SessionOptions so;
        so.model_path = path;
        so.gpu = gpu;
        so.gpu_fp16 = fp16;
        so.threads = 2;
        so.plugins.gpu_engine_init = cuda_session_engine_init;
        auto s = load_session(io, so);
        EXPECT_TRUE(s.has_value());
        if (!s) return nullptr;
        EXPECT_EQ((*s)->engine_kind, gpu ? EngineKind::gpu : EngineKind::cpu);
        return std::move(*s);
    }
    IoContext io;
    TempDir dir;
};

// The last row's logits of a 20-id prompt, then of one more id, on both engines.
TEST_F(RealGpu, LogitsFollowTheCpu) {
    for (const char* arch : {"llama", "qwen2", "qwen3", "gemma3"}) {
        SCOPED_TRACE(arch);
        write_tiny_model(real_model(arch), dir.file(std::string(arch) + ".gguf"));
        auto cpu = load(dir.file(std::string(arch) + ".gguf"), false);
        auto gpu = load(dir.file(std::string(arch) + ".gguf"), true);
        ASSERT_TRUE(cpu && gpu);
        std::vector<uint32_t> ids;
        for (uint32_t i = 0; i < 21; ++i) ids.push_back(5 + (i * 37) % 200);
        for (auto [n, position] : {std::pair<uint64_t, uint64_t>{20, 0}, {1, 20}}) {
            ASSERT_TRUE(forward_batch(*cpu, ids.data() + position, n, position, true).has_value());
            ASSERT_TRUE(forward_batch(*gpu, ids.data() + position, n, position, true).has_value());
            const auto a = engine_logits(*cpu), b = engine_logits(*gpu);
            ASSERT_EQ(a.size(), b.size());
            float diff = 0;
            for (size_t i = 0; i < a.size(); ++i) diff = std::max(diff, std::fabs(a[i] - b[i]));
            EXPECT_LT(diff, 0.05f * max_abs(a) + 1e-3f) << n << " ids at " << position;
        }
    }
}

// The same prompt through the GEMMs (fp16 copies) and through steps of 8 mat-vec ids.
TEST_F(RealGpu, PrefillPathsAgree) {
    write_tiny_model(real_model("llama"), dir.file("m.gguf"));
    auto gemm = load(dir.file("m.gguf"), true, 1);
    auto matvec = load(dir.file("m.gguf"), true, 2);
    ASSERT_TRUE(gemm && matvec);
    std::vector<uint32_t> ids(100);
    for (uint32_t i = 0; i < 100; ++i) ids[i] = 3 + (i * 53) % 250;
    ASSERT_TRUE(forward_batch(*gemm, ids.data(), ids.size(), 0, true).has_value());
    ASSERT_TRUE(forward_batch(*matvec, ids.data(), ids.size(), 0, true).has_value());
    const auto a = engine_logits(*matvec), b = engine_logits(*gemm);
    float diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff = std::max(diff, std::fabs(a[i] - b[i]));
    EXPECT_LT(diff, 0.05f * max_abs(a) + 1e-3f);
}

// A replayed graph computes what the direct run computed.
TEST_F(RealGpu, GraphReplayEqualsTheDirectRun) {
    write_tiny_model(real_model("qwen3"), dir.file("m.gguf"));
    auto file = open_gguf(io, dir.file("m.gguf"));
    ASSERT_TRUE(file.has_value());
    auto e = cuda_engine_init(io, *file, 0);
    ASSERT_TRUE(e.has_value());
    const uint32_t prompt[3] = {7, 8, 9};
    ASSERT_TRUE(cuda_forward(*e, prompt, 3, 0, 0).has_value());
    const uint32_t id = 11;
    ASSERT_TRUE(cuda_forward(*e, &id, 1, 3, 1).has_value());  // direct run, then capture
    const std::vector<float> direct(e->logits_row.begin(), e->logits_row.end());
    ASSERT_TRUE(cuda_forward(*e, &id, 1, 3, 1).has_value());  // replay at the same position
    EXPECT_EQ(std::vector<float>(e->logits_row.begin(), e->logits_row.end()), direct);
    cuda_engine_deinit(*e);
}

TEST_F(RealGpu, SelftestErrorsAreSmall) {
    write_tiny_model(real_model("llama"), dir.file("m.gguf"));
    RunSpec spec;
    spec.argv = {ORVO_BINARY, "logits", dir.file("m.gguf"), "--gpu", "-p", "hi"};
    spec.env_set = {"ORVO_CUDA_SELFTEST=1"};
    auto r = run_process(spec);
    EXPECT_EQ(r.status, 0);
    const std::regex line(R"(selftest \S+ \(\w+\) n_tok=\d: max\|ref\|=\S+ max err=\S+ \(rel (\S+)\) nonfinite=(\d+))");
    int lines = 0;
    for (std::sregex_iterator it(r.err.begin(), r.err.end(), line), end; it != end; ++it, ++lines) {
        EXPECT_LT(std::stod((*it)[1]), 0.02) << it->str();
        EXPECT_EQ((*it)[2], "0") << it->str();
    }
    EXPECT_EQ(lines, 10) << r.err;
}

}  // namespace
}  // namespace orvo::test

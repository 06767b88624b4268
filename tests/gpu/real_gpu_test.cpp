// GPU numerics on a real device: the GPU engine against the CPU engine on tiny models of every
// architecture it serves and of every weight type family, with the forced two-row mat-vec shape
// and with a context long enough for the raised attention shared-memory limit; the prefill
// GEMM path against the mat-vec steps, graph replays against direct runs, the self-test's
// errors and the GEMM check on a device with the wgmma kernel. Every test skips where the
// system's CUDA driver cannot be initialised (no GPU here, nor on CI).

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <regex>
#include <vector>

#include "cpu/tensor_type.h"
#include "cuda/engine.h"
#include "cuda/forward.h"
#include "cuda/probe.h"
#include "cuda/session_engine.h"
#include "cuda/settings.h"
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

// Feeds ids[from, to) in batches of at most 32 (the CPU engine's batch), logits for the last.
Status feed(ModelSession& s, const std::vector<uint32_t>& ids, uint64_t from, uint64_t to) {
    for (uint64_t pos = from; pos < to;) {
        const uint64_t n = std::min<uint64_t>(32, to - pos);
        if (auto st = forward_batch(s, ids.data() + pos, n, pos, pos + n == to); !st) return st;
        pos += n;
    }
    return {};
}

// The largest difference of the two sessions' last logits, against the CPU's largest logit.
void expect_same_logits(ModelSession& cpu, ModelSession& gpu, const std::string& where) {
    const auto a = engine_logits(cpu), b = engine_logits(gpu);
    ASSERT_EQ(a.size(), b.size());
    float diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff = std::max(diff, std::fabs(a[i] - b[i]));
    EXPECT_LT(diff, 0.05f * max_abs(a) + 1e-3f) << where;
}

// Sets an environment variable for the scope of a test; the mat-vec shape switch that the
// engine set-up reads from ORVO_CUDA_R goes back to automatic afterwards.
class ScopedCudaEnv {
public:
    ScopedCudaEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedCudaEnv() {
        ::unsetenv(name_);
        cuda_matvec_r = 0;
    }

private:
    const char* name_;
};

class RealGpu : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cuda_probe_gpu()) GTEST_SKIP() << "no usable CUDA device";
    }
    std::unique_ptr<ModelSession> load(const std::string& path, bool gpu, uint8_t fp16 = 0, uint64_t ctx = 0,
                                       uint64_t threads = 2) {
        SessionOptions so;
        so.model_path = path;
        so.gpu = gpu;
        so.gpu_fp16 = fp16;
        so.ctx = ctx;
        so.threads = threads;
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

// Beside the K-quant models above: models whose matrices are Q4_0, Q5_K or Q8_0, through the
// GEMMs (their fp16 copies come from k_dequant_f16) and through one-id mat-vec steps.
TEST_F(RealGpu, EachWeightTypeFollowsTheCpu) {
    for (GgufTensorType type : {GgufTensorType::Q4_0, GgufTensorType::Q5_K, GgufTensorType::Q8_0}) {
        const std::string name(tensor_type_name(static_cast<uint32_t>(type)));
        SCOPED_TRACE(name);
        TinyModelOptions o = real_model("llama");
        o.weight_type = type;
        o.tensor_types = {{"output.weight", type}};
        write_tiny_model(o, dir.file(name + ".gguf"));
        auto cpu = load(dir.file(name + ".gguf"), false);
        auto gpu = load(dir.file(name + ".gguf"), true, 1);
        ASSERT_TRUE(cpu && gpu);
        std::vector<uint32_t> ids;
        for (uint32_t i = 0; i < 23; ++i) ids.push_back(5 + (i * 37) % 200);
        ASSERT_TRUE(feed(*cpu, ids, 0, 20).has_value());
        ASSERT_TRUE(feed(*gpu, ids, 0, 20).has_value());
        expect_same_logits(*cpu, *gpu, "prefill");
        for (uint64_t p = 20; p < ids.size(); ++p) {
            ASSERT_TRUE(feed(*cpu, ids, p, p + 1).has_value());
            ASSERT_TRUE(feed(*gpu, ids, p, p + 1).has_value());
            expect_same_logits(*cpu, *gpu, "decode at " + std::to_string(p));
        }
    }
}

// ORVO_CUDA_R=2 forces the two-rows-per-warp shape on one-id steps, which the automatic choice
// takes only for matrices of many rows (never on these tiny models); 1 forces one row.
TEST_F(RealGpu, ForcedMatvecShapesFollowTheCpu) {
    write_tiny_model(real_model("qwen2"), dir.file("m.gguf"));
    auto cpu = load(dir.file("m.gguf"), false);
    ASSERT_TRUE(cpu);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 24; ++i) ids.push_back(5 + (i * 41) % 200);
    ASSERT_TRUE(feed(*cpu, ids, 0, 20).has_value());
    std::vector<std::vector<float>> reference;
    for (uint64_t p = 20; p < ids.size(); ++p) {
        ASSERT_TRUE(feed(*cpu, ids, p, p + 1).has_value());
        const auto l = engine_logits(*cpu);
        reference.emplace_back(l.begin(), l.end());
    }
    for (const char* r : {"1", "2"}) {
        SCOPED_TRACE(std::string("ORVO_CUDA_R=") + r);
        ScopedCudaEnv env("ORVO_CUDA_R", r);
        auto gpu = load(dir.file("m.gguf"), true, 2);  // no fp16 copies: the prompt goes in mat-vec steps too
        ASSERT_TRUE(gpu);
        EXPECT_EQ(cuda_matvec_r, std::stoull(r));
        ASSERT_TRUE(feed(*gpu, ids, 0, 20).has_value());
        for (uint64_t p = 20; p < ids.size(); ++p) {
            ASSERT_TRUE(feed(*gpu, ids, p, p + 1).has_value());  // direct, captured, then replayed steps
            const auto b = engine_logits(*gpu);
            const auto& a = reference[p - 20];
            ASSERT_EQ(a.size(), b.size());
            float diff = 0;
            for (size_t i = 0; i < a.size(); ++i) diff = std::max(diff, std::fabs(a[i] - b[i]));
            EXPECT_LT(diff, 0.05f * max_abs(a) + 1e-3f) << "decode at " << p;
        }
    }
}

// A context whose attention scores no longer fit the default 48 KiB of shared memory (context
// plus head size above 10,176 floats beside k_attn's static arrays): the set-up raises k_attn's
// limit, and a step at a position beyond that bound still matches the CPU.
TEST_F(RealGpu, LongContextAttentionFollowsTheCpu) {
    TinyModelOptions o = real_model("llama");
    o.context_length = 16384;
    write_tiny_model(o, dir.file("long.gguf"));
    constexpr uint64_t kCtx = 10496, kPrompt = 10400;
    auto cpu = load(dir.file("long.gguf"), false, 0, kCtx, 0);
    auto gpu = load(dir.file("long.gguf"), true, 0, kCtx);
    ASSERT_TRUE(cpu && gpu);
    EXPECT_EQ(engine_context(*gpu), kCtx);
    std::vector<uint32_t> ids;
    for (uint64_t i = 0; i < kPrompt + 2; ++i) ids.push_back(static_cast<uint32_t>(3 + (i * 53) % 250));
    ASSERT_TRUE(feed(*cpu, ids, 0, kPrompt).has_value());
    ASSERT_TRUE(feed(*gpu, ids, 0, kPrompt).has_value());
    expect_same_logits(*cpu, *gpu, "prefill");
    for (uint64_t p = kPrompt; p < ids.size(); ++p) {
        ASSERT_TRUE(feed(*cpu, ids, p, p + 1).has_value());
        ASSERT_TRUE(feed(*gpu, ids, p, p + 1).has_value());
        expect_same_logits(*cpu, *gpu, "decode at " + std::to_string(p));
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

// The GEMM check on a device with the wgmma kernel: both GEMM kernels agree with each other,
// mma.sync is deterministic and neither writes into its inputs. Devices without k_gemm_wg (any
// but compute capability 9.0, or a driver that loaded the image's PTX) say so and are skipped.
TEST_F(RealGpu, GemmCheckWhereTheDeviceHasTheWgmmaKernel) {
    write_tiny_model(real_model("llama"), dir.file("m.gguf"));
    RunSpec spec;
    spec.argv = {ORVO_BINARY, "logits", dir.file("m.gguf"), "--gpu", "-p", "hi"};
    spec.env_set = {"ORVO_CUDA_GEMMTEST=1"};
    auto r = run_process(spec);
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.err.find("gemmcheck: needs a Hopper GPU and fp16 weights") != std::string::npos)
        GTEST_SKIP() << "the device has no k_gemm_wg:\n" << r.err;
    const std::regex line(R"(gemmcheck N=\d+ K=\d+ M=\d+: max\|ref\|=(\S+) max err=(\S+)\n)");
    int lines = 0;
    for (std::sregex_iterator it(r.err.begin(), r.err.end(), line), end; it != end; ++it, ++lines) {
        EXPECT_GT(std::stod((*it)[1]), 0.0) << it->str();
        EXPECT_LE(std::stod((*it)[2]), 0.01) << it->str();
    }
    EXPECT_EQ(lines, 12) << r.err;
    for (const char* bad : {"NONDETERMINISTIC", "INPUT CORRUPTED", "   sample ", "   tile rows "})
        EXPECT_EQ(r.err.find(bad), std::string::npos) << bad << "\n" << r.err;
    const std::regex bench(R"(gemmbench gate M=(64|128|256) (wgmma|mma\.sync): \S+ us, \d+ TFLOPS\n)");
    EXPECT_EQ(std::distance(std::sregex_iterator(r.err.begin(), r.err.end(), bench), std::sregex_iterator()), 6) << r.err;
}

}  // namespace
}  // namespace orvo::test

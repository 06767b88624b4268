// The first steps of the GPU engine set-up: which models it takes, its context length, and
// binding device 0 (every failure gives NoCudaDevice and leaves nothing behind).

#include <gtest/gtest.h>

#include <cmath>

#include "cuda/engine.h"
#include "fake_driver_env.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"

namespace orvo::test {
namespace {

// Builds a configuration with only the architecture and head shape set; every other field keeps
// its default.
ModelConfig config_of(Architecture arch, uint64_t heads, uint64_t kv_heads, uint64_t head_dim) {
    ModelConfig c;
    c.architecture = arch;
    c.n_head = heads;
    c.n_head_kv = kv_heads;
    c.head_dim = head_dim;
    return c;
}

TEST(CudaAcceptance, ArchitecturesAndShapes) {
    struct Case {
        const char* what;
        ModelConfig config;
        bool accepted;
    };
    // Gemma3 with a final logit soft-cap is refused, and a NaN cap is refused too.
    ModelConfig softcap = config_of(Architecture::Gemma3, 8, 4, 256);
    softcap.final_logit_softcap = 30.0f;
    ModelConfig nan_softcap = softcap;
    nan_softcap.final_logit_softcap = std::nanf("");
    // Gemma3 with per-layer inputs is refused.
    ModelConfig per_layer = config_of(Architecture::Gemma3, 8, 4, 256);
    per_layer.per_layer_input_width = 256;
    // Three layers with KV heads 8, 4, 8 are refused; same_kv gives all three 8 and is accepted.
    ModelConfig per_layer_kv = config_of(Architecture::Llama, 32, 8, 128);
    per_layer_kv.block_count = 3;
    per_layer_kv.layer_kv_heads[0] = per_layer_kv.layer_kv_heads[2] = 8;
    per_layer_kv.layer_kv_heads[1] = 4;
    ModelConfig same_kv = per_layer_kv;
    same_kv.layer_kv_heads[1] = 8;
    ModelConfig llama_softcap = config_of(Architecture::Llama, 32, 8, 128);
    llama_softcap.final_logit_softcap = 30.0f;  // only examined for gemma3
    llama_softcap.per_layer_input_width = 8;
    // Head sizes 32 and 256 are accepted, 80 and 288 refused. Qwen35, Gemma4 and Aria are refused.
    // 32 heads over 6 KV heads (32 = 5 × 6 + 2) and 0 KV heads are refused.
    const Case cases[] = {
        {"llama", config_of(Architecture::Llama, 32, 8, 128), true},
        {"qwen2", config_of(Architecture::Qwen2, 14, 2, 64), true},
        {"qwen3", config_of(Architecture::Qwen3, 16, 8, 128), true},
        {"gemma3", config_of(Architecture::Gemma3, 8, 4, 256), true},
        {"qwen35", config_of(Architecture::Qwen35, 16, 2, 256), false},
        {"gemma4", config_of(Architecture::Gemma4, 8, 1, 256), false},
        {"aria", config_of(Architecture::Aria, 32, 8, 128), false},
        {"gemma3 soft-capping", softcap, false},
        {"gemma3 NaN soft-capping", nan_softcap, false},
        {"gemma3 per-layer inputs", per_layer, false},
        {"llama with gemma options", llama_softcap, true},
        {"head size 256", config_of(Architecture::Llama, 8, 8, 256), true},
        {"head size 288", config_of(Architecture::Llama, 8, 8, 288), false},
        {"head size 80", config_of(Architecture::Llama, 8, 8, 80), false},
        {"head size 32", config_of(Architecture::Llama, 8, 8, 32), true},
        {"32 heads over 6 KV heads", config_of(Architecture::Llama, 32, 6, 128), false},
        {"0 KV heads", config_of(Architecture::Llama, 32, 0, 128), false},
        {"KV heads per layer", per_layer_kv, false},
        {"the same KV heads given per layer", same_kv, true},
    };
    // The case's name is streamed so a failing expectation names it.
    for (const Case& c : cases) EXPECT_EQ(cuda_accepts_config(c.config), c.accepted) << c.what;
}

TEST(CudaAcceptance, ContextLength) {
    struct Case {
        uint64_t requested, trained, expected;
    };
    // Request 0 takes the trained length capped at 4096, e.g. 131072 gives 4096 and 2048 stays
    // 2048; a nonzero request is capped by the trained length, so 8192 over 131072 gives 8192.
    const Case cases[] = {
        {0, 131072, 4096},    // default: trained length capped at 4096
        {0, 2048, 2048},
        {8192, 131072, 8192},
        {200000, 32768, 32768},  // never beyond the trained length
    };
    for (const Case& c : cases) EXPECT_EQ(cuda_context_length(c.requested, c.trained), c.expected);
}

// Fixture writing a tiny model (128-wide embedding, 4 heads over 2 KV heads) to a temporary file
// and opening it once per test.
class EngineBind : public FakeDriverTest {
protected:
    void SetUp() override {
        FakeDriverTest::SetUp();
        TinyModelOptions o;
        o.n_embd = 128;
        o.n_head = 4;
        o.n_head_kv = 2;
        write_tiny_model(o, dir.file("m.gguf"));
        auto f = open_gguf(io, dir.file("m.gguf"));
        ASSERT_TRUE(f.has_value());
        file = std::move(*f);
    }
    IoContext io;
    TempDir dir;
    GgufFile file;
};

// A soft-capped gemma3 model fails the acceptance check, so init returns UnsupportedOnGpu before
// any load: the load count is unchanged, the fake records no call and nothing is printed.
TEST_F(EngineBind, RefusedArchitectureNeverLoadsTheDriver) {
    TinyModelOptions o;
    o.arch = "gemma3";
    o.n_embd = 128;
    o.head_dim = 64;
    o.final_logit_softcap = 30.0f;
    write_tiny_model(o, dir.file("g.gguf"));
    auto g = open_gguf(io, dir.file("g.gguf"));
    ASSERT_TRUE(g.has_value());
    const int loads = fake().loads;
    ::testing::internal::CaptureStderr();
    auto e = cuda_engine_init(io, *g, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(e.error(), EngineError::UnsupportedOnGpu);
    EXPECT_EQ(fake().loads, loads);
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(EngineBind, NoDeviceIsNoCudaDeviceWithoutALine) {
    // With no device, init fails silently with NoCudaDevice and still closes the library once.
    config().device_count = 0;
    const int unloads = fake().unloads;
    ::testing::internal::CaptureStderr();
    auto e = cuda_engine_init(io, file, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(e.error(), EngineError::NoCudaDevice);
    EXPECT_EQ(fake().unloads, unloads + 1);
    EXPECT_EQ(fake_cuda::leftovers(), "");
}

// Each device-binding call failing in turn: its own label, NoCudaDevice, the context released
// when it was retained, the library closed.
TEST_F(EngineBind, EachBindingCallFailsUnderItsLabel) {
    // The occurrence tells the three cuDeviceGetAttribute calls apart; they are reported under
    // their own labels in call order: SM count, then compute capability major, then minor.
    struct Case {
        const char* call;
        uint64_t occurrence;
        const char* label;
    };
    const Case cases[] = {
        {"cuInit", 1, "cuInit"},
        {"cuDeviceGetCount", 1, "cuDeviceGetCount"},
        {"cuDeviceGet", 1, "cuDeviceGet"},
        {"cuDeviceGetName", 1, "cuDeviceGetName"},
        {"cuDevicePrimaryCtxRetain", 1, "cuDevicePrimaryCtxRetain"},
        {"cuCtxSetCurrent", 1, "cuCtxSetCurrent"},
        {"cuDeviceGetAttribute", 1, "attr sm count"},
        {"cuDeviceGetAttribute", 2, "attr cc major"},
        {"cuDeviceGetAttribute", 3, "attr cc minor"},
    };
    for (const Case& c : cases) {
        // Reset per case so each starts from a fresh fake with its own failure.
        fake_cuda::reset();
        config().fail_call = c.call;
        config().fail_occurrence = c.occurrence;
        const int unloads = fake().unloads;
        ::testing::internal::CaptureStderr();
        auto e = cuda_engine_init(io, file, 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "error: CUDA " + std::string(c.label) + " failed: unknown error (999)\n");
        EXPECT_EQ(e.error(), EngineError::NoCudaDevice) << c.label;
        // Every failing init closes the library exactly once.
        EXPECT_EQ(fake().unloads, unloads + 1) << c.label;
        // An empty report also covers the primary context, released when it had been retained.
        EXPECT_EQ(fake_cuda::leftovers(), "") << c.label;
    }
}

}  // namespace
}  // namespace orvo::test

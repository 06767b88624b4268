#pragma once

// Tiny models the GPU engine accepts, and a fixture that builds an engine over one against
// the fake driver and checks that its teardown leaves nothing behind.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cuda/engine.h"
#include "cuda/kernels/kernel_image.h"
#include "fake_driver_env.h"
#include "model/session.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"

namespace orvo::test {

// 256-wide rows (whole K-quant blocks), head size 64, two layers; Q4_K weights, Q6_K output.
inline TinyModelOptions gpu_model_options(const std::string& arch = "llama") {
    TinyModelOptions o;
    o.arch = arch;
    o.n_embd = 256;
    o.n_head = 4;
    o.n_head_kv = 2;
    o.head_dim = 64;
    o.n_ff = 512;
    o.n_layers = 2;
    o.context_length = 256;
    o.weight_type = GgufTensorType::Q4_K;
    o.tensor_types["output.weight"] = GgufTensorType::Q6_K;
    o.sliding_window = 8;  // gemma3: layers 0..4 of each 6 slide
    return o;
}

// Sets an environment variable for the scope of one test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Sets the process-wide fp16 policy for the scope of one test.
class ScopedFp16Policy {
public:
    explicit ScopedFp16Policy(uint8_t policy) : old_(gpu_fp16_policy) { gpu_fp16_policy = policy; }
    ~ScopedFp16Policy() { gpu_fp16_policy = old_; }

private:
    uint8_t old_;
};

// Whether this build embeds the GPU kernels (nvcc present and -DORVO_CUDA_KERNELS on). Without
// them the engine cannot be set up at all and sessions run on the CPU: tests of the engine
// itself are skipped.
inline bool gpu_kernels_built() { return !kernel_image().empty(); }

class EngineTest : public FakeDriverTest {
protected:
    void SetUp() override {
        FakeDriverTest::SetUp();
        if (!gpu_kernels_built()) GTEST_SKIP() << "built without GPU kernels";
    }
    void TearDown() override {
        if (engine) cuda_engine_deinit(*engine);
        engine.reset();
        EXPECT_EQ(fake_cuda::leftovers(), "");
    }
    // Writes the model and opens it as `file`.
    void write_model(const TinyModelOptions& o) {
        write_tiny_model(o, dir.file("m.gguf"));
        auto f = open_gguf(io, dir.file("m.gguf"));
        ASSERT_TRUE(f.has_value());
        file = std::move(*f);
    }
    // Builds the engine over `file`; false when the set-up failed (its error in `error`).
    bool init(uint64_t ctx = 0) {
        auto e = cuda_engine_init(io, file, ctx);
        if (!e) {
            error = e.error();
            return false;
        }
        engine = std::move(*e);
        return true;
    }
    // Launch names since `from`.
    std::vector<std::string> kernels_since(size_t from) {
        std::vector<std::string> names;
        for (size_t i = from; i < fake().launches.size(); ++i) names.push_back(fake().launches[i].kernel);
        return names;
    }

    IoContext io;
    TempDir dir;
    GgufFile file;
    std::optional<CudaEngine> engine;
    EngineError error{};
};

}  // namespace orvo::test

// The engine program with --gpu where the GPU engine cannot start: no driver, the toolkit's
// stub driver, fake drivers that lack an entry point, models the GPU engine refuses. Each
// prints its lines and then generates exactly what the CPU engine generates. And the app's
// "gpu_available", probed once per process.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app_process.h"
#include "fake_driver_env.h"
#include "support/temp_dir.h"
#include "support/tiny_arch.h"
#include "support/tiny_model.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

// If the file cannot be opened, the stream yields nothing and the result is the empty string.
std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Only whole lines are counted: a match must start the text or follow a newline, and it must end
// in a newline. For the text "a\nxa\na\n" and the line "a", the count is 2.
size_t count_lines(const std::string& text, const std::string& line) {
    size_t n = 0, at = 0;
    while ((at = text.find(line + "\n", at)) != std::string::npos) {
        if (at == 0 || text[at - 1] == '\n') ++n;
        at += line.size();
    }
    return n;
}

constexpr const char* kNoCuda = "warning: GPU engine unavailable (NoCudaDevice); using the CPU engine\n";

class GpuFallback : public ::testing::Test {
protected:
    // The model is written once for the whole suite. cpu_out is the reference output, taken from
    // the CPU engine run with no driver on the library path.
    static void SetUpTestSuite() {
        dir = new TempDir();
        TinyModelOptions o;
        o.n_embd = 128;
        o.n_head = 4;
        o.n_head_kv = 2;
        write_tiny_model(o, dir->file("m.gguf"));
        cpu_out = new std::string(run_orvo_with_driver(args("--cpu"), "").out);
    }
    static void TearDownTestSuite() {
        delete cpu_out;
        delete dir;
    }
    static std::vector<std::string> args(const char* backend, const std::string& model = "") {
        // The prompt, the token count and temperature 0 are fixed so that the CPU and GPU runs can
        // be compared byte for byte.
        return {"run", model.empty() ? dir->file("m.gguf") : model, backend, "-p", "hi", "-n", "4", "--temp", "0", "-q", "-t", "1"};
    }
    static TempDir* dir;
    static std::string* cpu_out;
};
TempDir* GpuFallback::dir = nullptr;
std::string* GpuFallback::cpu_out = nullptr;

TEST_F(GpuFallback, WithoutADriverOnlyTheWarning) {
    // Without this check, an empty reference would let the output comparisons below pass with no
    // real evidence.
    ASSERT_FALSE(cpu_out->empty());
    auto gpu = run_orvo_with_driver(args("--gpu"), "");
    EXPECT_EQ(gpu.status, 0);
    EXPECT_EQ(gpu.err, kNoCuda);
    EXPECT_EQ(gpu.out, *cpu_out);
}

TEST_F(GpuFallback, TheToolkitStubFailsInitFirst) {
    const std::string stub = "/usr/local/cuda/lib64/stubs/libcuda.so";
    if (!fs::exists(stub)) GTEST_SKIP() << "no CUDA toolkit stub at " << stub;
    TempDir lib;
    // The stub is exposed under the name the loader looks for, in a fresh folder that becomes the
    // whole LD_LIBRARY_PATH.
    fs::create_symlink(stub, lib.file("libcuda.so.1"));
    auto gpu = run_orvo_with_driver(args("--gpu"), lib.path());
    EXPECT_EQ(gpu.status, 0);
    EXPECT_TRUE(gpu.err.starts_with("error: CUDA cuInit failed: ")) << gpu.err;
    // The error line carries the stub's cuInit result code 34 and is followed directly by the
    // fallback warning.
    EXPECT_TRUE(gpu.err.ends_with(" (34)\n" + std::string(kNoCuda))) << gpu.err;
    // The warning must appear exactly once even though an error line comes before it.
    EXPECT_EQ(count_lines(gpu.err, "warning: GPU engine unavailable (NoCudaDevice); using the CPU engine"), 1u);
    EXPECT_EQ(gpu.out, *cpu_out);
}

TEST_F(GpuFallback, ADriverLackingAnEntryPointNamesItOnce) {
    struct Case {
        const char* variant;
        const char* name;  // without the version suffix
    };
    // Each variant leaves out one entry point, and the error names it without its version suffix.
    const Case cases[] = {{"without_error_string", "cuGetErrorString"}, {"unversioned_alloc", "cuMemAlloc"}};
    for (const Case& c : cases) {
        auto gpu = run_orvo_with_driver(args("--gpu"), fake_driver_dir(c.variant));
        EXPECT_EQ(gpu.err, "error: CUDA driver symbol missing: " + std::string(c.name) + "\n" + kNoCuda);
        EXPECT_EQ(gpu.out, *cpu_out);
    }
}

TEST_F(GpuFallback, NoDeviceIsSilent) {
    // Zero devices gives only the warning, with no error line.
    auto gpu = run_orvo_with_driver(args("--gpu"), fake_driver_dir("full"), {"FAKE_CUDA_DEVICES=0"});
    EXPECT_EQ(gpu.err, kNoCuda);
    EXPECT_EQ(gpu.out, *cpu_out);
}

// Refused before the driver is touched: the fake's log stays empty.
TEST_F(GpuFallback, RefusedModelsNeverTouchTheDriver) {
    for (const char* arch : {"qwen35", "gemma4", "aria", "gemma3"}) {  // this gemma3 has soft-capping
        TempDir d;
        write_tiny_model(tiny_arch_options(arch), d.file("m.gguf"));
        const std::string log = d.file("driver.log");
        auto cpu = run_orvo_with_driver(args("--cpu", d.file("m.gguf")), "");
        // The fake appends one line per driver call to this log. If the file never appears, no
        // driver call was made.
        auto gpu = run_orvo_with_driver(args("--gpu", d.file("m.gguf")), fake_driver_dir("full"), {"FAKE_CUDA_LOG=" + log});
        EXPECT_EQ(gpu.err, "warning: GPU engine unavailable (UnsupportedOnGpu); using the CPU engine\n") << arch;
        EXPECT_EQ(gpu.out, cpu.out) << arch;
        EXPECT_FALSE(fs::exists(log)) << arch << ": " << read_text(log);
    }
}

class AppProbe : public ::testing::Test {
protected:
    AppProcess app;
};

TEST_F(AppProbe, GpuAvailableFollowsTheDriverAndIsProbedOnce) {
    struct Case {
        std::string driver;
        std::vector<std::string> env;
        bool available;
    };
    // Only the third case sets FAKE_CUDA_LOG, so the log holds the calls of that single app
    // process.
    const std::string log = app.home.file("driver.log");
    const Case cases[] = {
        {"", {}, false},
        {fake_driver_dir("full"), {"FAKE_CUDA_DEVICES=0"}, false},
        {fake_driver_dir("full"), {"FAKE_CUDA_LOG=" + log}, true},
    };
    for (const Case& c : cases) {
        app.start(c.driver, c.env, app.home.file("models"));
        // The state is asked for three times per process.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(app.state()["gpu_available"], c.available);
        app.stop();
    }
    // Three state requests, one probe.
    EXPECT_EQ(read_text(log), "cuInit\ncuDeviceGetCount\n");
}

}  // namespace
}  // namespace orvo::test

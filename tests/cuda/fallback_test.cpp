// The engine program with --gpu where the GPU engine cannot start: no driver, the toolkit's
// stub driver, fake drivers that lack an entry point, models the GPU engine refuses. Each
// prints its lines and then generates exactly what the CPU engine generates. And the app's
// "gpu_available", probed once per process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app_fixture.h"
#include "common/net.h"
#include "fake_driver_env.h"
#include "support/temp_dir.h"
#include "support/tiny_arch.h"
#include "support/tiny_model.h"

extern char** environ;

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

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
        return {"run", model.empty() ? dir->file("m.gguf") : model, backend, "-p", "hi", "-n", "4", "--temp", "0", "-q", "-t", "1"};
    }
    static TempDir* dir;
    static std::string* cpu_out;
};
TempDir* GpuFallback::dir = nullptr;
std::string* GpuFallback::cpu_out = nullptr;

TEST_F(GpuFallback, WithoutADriverOnlyTheWarning) {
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
    fs::create_symlink(stub, lib.file("libcuda.so.1"));
    auto gpu = run_orvo_with_driver(args("--gpu"), lib.path());
    EXPECT_EQ(gpu.status, 0);
    EXPECT_TRUE(gpu.err.starts_with("error: CUDA cuInit failed: ")) << gpu.err;
    EXPECT_TRUE(gpu.err.ends_with(" (34)\n" + std::string(kNoCuda))) << gpu.err;
    EXPECT_EQ(count_lines(gpu.err, "warning: GPU engine unavailable (NoCudaDevice); using the CPU engine"), 1u);
    EXPECT_EQ(gpu.out, *cpu_out);
}

TEST_F(GpuFallback, ADriverLackingAnEntryPointNamesItOnce) {
    struct Case {
        const char* variant;
        const char* name;  // without the version suffix
    };
    const Case cases[] = {{"without_error_string", "cuGetErrorString"}, {"unversioned_alloc", "cuMemAlloc"}};
    for (const Case& c : cases) {
        auto gpu = run_orvo_with_driver(args("--gpu"), fake_driver_dir(c.variant));
        EXPECT_EQ(gpu.err, "error: CUDA driver symbol missing: " + std::string(c.name) + "\n" + kNoCuda);
        EXPECT_EQ(gpu.out, *cpu_out);
    }
}

TEST_F(GpuFallback, NoDeviceIsSilent) {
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
        auto gpu = run_orvo_with_driver(args("--gpu", d.file("m.gguf")), fake_driver_dir("full"), {"FAKE_CUDA_LOG=" + log});
        EXPECT_EQ(gpu.err, "warning: GPU engine unavailable (UnsupportedOnGpu); using the CPU engine\n") << arch;
        EXPECT_EQ(gpu.out, cpu.out) << arch;
        EXPECT_FALSE(fs::exists(log)) << arch << ": " << read_text(log);
    }
}

// `orvo app` as a child process with a chosen driver.
class AppProbe : public ::testing::Test {
protected:
    ~AppProbe() override { stop(); }
    void start(const std::string& driver_dir, std::vector<std::string> env_extra) {
        auto addr = parse_ip_address("127.0.0.1", 0);
        auto listener = listen_tcp(*addr, 1);
        ASSERT_TRUE(listener.has_value());
        port = local_port(*listener);
        listener->close();
        std::vector<std::string> argv = {ORVO_BINARY, "app", "--no-open", "--port", std::to_string(port),
                                         "--models-dir", home.file("models")};
        std::vector<std::string> env = {"HOME=" + home.path()};
        if (!driver_dir.empty()) env.push_back("LD_LIBRARY_PATH=" + driver_dir);
        for (auto& e : env_extra) env.push_back(e);
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (!v.starts_with("HOME=") && !v.starts_with("LD_LIBRARY_PATH=")) env.emplace_back(v);
        }
        std::vector<char*> a, en;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : env) en.push_back(s.data());
        en.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawn(&pid, a[0], &fa, nullptr, a.data(), en.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; i < 500; ++i) {
            if (connect_tcp(*parse_ip_address("127.0.0.1", port))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "the app did not start listening";
    }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int st;
        ::waitpid(pid, &st, 0);
        pid = -1;
    }
    nlohmann::json gpu_available() {
        Answer a = ask(port, http_get("/api/state"));
        EXPECT_EQ(a.status, 200);
        return nlohmann::json::parse(a.body.empty() ? "{}" : a.body)["gpu_available"];
    }
    TempDir home;
    uint16_t port = 0;
    pid_t pid = -1;
};

TEST_F(AppProbe, GpuAvailableFollowsTheDriverAndIsProbedOnce) {
    struct Case {
        std::string driver;
        std::vector<std::string> env;
        bool available;
    };
    const std::string log = home.file("driver.log");
    const Case cases[] = {
        {"", {}, false},
        {fake_driver_dir("full"), {"FAKE_CUDA_DEVICES=0"}, false},
        {fake_driver_dir("full"), {"FAKE_CUDA_LOG=" + log}, true},
    };
    for (const Case& c : cases) {
        start(c.driver, c.env);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(gpu_available(), c.available);
        stop();
    }
    // Three state requests, one probe.
    EXPECT_EQ(read_text(log), "cuInit\ncuDeviceGetCount\n");
}

}  // namespace
}  // namespace orvo::test

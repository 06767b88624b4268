#pragma once

// Choosing a CUDA driver for the engine under test: the fake driver variants built by
// tests/cuda/CMakeLists.txt, the toolkit's stub library, or none at all.

#include <string>
#include <vector>

#include "fake_state.h"
#include "support/run_process.h"

namespace orvo::test {

// Folder holding libcuda.so.1 of a fake variant: "full", "without_error_string",
// "unversioned_alloc", "without_func_attribute".
inline std::string fake_driver_dir(const std::string& variant) { return std::string(FAKE_CUDA_DIR) + "/" + variant; }

// The engine as a child process with `driver_dir` as its whole LD_LIBRARY_PATH (empty: no
// driver can be found) and the given extra environment (FAKE_CUDA_* settings and others).
inline ProcessOutcome run_orvo_with_driver(const std::vector<std::string>& args, const std::string& driver_dir,
                                           std::vector<std::string> env = {}) {
    RunSpec spec;
    spec.argv = {ORVO_BINARY};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env_set = std::move(env);
    if (driver_dir.empty()) spec.env_unset.push_back("LD_LIBRARY_PATH");
    else spec.env_set.push_back("LD_LIBRARY_PATH=" + driver_dir);
    return run_process(spec);
}

// Resets the fake driver before each test and fails a test that leaves anything behind.
class FakeDriverTest : public ::testing::Test {
protected:
    void SetUp() override { fake_cuda::reset(); }
    fake_cuda::State& fake() { return fake_cuda::state(); }
    fake_cuda::Config& config() { return fake_cuda::state().config; }
};

}  // namespace orvo::test

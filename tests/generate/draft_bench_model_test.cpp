// Writes a gemma4 model with its assistant drafter, both of a size where forward passes cost
// something, for speed comparisons of drafted and plain decoding. Not run by default:
//
//   ORVO_SPEC_BENCH_DIR=/tmp/specbench build/tests/orvo_tests_generate --gtest_also_run_disabled_tests --gtest_filter='*MakeSpecBenchModel*'
//   build/orvo run /tmp/specbench/g4.gguf -p "..." -n 128 --temp 0 --no-spec --no-draft
//   build/orvo run /tmp/specbench/g4.gguf -p "..." -n 128 --temp 0 --spec [--history on]
//
// The files (about 100 MB) belong in a temporary directory, never in the repository.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/tiny_arch.h"
#include "support/tiny_assistant.h"
#include "support/tiny_model.h"

namespace orvo::test {
namespace {

TEST(SpecBenchModel, DISABLED_MakeSpecBenchModel) {
    const char* dir = std::getenv("ORVO_SPEC_BENCH_DIR");
    if (dir == nullptr || *dir == 0) GTEST_SKIP() << "set ORVO_SPEC_BENCH_DIR to the folder to write into";
    TinyModelOptions o = tiny_arch_options("gemma4");
    o.name = "spec-bench-gemma4";
    o.n_embd = 1024;
    o.n_head = 8;
    o.n_head_kv = 2;
    o.head_dim = 128;
    o.key_length_swa = 64;
    o.n_ff = 4096;
    o.n_layers = 12;
    o.sliding_pattern = {true, true, false, true, true, false, true, true, true, false, true, false};
    o.sliding_window = 64;
    o.context_length = 2048;
    o.weight_type = GgufTensorType::Q4_0;
    write_tiny_model(o, std::string(dir) + "/g4.gguf");
    TinyAssistantOptions a;
    a.n_embd = 256;
    a.n_head = 4;
    a.n_ff = 1024;
    write_tiny_assistant(o, a, std::string(dir) + "/g4-assistant.gguf");
}

}  // namespace
}  // namespace orvo::test

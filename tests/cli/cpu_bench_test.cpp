// Black-box tests of the CPU micro-benchmarks: their result lines and their refusals.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/param_names.h"

namespace orvo {
namespace {

using test::run_orvo;

// One command line and the pattern its standard output must fit; std::regex_match anchors both
// ends, so any extra line or a missing final newline fails the case.
struct LineCase {
    std::vector<std::string> args;
    std::string pattern;  // the whole standard output
};

class BenchLine : public ::testing::TestWithParam<LineCase> {};

// Runs the built program with the case's arguments and requires a normal exit with status 0, a
// standard output that matches the pattern in full, and an empty standard error.
TEST_P(BenchLine, PrintsItsResultLine) {
    const LineCase& c = GetParam();
    auto r = run_orvo(c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.pattern))) << r.out;
    EXPECT_EQ(r.err, "");
}

// With one thread or none the per-call figure must read 0.0x microseconds, while two threads only
// need some two-decimal figure; membench's "+2" shows that a leading plus sign parses as a thread
// count. Test names come from each case's arguments.
INSTANTIATE_TEST_SUITE_P(
    Commands, BenchLine,
    ::testing::Values(LineCase{{"poolbench", "2"}, R"(threads=2: \d+\.\d\d us per empty parallelFor\n)"},
                      LineCase{{"poolbench", "1"}, R"(threads=1: 0\.0\d us per empty parallelFor\n)"},
                      LineCase{{"poolbench", "0"}, R"(threads=0: 0\.0\d us per empty parallelFor\n)"},
                      LineCase{{"membench", "+2"}, R"(threads=2: \d+\.\d GB/s read \(\d+ ms per 700MB pass\)\n)"},
                      LineCase{{"kbench", "2", "2"}, R"(threads=2 mats=2 \(4\.9 MB each\): \d+\.\d GB/s, \d+\.\d us per matmul\n)"},
                      LineCase{{"kbench", "1"}, R"(threads=1 mats=1 \(4\.9 MB each\): \d+\.\d GB/s, \d+\.\d us per matmul\n)"},
                      // The timed section holds the 50 products: the time per run cannot be 0.
                      LineCase{{"gemmbench", "8", "2"}, R"(sgemm M=8 N=4864 K=896: (?!0\.000)\d+\.\d{3} ms, \d+\.\d\d TFLOPS\n)"}),
    [](const auto& info) { return test::case_name(info.param.args); });

// One command line that must be refused, and the exact standard error it must print.
struct ErrorCase {
    std::vector<std::string> args;
    std::string err;  // the whole standard error
};

class BenchRefusal : public ::testing::TestWithParam<ErrorCase> {};

// A refusal exits with status 1, prints nothing on standard output and prints exactly the expected
// error text.
TEST_P(BenchRefusal, FailsWithAClearError) {
    const ErrorCase& c = GetParam();
    auto r = run_orvo(c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
}

// Plain number-parse failures print only the error name, such as InvalidCharacter or Overflow,
// while values that parse but fall outside a command's limits print a command-specific line
// followed by "error: BadArgs". So "18446744073709551615" (2^64 - 1) parses and then fails M's
// range, but the 20-digit "99999999999999999999" is beyond 64 bits and is reported as Overflow;
// "-3" counts as Overflow, yet "--3" counts as InvalidCharacter.
INSTANTIATE_TEST_SUITE_P(
    Commands, BenchRefusal,
    ::testing::Values(ErrorCase{{"poolbench", "abc"}, "error: InvalidCharacter\n"},
                      ErrorCase{{"poolbench", "-3"}, "error: Overflow\n"},
                      ErrorCase{{"poolbench", "--3"}, "error: InvalidCharacter\n"},
                      ErrorCase{{"membench", "99999999999999999999"}, "error: Overflow\n"},
                      ErrorCase{{"poolbench", "5000"}, "poolbench: at most 1024 threads\nerror: BadArgs\n"},
                      ErrorCase{{"membench", "2", "3"}, "membench: unexpected argument \"3\"\nerror: BadArgs\n"},
                      ErrorCase{{"gemmbench", "abc"}, "error: InvalidCharacter\n"},
                      // Zero and absurd sizes, threads and counts: refused before any division.
                      ErrorCase{{"kbench", "0"}, "kbench: the thread count must be 1 to 1024\nerror: BadArgs\n"},
                      ErrorCase{{"kbench", "2", "0"}, "kbench: the matrix count must be 1 to 128\nerror: BadArgs\n"},
                      ErrorCase{{"kbench", "2", "1000"}, "kbench: the matrix count must be 1 to 128\nerror: BadArgs\n"},
                      ErrorCase{{"kbench", "2", "1", "0"}, "kbench: the chunks per thread must be at least 1\nerror: BadArgs\n"},
                      ErrorCase{{"gemmbench", "0"}, "gemmbench: M must be 1 to 4096\nerror: BadArgs\n"},
                      ErrorCase{{"gemmbench", "18446744073709551615"}, "gemmbench: M must be 1 to 4096\nerror: BadArgs\n"},
                      ErrorCase{{"gemmbench", "8", "0"}, "gemmbench: the thread count must be 1 to 1024\nerror: BadArgs\n"}),
    [](const auto& info) { return test::case_name(info.param.args); });

}  // namespace
}  // namespace orvo

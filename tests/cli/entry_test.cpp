// Black-box tests of the engine's entry: the real program, its streams and exit statuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/entry.h"
#include "cli/handoff.h"
#include "cli/help.h"
#include "common/settings.h"
#include "common/usage_text.h"
#include "support/paths.h"
#include "support/run_process.h"

namespace orvo {
namespace {

using test::run_orvo;

// The general usage: a banner with version and tagline, then the shared usage text.
const std::string kUsage = "orvo 0.2.4 - local inference\n" + std::string(kUsageText);

// A command's help: a banner with the version alone, the help section for that word, then a
// newline.
std::string section(std::string_view word) { return "orvo 0.2.4\n" + std::string(find_help_section(word)) + "\n"; }

TEST(Entry, NoArgumentsPrintsUsage) {
    auto r = run_orvo({});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
}

TEST(Entry, SmallCommands) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Help lookup matches whole, case-sensitive words; a --help or -h anywhere after a command
    // word prints that command's section, and an unknown word, or "info" with no argument, falls
    // back to the general usage, all with status 0.
    const Case cases[] = {
        {{"version"}, "orvo 0.2.4\n"},
        {{"--version"}, "orvo 0.2.4\n"},
        {{"version", "extra", "words"}, "orvo 0.2.4\n"},  // arguments ignored
        {{"--help"}, kUsage},
        {{"-h"}, kUsage},
        {{"help"}, kUsage},
        {{"help", "run"}, section("run")},
        {{"help", "RUN"}, kUsage},  // case-sensitive
        {{"help", "nosuch"}, kUsage},
        {{"help", "cap"}, kUsage},  // only a prefix of "capabilities"
        {{"help", "--version"}, kUsage},
        {{"help", "remote"}, section("remote")},
        {{"run", "x.gguf", "--help"}, section("run")},  // loads nothing
        {{"chat", "-p", "x", "-h"}, section("chat")},
        {{"nosuchword", "--help"}, kUsage},  // the scan runs for unknown words too
        {{"remote", "--help", "--", "x"}, section("remote")},
        {{"transcribe", "a.wav", "--help"}, section("transcribe")},
        {{"info"}, kUsage},
    };
    for (const auto& c : cases) {
        auto r = run_orvo(c.args);
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_TRUE(r.exited) << line;
        EXPECT_EQ(r.status, 0) << line;
        EXPECT_EQ(r.out, c.out) << line;
        EXPECT_EQ(r.err, "") << line;
    }
}

// The three spellings must print one identical JSON text. The expected value is built from the
// build tree: maths when orvo-runtime/orvo-speech is executable, and speech only when, in
// addition, the sherpa-onnx C library is present.
TEST(Entry, CapabilitiesAndModelsTypesAreTheSameJson) {
    auto a = run_orvo({"capabilities"});
    auto b = run_orvo({"models", "types", "--json"});
    auto c = run_orvo({"capabilities", "--json"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.out, c.out);
    // What the build tree has of the speech runtime beside the engine.
    const std::string runtime_dir = std::string(executable_dir(test::orvo_binary())) + "/orvo-runtime";
    Capabilities caps;
    caps.maths = ::access((runtime_dir + "/orvo-speech").c_str(), X_OK) == 0;
    caps.speech = caps.maths && ::access((runtime_dir + "/lib/libsherpa-onnx-c-api.so").c_str(), F_OK) == 0;
    EXPECT_EQ(a.out, capabilities_json(caps) + "\n");
    EXPECT_TRUE(nlohmann::json::accept(a.out));
}

TEST(Entry, OptionErrorsExitWithStatus2) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
        bool usage;  // the general usage follows on standard output
    };
    // Parse errors, marked true, also print the general usage on standard output; checks made
    // after parsing, such as sampling limits or conflicting options, print only their error. A
    // port of 99999 is past the 16-bit port range.
    const Case cases[] = {
        {{"run"}, "missing model path\n", true},
        {{"nosuchword"}, "missing model path\n", true},
        {{"run", "m.gguf", "-n"}, "missing value for -n\n", true},
        {{"run", "m.gguf", "-n", "abc"}, "error: bad value for -n: \"abc\"\n", true},
        {{"serve", "m.gguf", "--port", "99999"}, "error: bad value for --port: \"99999\"\n", true},
        {{"run", "m.gguf", "--bogus"}, "unknown option: --bogus\n", true},
        {{"run", "m.gguf", "--history", "ON"}, "--history takes on or off\n", true},
        {{"run", "m.gguf", "--temp", "-1"}, "error: invalid sampling option or token limit\n", false},
        {{"run", "m.gguf", "--temp", "nan"}, "error: invalid sampling option or token limit\n", false},
        {{"run", "m.gguf", "-n", "0"}, "error: invalid sampling option or token limit\n", false},
        {{"run", "m.gguf", "-p", "a", "--prompt-file", "f"}, "error: use either --prompt or --prompt-file\n", false},
        {{"chat", "m.gguf", "--json"}, "error: --json, --output and --quiet are run options\n", false},
    };
    for (const auto& c : cases) {
        auto r = run_orvo(c.args);
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_TRUE(r.exited) << line;
        EXPECT_EQ(r.status, 2) << line;
        EXPECT_EQ(r.err, c.err) << line;
        EXPECT_EQ(r.out, c.usage ? kUsage : "") << line;
    }
}

// On a platform other than macOS, detect fails with CoreMLRequiresMacOS: status 1 and nothing on
// standard output.
TEST(Entry, ErrorsExitWithStatus1) {
    auto r = run_orvo({"detect", "x", "--image", "y"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: CoreMLRequiresMacOS\n");
}

TEST(TuningSettings, FromEnvironment) {
    struct Case {
        const char* spin;      // nullptr = absent
        const char* chunkdiv;  // nullptr = absent
        uint32_t want_spin;
        uint64_t want_div;
    };
    // Absent variables leave the values set before the call; text that does not parse, including
    // the empty string and "4294967296" (2^32, one past the 32-bit limit), yields 400000 and 6.
    const Case cases[] = {
        {nullptr, nullptr, 20000, 1},
        {"100", "4", 100, 4},
        {"+1_000", "+2_0", 1000, 20},    // a plus sign and underscores count as the digits alone
        {"abc", "abc", 400000, 6},       // does not parse
        {"", "", 400000, 6},             // empty does not parse
        {"4294967296", "x1", 400000, 6}, // beyond 32 bits
        {"4294967295", "0", 4294967295u, 1},  // a divisor of 0 counts as 1
    };
    for (const auto& c : cases) {
        // The globals are reset before every case, and again after the loop, so a case never sees
        // an earlier case's values and later tests see 20000 and 1.
        pool_spin_count = 20000;
        matmul_chunk_divisor = 1;
        EnvMap env;
        if (c.spin) env.set("ORVO_SPIN", c.spin);
        if (c.chunkdiv) env.set("ORVO_CHUNKDIV", c.chunkdiv);
        read_tuning_settings(env);
        EXPECT_EQ(pool_spin_count, c.want_spin) << (c.spin ? c.spin : "(absent)");
        EXPECT_EQ(matmul_chunk_divisor, c.want_div) << (c.chunkdiv ? c.chunkdiv : "(absent)");
    }
    pool_spin_count = 20000;
    matmul_chunk_divisor = 1;
}

}  // namespace
}  // namespace orvo

// Hand-offs to the speech runtime and the Python music backend, with stub programs that
// record the argument list they receive and end as the test asks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/handoff.h"
#include "music/backend_script.h"
#include "support/paths.h"
#include "support/run_process.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using test::ProcessOutcome;
using test::RunSpec;
using test::TempDir;

// Records "$0" and every argument, NUL-separated, to $ORVO_STUB_LOG, echoes one line of its
// standard input, writes to both streams, then ends as $ORVO_STUB_END says.
const char* kStub = R"(#!/bin/sh
printf '%s\0' "$0" "$@" > "$ORVO_STUB_LOG"
IFS= read -r line || line=none
printf 'stub out: %s\n' "$line"
printf 'stub err\n' >&2
case "$ORVO_STUB_END" in
  kill) kill -KILL $$ ;;
  exit*) exit "${ORVO_STUB_END#exit }" ;;
esac
exit 0
)";

std::vector<std::string> read_log(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string all = ss.str();
    std::vector<std::string> argv;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] == '\0') {
            argv.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    return argv;
}

// An installation in a temporary folder: bin/orvo (a copy of the built engine) and, where a
// test asks, a speech runtime stub.
class Install : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin());
        fs::copy_file(test::orvo_binary(), engine(), fs::copy_options::overwrite_existing);
        fs::permissions(engine(), fs::perms::owner_all);
    }
    std::string bin() const { return dir_.path() + "/bin"; }
    std::string engine() const { return bin() + "/orvo"; }
    std::string log() const { return dir_.path() + "/argv.log"; }
    // Installs the stub at `relative` (under the installation folder).
    std::string add_runtime(const std::string& relative, unsigned mode = 0755) const {
        return test::write_test_file(dir_, relative, kStub, mode);
    }
    ProcessOutcome run(const std::vector<std::string>& args, const std::string& end = "exit 0",
                       const std::string& program = "", const std::string& cwd = "") const {
        RunSpec spec;
        spec.argv.push_back(program.empty() ? engine() : program);
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.env_set = {"ORVO_STUB_LOG=" + log(), "ORVO_STUB_END=" + end};
        spec.input = "hello from stdin\n";
        spec.cwd = cwd;
        return test::run_process(spec);
    }
    TempDir dir_;
};

TEST_F(Install, SpeechRuntimeGetsTheExactArgumentsAndStreams) {
    std::string runtime = add_runtime("bin/orvo-runtime/orvo-speech");
    auto r = run({"transcribe", "a b.wav", "--format", "srt", "-o", "", "--json"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_log(log()),
              (std::vector<std::string>{runtime, "transcribe", "a b.wav", "--format", "srt", "-o", "", "--json"}));
    EXPECT_EQ(r.out, "stub out: hello from stdin\n");  // inherited standard streams
    EXPECT_EQ(r.err, "stub err\n");
}

TEST_F(Install, SpeechWordsGoToTheRuntime) {
    std::string runtime = add_runtime("bin/orvo-runtime/orvo-speech");
    const std::vector<std::vector<std::string>> lines = {
        {"remote", "--host", "h", "--", "--help"},  // "--" ends the help scan
        {"calculate", "--expression", "1+1"},
        {"speak", "-p", "hi", "-o", "x.wav"},
        {"models"},
        {"models", "catalog", "--json"},
    };
    for (const auto& args : lines) {
        fs::remove(log());
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << args[0];
        std::vector<std::string> want{runtime};
        want.insert(want.end(), args.begin(), args.end());
        EXPECT_EQ(read_log(log()), want) << args[0];
    }
    fs::remove(log());
    auto types = run({"models", "types"});
    EXPECT_EQ(types.status, 0);
    EXPECT_TRUE(types.out.starts_with("{\n  \"schema_version\": 1,"));
    EXPECT_FALSE(fs::exists(log()));  // no child
}

TEST_F(Install, ChildStatusIsPassedOn) {
    add_runtime("bin/orvo-runtime/orvo-speech");
    struct Case {
        const char* end;
        int status;
    };
    for (const Case& c : {Case{"exit 3", 3}, Case{"exit 2", 2}, Case{"exit 255", 255}, Case{"kill", 1}}) {
        auto r = run({"calculate", "--expression", "2"}, c.end);
        EXPECT_TRUE(r.exited) << c.end;
        EXPECT_EQ(r.status, c.status) << c.end;
        EXPECT_EQ(r.err, "stub err\n") << c.end;  // nothing of the engine's own
    }
}

TEST_F(Install, MissingRuntime) {
    const std::string message(kSpeechRuntimeMissing);
    auto r = run({"transcribe", "a.wav"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out, "");
    // A runtime in the working directory is never used: the lookup starts at the real
    // executable, not at the current folder.
    TempDir elsewhere;
    test::write_test_file(elsewhere, "orvo-runtime/orvo-speech", kStub, 0755);
    test::write_test_file(elsewhere, "bin/orvo-runtime/orvo-speech", kStub, 0755);
    auto c = run({"speak"}, "exit 0", "", elsewhere.path());
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, message);
    // A file that is not executable is skipped.
    add_runtime("bin/orvo-runtime/orvo-speech", 0644);
    auto d = run({"speak"});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, message);
    EXPECT_FALSE(fs::exists(log()));
}

TEST_F(Install, CandidateOrder) {
    // Only the libexec folder beside the engine's folder: it is used.
    std::string libexec = add_runtime("libexec/orvo-runtime/orvo-speech");
    run({"models"});
    ASSERT_FALSE(read_log(log()).empty());
    EXPECT_EQ(read_log(log())[0], bin() + "/../libexec/orvo-runtime/orvo-speech");
    // The plain folder beside the engine comes before libexec, the versioned one before both.
    std::string plain = add_runtime("bin/orvo-runtime/orvo-speech");
    run({"models"});
    EXPECT_EQ(read_log(log())[0], plain);
    std::string versioned = add_runtime("bin/orvo-runtime-0.2.4/orvo-speech");
    run({"models"});
    EXPECT_EQ(read_log(log())[0], versioned);
}

TEST_F(Install, RuntimeFoundThroughASymlinkedEngine) {
    std::string runtime = add_runtime("bin/orvo-runtime/orvo-speech");
    TempDir other;
    std::string link = other.path() + "/orvo";
    fs::create_symlink(engine(), link);
    auto r = run({"models", "list"}, "exit 0", link);
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(read_log(log()).empty());
    EXPECT_EQ(read_log(log())[0], runtime);
}

// The speech and maths entries of the capabilities follow the runtime's presence beside the
// engine (a file that is not executable does not count); recognition and synthesis also need
// the speech library in lib/ beside the runtime.
TEST_F(Install, CapabilitiesReportTheSpeechRuntime) {
    auto speech_entries = [&] {
        auto r = run({"capabilities"});
        EXPECT_EQ(r.status, 0);
        auto doc = nlohmann::json::parse(r.out);
        return std::vector<bool>{doc["model_types"][3]["executable"].get<bool>(),
                                 doc["model_types"][4]["executable"].get<bool>(),
                                 doc["maths_engine"]["available"].get<bool>()};
    };
    EXPECT_EQ(speech_entries(), std::vector<bool>(3, false));
    add_runtime("bin/orvo-runtime/orvo-speech", 0644);
    EXPECT_EQ(speech_entries(), std::vector<bool>(3, false));
    add_runtime("libexec/orvo-runtime/orvo-speech");
    EXPECT_EQ(speech_entries(), (std::vector<bool>{false, false, true}));
    test::write_test_file(dir_, "libexec/orvo-runtime/lib/libsherpa-onnx-c-api.so", "");
    EXPECT_EQ(speech_entries(), std::vector<bool>(3, true));
    EXPECT_FALSE(fs::exists(log()));  // looked for, never started
}

class MusicBackend : public ::testing::Test {
protected:
    ProcessOutcome run(const std::vector<std::string>& args, const std::string& end = "exit 0",
                       const std::string& path_env = "") {
        RunSpec spec;
        spec.argv.push_back(test::orvo_binary());
        spec.argv.push_back("music");
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.env_set = {"ORVO_STUB_LOG=" + log(), "ORVO_STUB_END=" + end};
        if (!path_env.empty()) spec.env_set.push_back("PATH=" + path_env);
        spec.cwd = dir_.path();
        return test::run_process(spec);
    }
    std::string log() const { return dir_.path() + "/argv.log"; }
    TempDir dir_;
};

TEST_F(MusicBackend, RunsTheInterpreterWithTheScriptAndTheWords) {
    test::write_test_file(dir_, "fake-interpreter", kStub, 0755);
    auto r = run({"--python", "./fake-interpreter", "--checkpoint", "c"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_log(log()), (std::vector<std::string>{"./fake-interpreter", "-u", "-c",
                                                         std::string(kMusicBackendScript), "--checkpoint", "c"}));
    EXPECT_EQ(r.err, "stub err\n");
}

TEST_F(MusicBackend, InterpreterChoiceAndEnd) {
    test::write_test_file(dir_, "bin/fakepy", kStub, 0755);
    test::write_test_file(dir_, "other", kStub, 0755);
    // Found through PATH when the name has no "/"; a later --python replaces an earlier one.
    auto r = run({"--input", "a.mid", "--python", "./other", "--python", "fakepy", "--serve"}, "exit 0",
                 dir_.path() + "/bin:/usr/bin:/bin");
    EXPECT_EQ(r.status, 0);
    auto argv = read_log(log());
    EXPECT_EQ(argv, (std::vector<std::string>{dir_.path() + "/bin/fakepy", "-u", "-c", std::string(kMusicBackendScript),
                                              "--input", "a.mid", "--serve"}));
    // A non-zero status is passed on; death by a signal is MusicBackendFailed.
    auto s = run({"--python", "./other"}, "exit 4");
    EXPECT_EQ(s.status, 4);
    auto k = run({"--python", "./other"}, "kill");
    EXPECT_TRUE(k.exited);
    EXPECT_EQ(k.status, 1);
    EXPECT_EQ(k.err, "stub err\nerror: MusicBackendFailed\n");
}

TEST_F(MusicBackend, Failures) {
    test::write_test_file(dir_, "fake-interpreter", kStub, 0755);
    auto trailing = run({"--checkpoint", "c", "--python"});
    EXPECT_EQ(trailing.status, 1);
    EXPECT_EQ(trailing.err, "error: BadArgs\n");
    EXPECT_FALSE(fs::exists(log()));
    auto missing = run({"--python", "./no-such-interpreter"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "error: FileNotFound\n");
}

TEST(Handoff, ExecutableDir) {
    struct Case {
        const char* path;
        const char* dir;
    };
    const Case cases[] = {
        {"/usr/local/bin/orvo", "/usr/local/bin"},
        {"/orvo", "/"},
        {"orvo", "."},
        {"/opt/orvo/", "/opt"},  // trailing "/" ignored
        {"a/b", "a"},
        {"/", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(executable_dir(c.path), c.dir) << c.path;
    EXPECT_EQ(speech_runtime_candidates("/opt/bin"),
              (std::vector<std::string>{"/opt/bin/orvo-runtime-0.2.4/orvo-speech", "/opt/bin/orvo-runtime/orvo-speech",
                                        "/opt/bin/../libexec/orvo-runtime/orvo-speech"}));
    EXPECT_EQ(speech_runtime_candidates("/")[1], "/orvo-runtime/orvo-speech");
}

TEST(Handoff, MusicArgv) {
    std::vector<std::string_view> args{"--checkpoint", "c"};
    auto a = music_backend_argv(args);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (std::vector<std::string>{"python3", "-u", "-c", std::string(kMusicBackendScript), "--checkpoint", "c"}));
    std::vector<std::string_view> trailing{"--checkpoint", "c", "--python"};
    EXPECT_EQ(music_backend_argv(trailing).error(), EngineError::BadArgs);
}

}  // namespace
}  // namespace orvo

// The one-shot engine commands of the speech and maths tasks, run against stub engine
// programs (shell scripts that record their arguments) and, for maths, the real engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "processes.h"
#include "support/run_process.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "tasks.h"

namespace orvo::desktop {
namespace {

namespace fs = std::filesystem;
using orvo::test::TempDir;

using orvo::test::read_all;

// A stub engine in `dir` whose script body follows a line that records its arguments (one
// per line, a blank line after each run) in dir/calls.
std::string stub_engine(const TempDir& dir, const std::string& body) {
    return orvo::test::write_test_file(
        dir, "orvo", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/calls\"\necho >> \"$(dirname \"$0\")/calls\"\n" + body,
        0755);
}

template <typename F>
std::string failure(F run) {
    try {
        run();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(RunEngineCommand, StatusesAndTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"exit 0", ""},
        {"exit 2", kSpeechFailed},
        {"echo 'error: no pack' >&2; exit 1", kSpeechFailed},
        {"kill -9 $$", kSpeechFailed},  // ended by a signal
    };
    for (auto [body, shown] : cases) {
        TempDir dir;
        std::string engine = stub_engine(dir, body);
        EXPECT_EQ(failure([&] { run_engine_command(engine, {"speak", "--text", "a b"}); }), shown) << body;
        EXPECT_EQ(read_all(dir.file("calls")), "speak\n--text\na b\n\n");  // words passed as they are
    }
    TempDir empty;
    EXPECT_EQ(failure([&] { run_engine_command(empty.file("orvo"), {"speak"}); }), "Cannot launch speech engine");
}

TEST(SpeechTask, ArgumentsAndTheOutputCheck) {
    TempDir dir;
    // Writes the file named after --output, unless the text says not to.
    std::string engine = stub_engine(dir, R"(out=""; prev=""
for a in "$@"; do [ "$prev" = "--output" ] && out="$a"; prev="$a"; done
case "$*" in *silent*) exit 0;; esac
printf 'RIFF' > "$out")");
    const std::string wav = dir.file("say it.wav");
    EXPECT_EQ(failure([&] { run_speech_task(engine, true, "Hello world", wav); }), "");
    EXPECT_TRUE(fs::exists(wav));
    const std::string text = dir.file("words.txt");
    EXPECT_EQ(failure([&] { run_speech_task(engine, false, "/audio/in.ogg", text); }), "");
    EXPECT_EQ(read_all(dir.file("calls")), "speak\n--text\nHello world\n--output\n" + wav + "\n\n" +
                                               "transcribe\n/audio/in.ogg\n--output\n" + text + "\n\n");
    // Success claimed without an output file is a failure.
    EXPECT_EQ(failure([&] { run_speech_task(engine, true, "silent", dir.file("none.wav")); }), kSpeechFailed);
}

TEST(SpeechModels, StopAtTheFirstFailureAndCheckThePacks) {
    TempDir dir;
    const fs::path models = fs::path(dir.path()) / "models";
    // Installs the pack named by the third word unless the pack is listed in dir/fail.
    const std::string install = "grep -qx \"$3\" \"$(dirname \"$0\")/fail\" 2>/dev/null && exit 1\n"
                                "[ -e \"$(dirname \"$0\")/lie\" ] && exit 0\n"
                                "mkdir -p '" + models.string() + "/'\"$3\" && echo '{}' > '" + models.string() +
                                "/'\"$3\"/pack.json\n";
    std::string engine = stub_engine(dir, install);
    auto calls = [&] { return read_all(dir.file("calls")); };
    const std::string first = "models\ndownload\nwhisper-base-en\n\n";
    const std::string second = "models\ndownload\nkokoro-en-v1-int8\n\n";

    std::ofstream(dir.file("fail")) << "whisper-base-en\n";
    EXPECT_EQ(failure([&] { download_speech_models(engine, models); }), kSpeechFailed);
    EXPECT_EQ(calls(), first);  // the second pack is not fetched

    fs::remove(dir.file("calls"));
    fs::remove(dir.file("fail"));
    std::ofstream(dir.file("lie")) << "";
    EXPECT_EQ(failure([&] { download_speech_models(engine, models); }), kSpeechFailed);
    EXPECT_EQ(calls(), first);  // status 0 but no pack installed

    fs::remove(dir.file("calls"));
    fs::remove(dir.file("lie"));
    EXPECT_EQ(failure([&] { download_speech_models(engine, models); }), "");
    EXPECT_EQ(calls(), first + second);
}

TEST(SpeechModels, AFailedDownloadShowsTheRuntimesError) {
    struct Case {
        const char* body;
        const char* shown;
    };
    const Case cases[] = {
        // The last line that begins with "error: ", without its line feed.
        {"echo 'Downloading x...' >&2; echo 'curl: error: 22' >&2; echo 'error: Model download failed' >&2; exit 1",
         "error: Model download failed"},
        {"echo 'error: first' >&2; echo 'error: second'; exit 1", "error: second"},
        // No such line: the general speech failure text.
        {"echo 'curl: (6) no host' >&2; exit 1", kSpeechFailed},
        {"kill -9 $$", kSpeechFailed},
    };
    for (const Case& c : cases) {
        TempDir dir;
        EXPECT_EQ(failure([&] { download_speech_models(stub_engine(dir, c.body), dir.file("models")); }), c.shown)
            << c.body;
        EXPECT_EQ(read_all(dir.file("calls")), "models\ndownload\nwhisper-base-en\n\n") << c.body;
    }

    // The real engine and runtime: this build knows no published digest, so the first pack ends
    // at once with the advice to install it by hand.
    TempDir dir;
    std::string engine = stub_engine(dir, "HOME='" + dir.path() + "' exec '" ORVO_BINARY "' \"$@\"\n");
    const std::string shown = failure([&] { download_speech_models(engine, dir.file(".orvo/models")); });
    EXPECT_TRUE(shown.starts_with("error: This build carries no published digest for whisper-base-en, ")) << shown;
    EXPECT_NE(shown.find("orvo models verify DIRECTORY"), std::string::npos) << shown;
    EXPECT_NE(shown.find("--model DIRECTORY"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
    EXPECT_EQ(read_all(dir.file("calls")), "models\ndownload\nwhisper-base-en\n\n");
}

TEST(Calculation, OutputsAndTheirTexts) {
    struct Case {
        const char* body;
        const char* shown;  // "" = success; ending in "*" = prefix
    };
    const Case cases[] = {
        {R"(echo '{"ok":true,"summary":"1+1 = 2"}')", ""},
        // A failed run shows everything it wrote, both streams, as it is.
        {"echo 'error: Unsupported maths function' >&2; exit 2", "error: Unsupported maths function\n"},
        {"echo partial; echo 'error: bad' >&2; exit 1", "partial\nerror: bad\n"},
        {"echo 'not json'", "[json.exception.parse_error.101]*"},
        {R"(echo '{"ok":true}')", "[json.exception.out_of_range.403]*"},
        {R"(echo '{"summary":5}')", "[json.exception.type_error.302]*"},
        {R"(echo '[1]')", "[json.exception.type_error.304]*"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string engine = stub_engine(dir, c.body);
        std::string shown = failure([&] { run_calculation(engine, "1+1"); });
        std::string want = c.shown;
        if (!want.empty() && want.back() == '*')
            EXPECT_EQ(shown.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << c.body;
        else
            EXPECT_EQ(shown, want) << c.body;
        EXPECT_EQ(read_all(dir.file("calls")), "calculate\n--expression\n1+1\n--json\n\n");
    }
    TempDir empty;
    EXPECT_EQ(failure([&] { run_calculation(empty.file("orvo"), "1"); }), "Cannot launch maths engine");
}

TEST(Calculation, ASignalIsAFailure) {
    TempDir dir;
    std::string engine = stub_engine(dir, "echo '{\"summary\":\"x\"}'; kill -9 $$");
    EXPECT_THROW(run_calculation(engine, "1"), std::runtime_error);
}

TEST(Calculation, RealEngineAndTheMessagesItAdds) {
    MathsAnswer answer = run_calculation(ORVO_BINARY, "sqrt(2)");
    EXPECT_EQ(answer.summary, "sqrt(2) = 1.4142135623731");
    json messages = maths_messages("sqrt(2)", answer);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].dump(), R"j({"content":"sqrt(2)","role":"user"})j");
    EXPECT_EQ(messages[1]["role"], "assistant");
    EXPECT_EQ(messages[1]["content"], "sqrt(2) = 1.4142135623731\nVerified by the native maths engine.");
    EXPECT_EQ(messages[1]["calculation"], answer.result);
    EXPECT_EQ(answer.result["tool"], "expression");
}

}  // namespace
}  // namespace orvo::desktop

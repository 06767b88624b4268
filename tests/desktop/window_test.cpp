// The program itself: a real window on a private Xvfb display, the real engine beside it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/background_process.h"
#include "support/paths.h"
#include "support/run_process.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace orvo::desktop {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace orvo::test;
using namespace std::chrono_literals;

using orvo::test::read_all;
using orvo::test::mode_of;

// A private X display: Xvfb picks a free display number itself and writes it to standard
// output once it accepts clients, so tests running side by side never race for a number.
// -noreset: by default the server resets when its last client leaves, and a program started
// during that reset cannot open the display.
class XDisplay {
public:
    XDisplay()
        : server_(RunSpec{.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                   "-noreset"}}) {
        if (server_.wait_for_output("\n", 120s)) {
            std::string out = server_.out();
            name_ = ":" + out.substr(0, out.find('\n'));
        }
    }
    const std::string& name() const { return name_; }

private:
    BackgroundProcess server_;
    std::string name_;
};

// A scratch home for one run of the program: HOME, the XDG folders, the display.
class Window : public ::testing::Test {
protected:
    TempDir home;
    XDisplay display;

    void SetUp() override {
        ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
        fs::create_directories(home.file("run"));
        fs::permissions(home.file("run"), fs::perms::owner_all);
    }

    RunSpec spec(std::vector<std::string> argv, bool accessible = false) {
        RunSpec s{.argv = std::move(argv)};
        s.env_set = {"HOME=" + home.path(), "XDG_DATA_HOME=" + home.file("data"), "XDG_CONFIG_HOME=" + home.file("config"),
                     "XDG_CACHE_HOME=" + home.file("cache"), "XDG_RUNTIME_DIR=" + home.file("run"),
                     "DISPLAY=" + display.name(), "GSETTINGS_BACKEND=memory"};
        s.env_unset = {"DBUS_SESSION_BUS_ADDRESS", "ORVO_GUI_TEST_SCREENSHOT", "WAYLAND_DISPLAY"};
        if (accessible)
            s.env_unset.push_back("NO_AT_BRIDGE");
        else
            s.env_set.push_back("NO_AT_BRIDGE=1");
        return s;
    }

    // The program copied into a folder of its own, with `engine_script` as the engine beside it
    // (none when empty).
    std::string lone_desktop(const std::string& engine_script) {
        fs::create_directories(home.file("bin"));
        const std::string copy = home.file("bin/orvo-desktop");
        fs::copy_file(ORVO_DESKTOP_BINARY, copy);
        if (!engine_script.empty()) write_test_file(home, "bin/orvo", engine_script, 0755);
        return copy;
    }
};

size_t count_lines_starting(const std::string& text, const std::string& start) {
    size_t n = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, start.size(), start) == 0) ++n;
        at = end + 1;
    }
    return n;
}

TEST_F(Window, SmokeTestAgainstTheEngine) {
    const std::string shot = home.file("s.png");
    RunSpec s = spec({ORVO_DESKTOP_BINARY, "--smoke-test"});
    s.env_set.push_back("ORVO_GUI_TEST_SCREENSHOT=" + shot);
    ProcessOutcome r = run_process(s);
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(count_lines_starting(r.out, "GUI_READY "), 1u) << r.out;
    const size_t at = r.out.find("GUI_READY ") + 10;
    json state = json::parse(r.out.substr(at, r.out.find('\n', at) - at));
    EXPECT_EQ(state["models"], json::array());
    EXPECT_EQ(state["dir"], home.file(".orvo/models"));  // the engine got the models folder
    EXPECT_TRUE(fs::is_directory(home.file(".orvo/models")));

    // A PNG of the whole window: 1180 x 800, kept for a person to look at.
    std::string png = read_all(shot);
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    auto be32 = [&](size_t i) {
        return uint32_t(uint8_t(png[i])) << 24 | uint32_t(uint8_t(png[i + 1])) << 16 | uint32_t(uint8_t(png[i + 2])) << 8 |
               uint32_t(uint8_t(png[i + 3]));
    };
    EXPECT_EQ(be32(16), 1180u);
    EXPECT_EQ(be32(20), 800u);
    fs::create_directories(ORVO_ARTIFACTS_DIR);
    fs::copy_file(shot, fs::path(ORVO_ARTIFACTS_DIR) / "desktop-smoke.png", fs::copy_options::overwrite_existing);
}

TEST_F(Window, NoEngineBesideTheProgram) {
    ProcessOutcome r = run_process(spec({lone_desktop(""), "--smoke-test"}));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot start bundled engine\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("GUI_READY"), std::string::npos);
}

TEST_F(Window, SilentEngineEndsTheSmokeTestWithoutAnOrphan) {
    // An engine that starts but never answers; it notes its process id (exec keeps it).
    const std::string engine = "#!/bin/sh\necho $$ > \"$HOME/engine.pid\"\nexec sleep 600\n";
    ProcessOutcome r = run_process(spec({lone_desktop(engine), "--smoke-test"}));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("GUI smoke test timed out\n"), std::string::npos) << r.err;
    const std::string pid_text = read_all(home.file("engine.pid"));
    ASSERT_FALSE(pid_text.empty()) << "the stub engine never ran";
    const pid_t pid = std::stoi(pid_text);
    const bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) ::kill(pid, SIGKILL);
    EXPECT_TRUE(gone) << "the engine outlived the desktop";
}

// A person's sessions, driven through the accessibility bus (drive_window.py): the first
// loads the fixture model, chats, runs maths, is refused an import and a speech run; the
// second starts on the saved conversation, clears it, tries the maths size limit and loses
// its engine.
TEST_F(Window, DrivenSessions) {
    const fs::path model = fs::path(fixtures_dir()) / "models/tiny-qwen2-q8_0.gguf";
    if (!fs::exists(model)) GTEST_SKIP() << "no fixtures at " << fixtures_dir();
    fs::create_directories(home.file(".orvo/models"));
    fs::copy_file(model, home.file(".orvo/models/tiny-qwen2-q8_0.gguf"));
    const std::string not_a_model = write_test_file(home, "notes.txt", "not a model\n");
    auto drive = [&](std::vector<std::string> words) {
        std::vector<std::string> argv = {"/usr/bin/dbus-run-session", "--", "/usr/bin/python3", ORVO_DESKTOP_DRIVER};
        argv.insert(argv.end(), words.begin(), words.end());
        ProcessOutcome r = run_process(spec(argv, /*accessible=*/true));
        EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
        EXPECT_NE(r.out.find("all steps passed"), std::string::npos) << r.out;
        return r.exited && r.status == 0;
    };
    ASSERT_TRUE(drive({"session", ORVO_DESKTOP_BINARY, "tiny qwen2", not_a_model}));

    // The conversation as the window saved it: private folder and file, the refused chat's
    // message kept without an answer, the maths answer with its whole result; neither the
    // refused model nor a speech file was written.
    const fs::path file = home.file("data/orvo/conversation.json");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    json history = json::parse(read_all(file));
    ASSERT_EQ(history.size(), 5u) << history.dump(2);
    EXPECT_EQ(history[0].dump(), R"({"content":"Are you there?","role":"user"})");
    EXPECT_EQ(history[1].dump(), R"({"content":"Hello there","role":"user"})");
    EXPECT_EQ(history[2]["role"], "assistant");
    EXPECT_EQ(history[3].dump(), R"j({"content":"sqrt(2)","role":"user"})j");
    EXPECT_EQ(history[4]["content"], "sqrt(2) = 1.4142135623731\nVerified by the native maths engine.");
    EXPECT_EQ(history[4]["calculation"]["summary"], "sqrt(2) = 1.4142135623731");
    EXPECT_FALSE(fs::exists(home.file(".orvo/models/notes.txt")));
    EXPECT_FALSE(fs::exists(home.file("spoken.wav")));

    // Elements that are not messages, as a damaged or hand-edited file may hold, are skipped
    // at the next start instead of stopping it.
    history.push_back(42);
    history.push_back("stray");
    history.push_back(nullptr);
    std::ofstream(file) << history.dump();
    ASSERT_TRUE(drive({"restart", ORVO_DESKTOP_BINARY}));
    history = json::parse(read_all(file));
    ASSERT_EQ(history.size(), 2u) << history.dump(2);
    EXPECT_EQ(history[0]["content"], std::string(4089, ' ') + "sqrt(4)");
    EXPECT_EQ(history[1]["calculation"]["tool"], "expression");
    EXPECT_EQ(mode_of(file), 0600u);
}

// A chat request that the engine never answers: the other buttons do nothing meanwhile, and
// closing the window aborts the request instead of waiting out its time-out.
TEST_F(Window, ClosingDuringAHeldChat) {
    const std::string engine = std::string("#!/bin/sh\nexec /usr/bin/python3 ") + ORVO_SOURCE_DIR +
                               "/tests/desktop/held_engine.py \"$@\"\n";
    ProcessOutcome r = run_process(spec({"/usr/bin/dbus-run-session", "--", "/usr/bin/python3", ORVO_DESKTOP_DRIVER,
                                         "held", lone_desktop(engine)},
                                        /*accessible=*/true));
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    EXPECT_NE(r.out.find("all steps passed"), std::string::npos) << r.out;
    // The user's turn was saved when it was sent; no answer was added.
    json history = json::parse(read_all(home.file("data/orvo/conversation.json")));
    EXPECT_EQ(history.dump(), R"([{"content":"Anyone?","role":"user"}])");
}

}  // namespace
}  // namespace orvo::desktop

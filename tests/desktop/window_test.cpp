// The program itself: a real window on a private Xvfb display, the real engine beside it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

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

    // drive_window.py with `words` under a session bus of its own; true when every step passed.
    bool drive(const std::vector<std::string>& words) {
        std::vector<std::string> argv = {"/usr/bin/dbus-run-session", "--", "/usr/bin/python3", ORVO_DESKTOP_DRIVER};
        argv.insert(argv.end(), words.begin(), words.end());
        ProcessOutcome r = run_process(spec(argv, /*accessible=*/true));
        EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
        EXPECT_NE(r.out.find("all steps passed"), std::string::npos) << r.out;
        return r.exited && r.status == 0;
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

// A saved conversation far longer than the window, one of whose messages holds a NUL (a model
// may produce one): the transcript shows all of it, the NUL as U+FFFD, scrolled to the newest
// message at start-up and again after every answer; the stored message keeps its NUL.
TEST_F(Window, TranscriptFollowsTheConversation) {
    json history = json::array();
    for (int i = 0; i < 20; ++i) {
        history.push_back({{"role", "user"}, {"content", "Question " + std::to_string(i)}});
        history.push_back({{"role", "assistant"}, {"content", "Answer " + std::to_string(i) + "\nwith a second line"}});
    }
    const std::string with_nul = std::string("Answer with a ") + '\0' + " inside";
    history[11]["content"] = with_nul;
    write_test_file(home, "data/orvo/conversation.json", history.dump(2));

    ASSERT_TRUE(drive({"follow", ORVO_DESKTOP_BINARY}));
    json saved = json::parse(read_all(home.file("data/orvo/conversation.json")));
    ASSERT_EQ(saved.size(), 46u);
    EXPECT_EQ(saved[11]["content"], with_nul);
    EXPECT_EQ(saved[45]["content"], "10-4 = 6\nVerified by the native maths engine.");
}

// A saved conversation one of whose messages carries, beside its role and content, a field
// nested far deeper than a message (as another program may write): the window starts on it,
// a maths answer saves it, and the file then holds the whole conversation without that field,
// at the conversation's own size, so the next start reads it again.
TEST_F(Window, NestedFieldInTheSavedConversation) {
    const fs::path file = home.file("data/orvo/conversation.json");
    json messages = json::array();
    std::string text = "[";
    for (int i = 0; i < 20; ++i) {
        json message = {{"role", i % 2 ? "assistant" : "user"}, {"content", "Message " + std::to_string(i)}};
        messages.push_back(message);
        text += (i ? ",\n" : "\n") + message.dump();
        if (i == 5) text.insert(text.size() - 1, R"(,"extra":%)");  // the nested field goes at %
    }
    text += "\n]";
    const size_t at = text.find('%');
    auto save_and_check = [&](size_t depth) {
        fs::remove_all(file.parent_path());
        write_test_file(home, "data/orvo/conversation.json",
                        text.substr(0, at) + std::string(depth, '[') + std::string(depth, ']') + text.substr(at + 1));
        ASSERT_TRUE(drive({"maths", ORVO_DESKTOP_BINARY, "1+1", "1+1 = 2"}));
        EXPECT_FALSE(fs::exists(file.parent_path() / "conversation-unreadable.json"));
        // Read only a file of about the conversation's size.
        ASSERT_LT(fs::file_size(file), 16u << 10) << "saved " << fs::file_size(file) << " bytes";
        const std::string saved_text = read_all(file);
        json saved = json::parse(saved_text);
        ASSERT_EQ(saved.size(), 22u) << saved_text;
        for (size_t i = 0; i < 20; ++i) EXPECT_EQ(saved[i], messages[i]) << i;
        EXPECT_EQ(saved[20].dump(), R"({"content":"1+1","role":"user"})");
        EXPECT_EQ(saved[21]["calculation"]["summary"], "1+1 = 2");
        EXPECT_EQ(saved_text, saved.dump(2));  // no more than the messages, indented as before
    };
    for (size_t depth : {20'000u, 100'000u}) {
        SCOPED_TRACE(depth);
        save_and_check(depth);
    }
}

// Conversation files that cannot be read as one: start-up neither blocks nor reads without
// end, and the file is moved aside (named on standard error), so no later save replaces it.
TEST_F(Window, ConversationFileThatIsNoConversation) {
    const fs::path folder = home.file("data/orvo");
    const fs::path file = folder / "conversation.json";
    const fs::path aside = folder / "conversation-unreadable.json";
    struct Case {
        const char* name;
        const char* problem;
        std::function<void()> make;
        std::function<void()> check_aside;
    };
    const std::string damaged = R"([{"role":"user","content":"cut off)";
    const Case cases[] = {
        {"FIFO", "not a regular file", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         [&] { EXPECT_TRUE(fs::is_fifo(aside)); }},
        {"link to /dev/zero", "not a regular file", [&] { fs::create_symlink("/dev/zero", file); },
         [&] { EXPECT_EQ(fs::is_symlink(aside) ? fs::read_symlink(aside) : fs::path(), "/dev/zero"); }},
        {"past the size limit", "larger than 64 MiB",
         [&] {
             std::ofstream(file).put('[');
             fs::resize_file(file, (64u << 20) + 1);  // sparse: no disk space taken
         },
         [&] { EXPECT_EQ(fs::exists(aside) ? fs::file_size(aside) : 0, (64u << 20) + 1); }},
        {"damaged", "not a conversation", [&] { write_test_file(home, "data/orvo/conversation.json", damaged); },
         [&] { EXPECT_EQ(read_all(aside), damaged); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.make();
        BackgroundProcess desktop(spec({ORVO_DESKTOP_BINARY, "--smoke-test"}));
        ProcessOutcome r;
        if (!desktop.wait_exit(r, 120s)) {
            r = desktop.stop();
            ADD_FAILURE() << "start-up never ended: " << r.err;
            continue;
        }
        EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
        EXPECT_NE(r.out.find("GUI_READY "), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(std::string("The saved conversation could not be read (") + c.problem + "); it was kept as " +
                             aside.string() + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "left in place, to be replaced by the next save";
        c.check_aside();
    }
}

// The icon of the shown window titled "Orvo" of process `pid` as the X server holds it
// (_NET_WM_ICON: width, height, then ARGB pixels; 0 x 0 without one); nothing while no such
// window is shown.
struct WindowIcon {
    unsigned long width = 0, height = 0;
    std::vector<unsigned long> argb;
    unsigned long at(unsigned long x, unsigned long y) const { return argb[y * width + x]; }
};

std::optional<WindowIcon> icon_of_window(const std::string& display_name, pid_t pid) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return std::nullopt;
    std::optional<WindowIcon> icon;
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    const Atom icon_atom = XInternAtom(display, "_NET_WM_ICON", False);
    auto property = [&](::Window window, Atom name, long length) {
        Atom type;
        int format;
        unsigned long count = 0, after;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        if (XGetWindowProperty(display, window, name, 0, length, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            format == 32)
            values.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
        if (data) XFree(data);
        return values;
    };
    ::Window root, parent, *windows = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &windows, &count)) {
        for (unsigned int i = 0; i < count && !icon; ++i) {
            char* title = nullptr;
            XWindowAttributes attributes;
            const bool ours = property(windows[i], pid_atom, 1) == std::vector<unsigned long>{static_cast<unsigned long>(pid)} &&
                              XFetchName(display, windows[i], &title) && title && std::string(title) == "Orvo" &&
                              XGetWindowAttributes(display, windows[i], &attributes) && attributes.map_state == IsViewable;
            if (title) XFree(title);
            if (!ours) continue;
            icon = WindowIcon{};
            std::vector<unsigned long> values = property(windows[i], icon_atom, 1 << 20);
            if (values.size() >= 2 && values.size() >= 2 + values[0] * values[1])
                icon = WindowIcon{values[0], values[1],
                                  std::vector<unsigned long>(values.begin() + 2, values.begin() + 2 + values[0] * values[1])};
        }
        if (windows) XFree(windows);
    }
    XCloseDisplay(display);
    return icon;
}

// The icon lies beside the engine in the build and in the installed layout, and the window of
// either program carries it: the page's icon at 128 x 128, transparent corners, gold centre.
TEST_F(Window, IconInTheBuildAndTheInstall) {
    const std::string prefix = home.file("prefix");
    ProcessOutcome installed = run_process({.argv = {CMAKE_COMMAND_PATH, "--install", ORVO_BUILD_DIR, "--prefix", prefix}});
    ASSERT_TRUE(installed.exited && installed.status == 0) << installed.out << installed.err;
    for (const char* name : {"orvo", "orvo-desktop", "orvo.png"}) EXPECT_TRUE(fs::is_regular_file(prefix + "/bin/" + name)) << name;

    const fs::path build_dir = fs::path(ORVO_DESKTOP_BINARY).parent_path();
    EXPECT_TRUE(fs::is_regular_file(build_dir / "orvo.png"));
    EXPECT_EQ(fs::path(orvo_binary()).parent_path(), build_dir);
    for (const std::string& program : {std::string(ORVO_DESKTOP_BINARY), prefix + "/bin/orvo-desktop"}) {
        SCOPED_TRACE(program);
        BackgroundProcess desktop(spec({program}));
        std::optional<WindowIcon> icon;
        for (int attempt = 0; attempt < 600 && !icon && desktop.running(); ++attempt) {
            icon = icon_of_window(display.name(), desktop.pid());
            if (!icon) std::this_thread::sleep_for(100ms);
        }
        ProcessOutcome r = desktop.stop();
        EXPECT_TRUE(r.exited && r.status == 0) << r.err;
        ASSERT_TRUE(icon) << "the window never showed";
        ASSERT_EQ(icon->width, 128u) << "the window has no icon of the expected size";
        ASSERT_EQ(icon->height, 128u);
        EXPECT_EQ(icon->at(0, 0) >> 24, 0u);                // outside the rounded square
        EXPECT_EQ(icon->at(64, 64) & 0xFFFFFFFF, 0xFFC9962Bu);  // the gold disc
    }
}

}  // namespace
}  // namespace orvo::desktop

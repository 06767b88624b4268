// `orvo app` as a person or the desktop program starts it: the real binary on a loopback
// port, a scratch HOME, writer-made model files, and stub `curl`, `xdg-open` and `open`
// programs first on PATH (no network is ever used).
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/app_fixture.h"
#include "app/stand_in_hub.h"
#include "support/file_bytes.h"
#include "support/gguf_writer.h"
#include "support/paths.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"

extern char** environ;

namespace orvo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Calls fn(pid, state, parent pid) for every process listed in /proc.
template <class Fn>
void for_each_process(Fn fn) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_all(e.path().string() + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        fn(static_cast<pid_t>(std::stoi(name)), stat[close + 2], std::strtol(stat.c_str() + close + 4, nullptr, 10));
    }
}

// Children of `parent`: all of them, or only those that have ended and were not reaped.
int child_processes(pid_t parent, bool zombies_only) {
    int n = 0;
    for_each_process([&](pid_t, char state, long ppid) {
        if (ppid == parent && (!zombies_only || state == 'Z')) ++n;
    });
    return n;
}
int zombie_children(pid_t parent) { return child_processes(parent, true); }

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    for_each_process([&](pid_t pid, char, long ppid) {
        if (ppid == parent) out.push_back(pid);
    });
    return out;
}

// True once `pid` has ended (gone, or a zombie nobody reaps).
bool has_ended(pid_t pid) {
    std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// The stub client: records its arguments, writes a header line to the -D file, then copies
// the fixture to the -o file, fails with 22 ("fail" in the URL), waits for a go file ("slow"),
// or kills its shell ("vanish").
constexpr const char* kStubCurl = R"sh(#!/bin/sh
d=$(dirname "$0")/..
printf '%s\n' "$@" > "$d/curl-args"
out=""; url=""
while [ $# -gt 0 ]; do
  case "$1" in
    -o) out="$2"; shift 2;;
    -D) printf 'HTTP/1.1 200 OK\r\n\r\n' > "$2"; shift 2;;
    -C|-H|-w|--proto|--proto-redir) shift 2;;
    -*) shift;;
    *) url="$1"; shift;;
  esac
done
case "$url" in *fail*) echo "curl: (22) The requested URL returned error: 404" >&2; exit 22;; esac
case "$url" in *vanish*) kill -9 $PPID; exit 0;; esac
case "$url" in *slow*) printf 'abc' >> "$out"; while [ ! -e "$d/go" ]; do sleep 0.02; done;; esac
cat "$d/fixture.gguf" > "$out"
)sh";

// The real client, sent to the stand-in hub instead of the network: the hub's https URLs
// become plain http ones on the hub's loopback port (hence the https-only options go), every
// other argument reaches the client as the engine gave it.
constexpr const char* kHubClient = R"sh(#!/bin/sh
port=$(cat "${0%/*}/../hub-port")
n=$# skip=0
for a do
  if [ $skip = 1 ]; then skip=0; continue; fi
  case "$a" in
    --proto|--proto-redir) skip=1; continue;;
    https://huggingface.co/*) a="http://127.0.0.1:$port/${a#https://huggingface.co/}";;
  esac
  set -- "$@" "$a"
done
shift $n
exec /usr/bin/curl "$@"
)sh";

constexpr const char* kStubOpener = R"sh(#!/bin/sh
printf '%s %s\n' "${0##*/}" "$*" >> "${0%/*}/../opened"
)sh";

class AppBinary : public ::testing::Test {
protected:
    AppBinary() : models(home.file("m")), bin(home.file("bin")) {
        fs::create_directories(bin);
        write_test_file(home, "bin/curl", kStubCurl, 0755);
        write_test_file(home, "bin/xdg-open", kStubOpener, 0755);
        write_test_file(home, "bin/open", kStubOpener, 0755);
        GgufWriter().str("general.architecture", "llama").u32("llama.block_count", 1).write(home.file("fixture.gguf"));
    }
    ~AppBinary() override { stop(); }

    void start(std::vector<std::string> extra = {"--no-open"}, std::string path = "") {
        // Port 0: the banner names the port the app bound.
        std::vector<std::string> argv = {orvo_binary(), "app", "--port", "0", "--models-dir", models};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<std::string> env = {"HOME=" + home.path(), "PATH=" + (path.empty() ? bin + ":/usr/bin:/bin" : path)};
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).substr(0, 5) != "HOME=" && std::string_view(*e).substr(0, 5) != "PATH=")
                env.emplace_back(*e);
        std::vector<char*> a, en;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : env) en.push_back(s.data());
        en.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string out = home.file("stdout");
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(posix_spawn(&pid, a[0], &fa, nullptr, a.data(), en.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; i < 1000; ++i) {  // up to 20 s for the banner, written once it listens
            std::string banner = read_all(out);
            if (banner.find("\nModels folder: ") != std::string::npos) {
                port = static_cast<uint16_t>(std::stoul(banner.substr(banner.find("http://127.0.0.1:") + 17)));
                auto addr = parse_ip_address("127.0.0.1", port);
                ASSERT_TRUE(connect_tcp(*addr)) << banner;
                return;
            }
            std::this_thread::sleep_for(20ms);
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
    json state() {
        Answer a = ask(port, http_get("/api/state"));
        EXPECT_EQ(a.status, 200);
        return json::parse(a.body.empty() ? "{}" : a.body);
    }
    Answer pull(std::string_view url, std::string_view name, std::string extra = "") {
        return ask(port, http_post("/api/pull", R"({"url":")" + std::string(url) + R"(","name":")" + std::string(name) +
                                                    "\"" + extra + "}"));
    }
    // Polls the state until `done` holds for it (up to 10 s); returns the last state.
    template <typename F>
    json wait_state(F done) {
        json s;
        for (int i = 0; i < 500; ++i) {
            s = state();
            if (done(s)) return s;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "state never reached: " << s.dump();
        return s;
    }

    TempDir home;
    std::string models;
    std::string bin;
    uint16_t port = 0;
    pid_t pid = -1;
};

const std::string kUrl = "https://huggingface.co/org/repo/resolve/main/";

TEST_F(AppBinary, BannerFolderAndState) {
    start();
    EXPECT_EQ(read_all(home.file("stdout")),
              "Orvo app: http://127.0.0.1:" + std::to_string(port) + "\nModels folder: " + models + "\n");
    struct stat st;
    ASSERT_EQ(::stat(models.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // created private to the user
    json s = state();
    EXPECT_EQ(s["version"], "0.2.4");
    EXPECT_EQ(s["dir"], models);
    EXPECT_EQ(s["gpu_available"], false);
    EXPECT_EQ(ask(port, http_get("/api/state", "localhost.evil.example")).status, 403);
    EXPECT_EQ(ask(port, http_get("/v1/models", "localhost.evil.example")).status, 403);
    EXPECT_FALSE(fs::exists(home.file("opened")));  // --no-open opens nothing
}

TEST_F(AppBinary, LoadOfABrokenOrMissingFileFails) {
    start();
    GgufWriter().magic("GGUX").write(models + "/broken.gguf");  // the app made the folder
    Answer broken = ask(port, http_post("/api/load", R"({"name":"broken.gguf"})"));
    EXPECT_EQ(broken.status, 422);
    Answer missing = ask(port, http_post("/api/load", R"({"name":"missing.gguf"})"));
    EXPECT_EQ(missing.body, R"({"error":"Model file not found."})");
    EXPECT_EQ(state()["loaded"], "");
}

TEST_F(AppBinary, LoadChatUnload) {
    TinyModelOptions o;
    o.arch = "qwen2";
    o.vocab = TinyVocab::Bpe;
    fs::create_directories(models);
    write_tiny_model(o, models + "/tiny-qwen.gguf");
    start({"--no-open", "--cpu"});
    Answer load = ask(port, http_post("/api/load", R"({"name":"tiny-qwen.gguf"})"));
    ASSERT_EQ(load.body, R"({"ok":true})");
    json s = state();
    EXPECT_EQ(s["loaded"], "tiny-qwen.gguf");
    EXPECT_EQ(s["backend"], "cpu");
    EXPECT_EQ(s["ctx"], 256);  // the request's 4096, capped at the model's context length

    const std::string chat = R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4,"temperature":0})";
    Answer whole = ask(port, http_post("/v1/chat/completions", chat, ""));
    EXPECT_EQ(whole.status, 200) << whole.body;
    json reply = json::parse(whole.body);
    EXPECT_EQ(reply["model"], "tiny-qwen.gguf");
    EXPECT_LE(reply["usage"]["completion_tokens"].get<int>(), 4);
    Answer streamed = ask(port, http_post("/v1/chat/completions",
                                          R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4,"stream":true})", ""));
    EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos);
    s = state();
    EXPECT_GT(s["last"]["prompt_tokens"].get<int>(), 0);

    EXPECT_EQ(ask(port, http_post("/api/delete", R"({"name":"tiny-qwen.gguf"})")).status, 409);
    EXPECT_EQ(ask(port, http_post("/api/unload", "")).body, R"({"ok":true})");
    EXPECT_EQ(ask(port, http_post("/v1/chat/completions", chat, "")).status, 503);

    // A failed load leaves no model loaded, even after a good one.
    ASSERT_EQ(ask(port, http_post("/api/load", R"({"name":"tiny-qwen.gguf"})")).status, 200);
    GgufWriter().magic("GGUX").write(models + "/broken.gguf");
    EXPECT_EQ(ask(port, http_post("/api/load", R"({"name":"broken.gguf"})")).status, 422);
    EXPECT_EQ(state()["loaded"], "");
    EXPECT_EQ(ask(port, http_post("/v1/chat/completions", chat, "")).status, 503);
}

TEST_F(AppBinary, OpensThePageUnlessTold) {
    start({});
    // Up to 20 s each: the opener is a shell that a loaded machine may start late. Its line is
    // whole once it ends with a line break (the file exists before the line is written).
    const auto opened_line = [&] {
        std::string line;
        for (int i = 0; i < 1000 && !(line = read_all(home.file("opened"))).ends_with('\n'); ++i)
            std::this_thread::sleep_for(20ms);
        return line;
    };
    EXPECT_EQ(opened_line(), "xdg-open http://127.0.0.1:" + std::to_string(port) + "\n");
    // The state route reaps the opener once it has ended (it may still be running when its
    // line is written): soon no child is left, running or not.
    int children = -1;
    for (int i = 0; i < 1000 && children != 0; ++i) {
        state();
        children = child_processes(pid, false);
        if (children != 0) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(children, 0);
    // Without xdg-open on PATH, `open` opens it.
    fs::remove(bin + "/xdg-open");
    stop();
    fs::remove(home.file("opened"));
    start({}, bin);
    EXPECT_EQ(opened_line(), "open http://127.0.0.1:" + std::to_string(port) + "\n");
}

TEST_F(AppBinary, BusyPortEndsTheCommandWithoutOpeningAPage) {
    auto addr = parse_ip_address("127.0.0.1", 0);
    auto busy = listen_tcp(*addr, 1);
    ASSERT_TRUE(busy);
    auto r = run_process({.argv = {orvo_binary(), "app", "--port", std::to_string(local_port(*busy)), "--models-dir", models},
                          .env_set = {"HOME=" + home.path(), "PATH=" + bin + ":/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: AddressInUse\n");
    EXPECT_EQ(r.out, "");  // no banner for a server that never ran
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(home.file("opened")));
}

TEST_F(AppBinary, BadPortEndsTheCommand) {
    for (std::string port : {"70000", "12ab"}) {
        auto r = run_orvo({"app", "--no-open", "--port", "1", "--port", port, "--models-dir", models});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "error: bad value for --port: \"" + port + "\"\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(AppBinary, PullCompletes) {
    start();
    Answer a = pull(kUrl + "slow.gguf", "tiny.gguf", R"(,"total":4096)");
    ASSERT_EQ(a.body, R"({"ok":true})");
    EXPECT_EQ(pull(kUrl + "slow.gguf", "tiny.gguf").body, R"({"error":"already downloading"})");
    json s = wait_state([](const json& s) { return !s["downloads"].empty() && s["downloads"][0]["bytes"] == 3; });
    EXPECT_EQ(s["downloads"], json::parse(R"([{"name":"tiny.gguf","bytes":3,"total":4096}])"));
    EXPECT_TRUE(s["models"].empty());  // the partial file is never listed

    // The child got the URL as an argument of its own, https only, no globbing.
    std::string args = read_all(home.file("curl-args"));
    // Nothing was left to continue: the transfer starts from zero and records the headers.
    for (std::string_view want : {"--globoff\n", "--proto\n=https\n", "--proto-redir\n=https\n", "--fail\n"})
        EXPECT_NE(args.find(want), std::string::npos) << want;
    EXPECT_EQ(args.find("-C\n"), std::string::npos) << args;
    EXPECT_NE(args.find("\n-D\n" + models + "/tiny.gguf.part.headers\n"), std::string::npos) << args;
    EXPECT_NE(args.find("\n" + kUrl + "slow.gguf\n"), std::string::npos) << args;
    EXPECT_NE(args.find("\n" + models + "/tiny.gguf.part\n"), std::string::npos) << args;

    write_test_file(home, "go", "");
    s = wait_state([](const json& s) { return s["downloads"].empty(); });
    ASSERT_EQ(s["models"].size(), 1u);
    EXPECT_EQ(s["models"][0]["name"], "tiny.gguf");
    EXPECT_EQ(read_all(models + "/tiny.gguf"), read_all(home.file("fixture.gguf")));
    EXPECT_FALSE(fs::exists(models + "/tiny.gguf.part"));
    EXPECT_FALSE(fs::exists(models + "/tiny.gguf.part.headers"));  // the record goes with the partial file
    EXPECT_TRUE(s["failed"].empty());
    EXPECT_EQ(pull(kUrl + "x.gguf", "tiny.gguf").body, R"({"error":"already downloaded"})");
}

TEST_F(AppBinary, FailedPullIsReportedOnce) {
    start();
    for (std::string_view name : {"fail.gguf", "vanish.gguf"}) {
        ASSERT_EQ(pull(kUrl + std::string(name), name).body, R"({"ok":true})") << name;
        json s = wait_state([](const json& s) { return !s["failed"].empty(); });
        EXPECT_EQ(s["failed"], json::array({name})) << name;
        EXPECT_TRUE(s["downloads"].empty());
        s = state();
        EXPECT_TRUE(s["failed"].empty()) << name;  // reported exactly once
        EXPECT_FALSE(fs::exists(models + "/" + std::string(name) + ".failed"));
        EXPECT_FALSE(fs::exists(models + "/" + std::string(name) + ".part"));
        EXPECT_FALSE(fs::exists(models + "/" + std::string(name) + ".part.headers"));
        EXPECT_TRUE(s["models"].empty());
    }
    // A new pull of a failed name is accepted.
    EXPECT_EQ(pull(kUrl + "ok.gguf", "fail.gguf").body, R"({"ok":true})");
    wait_state([](const json& s) { return s["models"].size() == 1 && s["downloads"].empty(); });
    EXPECT_EQ(zombie_children(pid), 0);  // every download child was reaped
}

TEST_F(AppBinary, PullWritesNoMarkerAndIgnoresAnOldOne) {
    start();
    // A link planted where a failure marker would go points outside the models folder: the
    // failed pull must not write through it.
    write_test_file(home, "outside", "keep");
    fs::create_symlink(home.file("outside"), models + "/fail.gguf.failed");
    ASSERT_EQ(pull(kUrl + "fail.gguf", "fail.gguf").body, R"({"ok":true})");
    json s = wait_state([](const json& s) { return !s["failed"].empty(); });
    EXPECT_EQ(s["failed"], json::array({"fail.gguf"}));
    EXPECT_EQ(read_all(home.file("outside")), "keep");
    EXPECT_FALSE(fs::is_symlink(models + "/fail.gguf.failed"));  // the old marker was removed

    // A marker left by an earlier run does not fail a new pull of that name while it runs.
    write_test_file(home, "m/slow.gguf.failed", "failed\n");
    ASSERT_EQ(pull(kUrl + "slow.gguf", "slow.gguf").body, R"({"ok":true})");
    s = wait_state([](const json& s) { return !s["downloads"].empty() && s["downloads"][0]["bytes"] == 3; });
    EXPECT_TRUE(s["failed"].empty());
    write_test_file(home, "go", "");
    s = wait_state([](const json& s) { return s["downloads"].empty(); });
    EXPECT_TRUE(s["failed"].empty());
    ASSERT_EQ(s["models"].size(), 1u);
    EXPECT_EQ(read_all(models + "/slow.gguf"), read_all(home.file("fixture.gguf")));
    EXPECT_EQ(zombie_children(pid), 0);
}

TEST_F(AppBinary, PullRefusals) {
    start();
    const std::string refused = R"({"error":"only huggingface.co model files can be downloaded"})";
    std::string long_url = kUrl + std::string(400 - kUrl.size() - 5, 'a') + ".gguf";
    ASSERT_EQ(long_url.size(), 400u);
    struct Case {
        std::string url;
        std::string name;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {long_url + "x", "a.gguf", refused},
        {"https://huggingface.co/", "a.gguf", refused},
        {"http://huggingface.co/o/r/resolve/main/a.gguf", "a.gguf", refused},
        {"https://huggingface.co.evil.example/o/resolve/a.gguf", "a.gguf", refused},
        {kUrl + "a b.gguf", "a.gguf", refused},
        {kUrl + "a$(id).gguf", "a.gguf", refused},
        {kUrl + "a;id.gguf", "a.gguf", refused},
        {kUrl + "a`id`.gguf", "a.gguf", refused},
        {kUrl + "a|id.gguf", "a.gguf", refused},
        {kUrl + "a&b.gguf", "a.gguf", refused},
        {kUrl + "a.gguf", "../a.gguf", R"({"error":"invalid file name"})"},
        {kUrl + "a.gguf", "a b.gguf", R"({"error":"invalid file name"})"},
        // A NUL byte (sent as \u0000) would cut the name or the URL short.
        {kUrl + "a.gguf", std::string("n.gguf\0x", 8), R"({"error":"invalid file name"})"},
        {kUrl + std::string("a\0.gguf", 7), "a.gguf", refused},
        {long_url, "long.gguf", R"({"ok":true})"},
        {kUrl + "%5B1-9%5D-\xC3\xA9.gguf", "pct.gguf", R"({"ok":true})"},
    };
    for (const Case& c : cases) {
        json body = {{"url", c.url}, {"name", c.name}};
        Answer a = ask(port, http_post("/api/pull", body.dump()));
        EXPECT_EQ(a.body, c.reply) << c.url;
    }
    EXPECT_EQ(ask(port, http_post("/api/pull", R"({"url":"x"})")).body, R"({"error":"invalid JSON"})");
    wait_state([](const json& s) { return s["models"].size() == 2; });
}

// Interrupted downloads against the stand-in hub with the real client: a partial file is
// continued only as the remote file it was part of (If-Range with the validator recorded when
// its transfer began); a changed file, a file without validators and a partial file without a
// record are fetched whole, so no installed file ever mixes two versions.
class AppPullResume : public AppBinary {
protected:
    void SetUp() override {
        if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
        ASSERT_NE(hub.port(), 0);
        write_test_file(home, "bin/curl", kHubClient, 0755);
        write_test_file(home, "hub-port", std::to_string(hub.port()));
    }
    // A 256 KiB file whose bytes tell the version and the place.
    static std::string version_bytes(int version) {
        std::string b = "GGUF";
        for (uint32_t i = 0; b.size() < (256u << 10); ++i) b += std::to_string(version) + ":" + std::to_string(i) + ";";
        b.resize(256u << 10);
        return b;
    }
    // Ends the app and its download child at once, as a machine switched off would: the
    // partial file and its record stay behind, and no later state request reaps the child.
    void switch_off() {
        std::vector<pid_t> tree = children_of(pid);
        for (size_t i = 0; i < tree.size(); ++i)
            for (pid_t c : children_of(tree[i])) tree.push_back(c);
        ::kill(pid, SIGKILL);
        int st;
        ::waitpid(pid, &st, 0);
        pid = -1;
        for (pid_t p : tree) ::kill(p, SIGKILL);
        for (pid_t p : tree)
            for (int i = 0; i < 500 && !has_ended(p); ++i) std::this_thread::sleep_for(10ms);
    }
    // Pulls NAME and waits until the download has ended; the state then.
    json pull_to_the_end(const std::string& name) {
        EXPECT_EQ(pull(kUrl + name, name).body, R"({"ok":true})");
        return wait_state([](const json& s) { return s["downloads"].empty(); });
    }
    std::vector<StandInHub::Seen> storage_requests() {
        std::vector<StandInHub::Seen> out;
        for (const auto& r : hub.requests())
            if (r.path.starts_with("/cdn/")) out.push_back(r);
        return out;
    }

    StandInHub hub;
};

TEST_F(AppPullResume, AnInterruptedPullContinuesOnlyTheSameRemoteFile) {
    using V = StandInHub::Validators;
    struct Case {
        const char* what;
        V validators;
        bool changed;         // the hub serves a new version at the second pull
        std::string if_range; // what the continuation sends; "" = no continuation at all
    };
    const Case cases[] = {
        {"unchanged, strong ETag", V::StrongEtag, false, StandInHub::etag(1)},
        {"changed, strong ETag", V::StrongEtag, true, StandInHub::etag(1)},
        // A weak ETag cannot serve for a range: the date does (with the size).
        {"unchanged, weak ETag and date", V::WeakEtagAndDate, false, StandInHub::last_modified(1)},
        {"changed, weak ETag and date", V::WeakEtagAndDate, true, StandInHub::last_modified(1)},
        {"changed, no validators", V::None, true, ""},
    };
    const std::string v1 = version_bytes(1), v2 = version_bytes(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "m.gguf";
        fs::remove_all(models);
        hub.serve(v1, c.validators, 1);
        hub.stall_next_after(100000);
        start();
        ASSERT_EQ(pull(kUrl + name, name).body, R"({"ok":true})");
        wait_state([](const json& s) { return !s["downloads"].empty() && s["downloads"][0]["bytes"] > 0; });
        switch_off();
        hub.release();
        const uint64_t kept = fs::file_size(models + "/" + name + ".part");
        ASSERT_GT(kept, 0u);
        ASSERT_LT(kept, v1.size());
        EXPECT_TRUE(fs::exists(models + "/" + name + ".part.headers"));

        if (c.changed) hub.serve(v2, c.validators, 2);  // same name, same size, new bytes
        hub.forget_requests();
        start();
        json s = pull_to_the_end(name);
        EXPECT_TRUE(s["failed"].empty()) << s.dump();
        const std::string installed = read_all(models + "/" + name);
        EXPECT_EQ(installed.size(), v1.size());
        EXPECT_TRUE(installed == (c.changed ? v2 : v1)) << "a file mixing two versions was installed";
        EXPECT_FALSE(fs::exists(models + "/" + name + ".part"));
        EXPECT_FALSE(fs::exists(models + "/" + name + ".part.headers"));

        // What the hub's storage saw: the continuation (Range from the kept size, with the
        // validator), then, when the file had changed, the whole file from zero.
        const auto seen = storage_requests();
        std::vector<StandInHub::Seen> want;
        if (!c.if_range.empty()) want.push_back({"/cdn/" + name, "bytes=" + std::to_string(kept) + "-", c.if_range});
        if (c.if_range.empty() || c.changed) want.push_back({"/cdn/" + name, "", ""});
        EXPECT_EQ(seen.size(), want.size());
        for (size_t i = 0; i < std::min(want.size(), seen.size()); ++i) {
            EXPECT_EQ(seen[i].range, want[i].range) << i;
            EXPECT_EQ(seen[i].if_range, want[i].if_range) << i;
        }
        stop();
    }
}

// A partial file of another download of the same name, without the record of its transfer
// (left by an older version, or copied in): nothing says what it was part of, so the pull
// starts from zero instead of continuing it. A record that is a link (planted in a shared
// folder, here naming the hub's current ETag) is no record either, and is removed.
TEST_F(AppPullResume, APartialFileWithoutItsRecordIsFetchedWhole) {
    const std::string v1 = version_bytes(1);
    hub.serve(v1, StandInHub::Validators::StrongEtag, 1);
    const std::string dump = write_test_file(
        home, "dump", "HTTP/1.1 200 OK\r\nETag: " + StandInHub::etag(1) + "\r\nContent-Length: 262144\r\n\r\n");
    for (bool linked_record : {false, true}) {
        SCOPED_TRACE(linked_record ? "a linked record" : "no record");
        fs::remove_all(models);
        fs::create_directories(models);
        write_test_file(home, "m/m.gguf.part", version_bytes(7).substr(0, 5000));
        if (linked_record) fs::create_symlink(dump, models + "/m.gguf.part.headers");
        hub.forget_requests();
        start();
        json s = pull_to_the_end("m.gguf");
        EXPECT_TRUE(s["failed"].empty()) << s.dump();
        EXPECT_TRUE(read_all(models + "/m.gguf") == v1);
        EXPECT_FALSE(fs::exists(models + "/m.gguf.part.headers") || fs::is_symlink(models + "/m.gguf.part.headers"));
        const auto seen = storage_requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].range, "");
        stop();
    }
    EXPECT_NE(read_all(dump).find("ETag"), std::string::npos);  // the link's target is untouched
}

}  // namespace
}  // namespace orvo::test

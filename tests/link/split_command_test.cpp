// Model commands split across real `orvo link worker` processes: the same text and logits as a
// local run, the set-up's refusals, and a worker lost during run, chat and serve.

#include <gtest/gtest.h>

#include <thread>

#include "common/net.h"
#include "link_fixture.h"
#include "support/background_process.h"
#include "support/tiny_arch.h"

namespace orvo::test {
namespace {

// The seed picks the weights, so two seeds give files with different fingerprints. A layer count
// of 0 keeps the architecture's own count.
std::string write_model(const TempDir& dir, const std::string& arch, const std::string& name = "m.gguf",
                        uint64_t seed = 7, uint64_t layers = 0) {
    TinyModelOptions o = tiny_arch_options(arch);
    o.context_length = 2048;
    o.seed = seed;
    if (layers != 0) o.n_layers = layers;
    write_tiny_model(o, dir.file(name));
    return dir.file(name);
}

// The link key and delay variables are removed from the child's environment so the test's
// surroundings cannot supply them. Entries in `env` are then set on top, which is how a case
// brings the delay back.
ProcessOutcome run_engine(std::vector<std::string> args, std::vector<std::string> env = {}, std::string input = {}) {
    RunSpec spec;
    spec.argv = {orvo_binary()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env_unset = {"ORVO_LINK_KEY", "ORVO_LINK_DELAY_MS"};
    spec.env_set = std::move(env);
    spec.input = std::move(input);
    return run_process(spec);
}

TEST(SplitCommand, RunAndLogitsMatchALocalRun) {
    TempDir dir;
    const std::string m = write_model(dir, "qwen3", "m.gguf", 7, 4);
    const std::string key = key_file(dir);
    // The two workers use different thread counts, and the split outputs must still match the
    // local run byte for byte.
    WorkerProcess a(m, {"--key-file", key, "-t", "2"}), b(m, {"--key-file", key, "-t", "1"});
    ASSERT_TRUE(a.ready() && b.ready()) << a.err() << b.err();
    const std::vector<std::string> gen = {"-p", "Hello there, how are you?", "-n", "40", "--temp", "0.8",
                                          "--seed", "42", "-t", "2", "-q"};
    auto with = [&](std::vector<std::string> base, std::vector<std::string> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    std::vector<std::string> run = with({"run", m}, gen), logits = {"logits", m, "-p", "Hello there", "-t", "2"};
    // The local run is the reference: every split case must give the same output and the same
    // logits.
    auto local_run = run_engine(with(run, {"--no-spec"})), local_logits = run_engine(logits);
    ASSERT_EQ(local_run.status, 0) << local_run.err;
    ASSERT_FALSE(local_run.out.empty());
    struct Case {
        const char* what;
        std::vector<std::string> link;
    } cases[] = {
        {"one worker", {"--link", a.address(), "--link-key-file", key}},
        {"two workers", {"--link", a.address() + ", " + b.address(), "--link-layers", "1,3", "--link-key-file", key}},
    };
    for (const Case& c : cases) {
        auto r = run_engine(with(run, c.link));
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(r.out, local_run.out) << c.what;
        auto l = run_engine(with(logits, c.link));
        EXPECT_EQ(l.status, 0) << c.what << l.err;
        EXPECT_EQ(l.out, local_logits.out) << c.what;
    }
    // Worker a is loaded twice, once alone and once as the first of two, so both of its layer
    // ranges must appear on its output.
    EXPECT_TRUE(a.wait_for("link: coordinator connected, serving layers 2..4 of 4\n", true)) << a.out();
    EXPECT_TRUE(a.wait_for("link: coordinator connected, serving layers 1..3 of 4\n", true)) << a.out();
    EXPECT_TRUE(b.wait_for("link: coordinator connected, serving layers 3..4 of 4\n", true)) << b.out();
    // Every coordinator ended its session with the end message.
    EXPECT_EQ(a.out().find("disconnected"), std::string::npos) << a.out();
    // The worker still reports the range of its last load.
    auto status = run_engine({"link", "status", a.address(), "--key-file", key});
    EXPECT_TRUE(status.out.ends_with(", serving layers 1..3\n")) << status.out << status.err;
}

TEST(SplitCommand, SetUpRefusals) {
    TempDir dir;
    const std::string m = write_model(dir, "llama", "m.gguf", 7, 4);
    // A second seed gives the worker a file whose fingerprint differs from m's.
    const std::string other = write_model(dir, "llama", "other.gguf", 8, 4);
    const std::string g4 = write_model(dir, "gemma4", "g4.gguf");
    const std::string key = key_file(dir), wrong = key_file(dir, kOtherCode, "wrong.key");
    // The worker loads `other`: the first case (m) fails on the fingerprint, while the fourth
    // case, with `other` and the right key, loads it and then fails on the second address.
    WorkerProcess worker(other, {"--key-file", key});
    ASSERT_TRUE(worker.ready()) << worker.err();
    worker.wait_rejection_interval();  // the wrong key's warning below is written in full
    // `closed` is a port that was free a moment ago, so nothing listens there and connecting
    // fails.
    const std::string addr = worker.address(), closed = "127.0.0.1:" + std::to_string(free_port());
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"logits", m, "-p", "x", "--link", addr, "--link-key-file", key},
         "error: Orvo Link: " + addr +
             ": model file differs from the coordinator's (fingerprint mismatch); use the same GGUF on both "
             "machines\nerror: cannot load " + m + ": PeerError\n"},
        {{"logits", other, "-p", "x", "--link", addr, "--link-key-file", wrong},
         "error: Orvo Link: " + addr +
             ": the peer refused the pairing code (check the key) or closed the connection\nerror: cannot load " +
             other + ": PeerRejected\n"},
        {{"logits", g4, "-p", "x", "--link", addr + "," + closed, "--link-key-file", key},
         "error: Orvo Link: Gemma 4 can be split between two machines, not three or more\nerror: cannot load " + g4 +
             ": BadSplit\n"},
        // The second worker cannot be reached: the first gets the end message.
        {{"logits", other, "-p", "x", "--link", addr + "," + closed, "--link-key-file", key},
         "error: Orvo Link: cannot reach " + closed + ": CannotConnect\nerror: cannot load " + other +
             ": CannotConnect\n"},
    };
    for (const Case& c : cases) {
        auto r = run_engine(c.args);
        // Every set-up refusal exits with status 1, writes nothing to standard output, and writes
        // exactly the expected error lines.
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // Only the fourth case gets past set-up on this worker. With no "disconnected" line, that
    // coordinator ended its session with the end message when it could not reach the second
    // worker.
    EXPECT_TRUE(worker.wait_for("link: coordinator connected, serving layers 1..3 of 4\n", true)) << worker.out();
    EXPECT_EQ(worker.out().find("disconnected"), std::string::npos) << worker.out();
    // The wait for the rejection interval above ensures this warning is written in full rather
    // than folded into a count.
    EXPECT_TRUE(worker.wait_for("link: a peer without the right pairing code was rejected")) << worker.err();
}

// The independent peer as a coordinator: its own fingerprint of the file, the mode-0 pipeline,
// half-precision rows, and requests the worker must refuse without stopping.
TEST(SplitCommand, IndependentPeerDrivesTheWorker) {
    TempDir dir;
    // Each scenario is passed as "name=path" so the peer works from the model file itself.
    const std::string m = write_model(dir, "llama", "m.gguf", 7, 3);
    WorkerProcess worker(m, {"--key-file", key_file(dir)});
    ASSERT_TRUE(worker.ready()) << worker.err();
    struct Case {
        std::string scenario, worker_line;
    } cases[] = {
        {"setup-size", "link: session ended: BadFrame"},
        {"fingerprint", ""},
        {"pipeline", ""},
        {"f16", ""},
        {"context-full", ""},
        {"n0", "link: session ended: BadFrame"},
        {"n33", "link: session ended: BadFrame"},
        {"mode3", "link: session ended: BadFrame"},
        {"byte-more", "link: session ended: BadFrame"},
        {"byte-less", "link: session ended: BadFrame"},
        {"kv-layer", "link: session ended: BadFrame"},
        {"id-vocab", "link: session ended: BadFrame"},
        {"second-setup", "link: session ended: BadFrame"},
    };
    std::vector<std::string> scenarios;
    std::string expected;
    for (const Case& c : cases) {
        scenarios.push_back(c.scenario + "=" + m);
        expected += c.scenario + " ok\n";
    }
    // The peer prints "<scenario> ok" for each scenario, in order, and exits with 0 only when all
    // of them passed.
    auto r = run_peer(worker.port(), kTestCode, scenarios);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, expected) << r.err;
    const std::string err = worker.err();
    // The warnings must appear in the order of the cases. Moving one past each match ensures that
    // several identical "BadFrame" lines are each found separately, not matched against the same
    // occurrence.
    size_t at = 0;
    for (const Case& c : cases) {
        if (c.worker_line.empty()) continue;
        at = err.find("warning: " + c.worker_line + "\n", at);
        ASSERT_NE(at, std::string::npos) << c.scenario << "\n" << err;
        ++at;
    }
    // None of the refused requests stopped the worker process.
    EXPECT_TRUE(worker.running());
    // The ready replies were logged; the set-up was loaded once and kept.
    EXPECT_NE(worker.out().find("link: coordinator connected, serving layers 1..3 of 3\n"), std::string::npos);
}

// Standard error for run and chat must end with this line when the link is lost.
constexpr const char* kLinkLost =
    "error: the link to a worker machine was lost; the model's later layers are unavailable. Restart the worker and "
    "reload the model.\n";

// The worker goes away in the middle of a long generation (the emulated delay keeps each
// token at 20 ms or more).
TEST(SplitCommand, LostWorkerEndsRunAndChat) {
    TempDir dir;
    const std::string m = write_model(dir, "llama");
    const std::string key = key_file(dir);
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string err_before;  // what precedes the link-lost line on standard error
    } cases[] = {
        {{"run", m, "-p", "Hello", "-n", "1000", "--temp", "0"}, "", "\n"},
        {{"chat", m, "-n", "1000", "--temp", "0"}, "Hello\nAgain\n", "\n[error: LinkDown]\n\n"},
    };
    for (const Case& c : cases) {
        // Each case kills its worker, so each case starts a fresh one.
        WorkerProcess worker(m, {"--key-file", key});
        ASSERT_TRUE(worker.ready()) << worker.err();
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--link", worker.address(), "--link-key-file", key, "--no-spec"});
        // The kill lands 400 ms after the coordinator connected. At 20 ms or more per token, 1000
        // tokens take at least 20 s, so generation is still under way.
        std::thread killer([&] {
            ASSERT_TRUE(worker.wait_for("coordinator connected", true));
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            worker.kill();
        });
        auto r = run_engine(args, {"ORVO_LINK_DELAY_MS=20"}, c.input);
        killer.join();
        EXPECT_TRUE(r.exited);
        // Status 2 for a lost link, against 1 for the set-up refusals in the test above.
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(r.err.ends_with(c.err_before + kLinkLost)) << r.err;
        EXPECT_TRUE(r.out.ends_with("\n"));
    }
}

// POST /v1/chat/completions on 127.0.0.1:port; returns the whole response.
std::string post_chat(uint16_t port) {
    // Returns an empty string when connecting or sending fails, which makes the callers' prefix
    // checks fail.
    auto addr = parse_ip_address("127.0.0.1", port);
    auto s = connect_tcp(*addr);
    if (!s) return {};
    (void)set_socket_timeouts(s->fd(), 30000, 30000);
    const std::string body = R"({"messages":[{"role":"user","content":"Hello"}],"max_tokens":8,"temperature":0})";
    // "Connection: close" makes the server close after its reply, so the read loop below ends on a
    // zero-length read. A read error ends it too.
    const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                            "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!send_all(s->fd(), req.data(), req.size())) return {};
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = receive_some(s->fd(), buf, sizeof buf);
        if (!n || *n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

TEST(SplitCommand, ServeAnswers502OnceTheWorkerIsGone) {
    TempDir dir;
    const std::string m = write_model(dir, "llama");
    const std::string key = key_file(dir);
    WorkerProcess worker(m, {"--key-file", key});
    ASSERT_TRUE(worker.ready()) << worker.err();
    RunSpec spec;
    // Port 0 lets the server pick its own port, which is then read from the URL it prints.
    spec.argv = {orvo_binary(), "serve", m, "--port", "0", "--link", worker.address(), "--link-key-file", key};
    spec.env_unset = {"ORVO_LINK_KEY", "ORVO_LINK_DELAY_MS"};
    BackgroundProcess serve(spec);
    ASSERT_TRUE(serve.wait_for_output("http://")) << serve.err();
    const uint16_t port = port_in_url(serve.out());
    // While the worker is up, a request gets a normal 200 answer.
    const std::string ok = post_chat(port);
    EXPECT_TRUE(ok.starts_with("HTTP/1.1 200")) << ok;
    worker.kill();
    for (int i = 0; i < 2; ++i) {  // the loss, then every later request
        const std::string lost = post_chat(port);
        EXPECT_TRUE(lost.starts_with("HTTP/1.1 502")) << lost;
        EXPECT_NE(lost.find("the link to a worker machine was lost"), std::string::npos) << lost;
    }
    // The server keeps running after the link is lost and answers each request with 502.
    EXPECT_TRUE(serve.running());
}

}  // namespace
}  // namespace orvo::test

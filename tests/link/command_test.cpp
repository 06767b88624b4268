// `orvo link` through the real binary: help, pair, the worker's and status's refusals, a real
// worker answering status, wrong keys on both sides, and the independent Python peer.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <utility>

#include "link/command.h"
#include "link_fixture.h"
#include "support/tiny_arch.h"

namespace orvo::test {
namespace {

std::string write_model(const TempDir& dir) {
    TinyModelOptions o = tiny_arch_options("llama");
    write_tiny_model(o, dir.file("m.gguf"));
    return dir.file("m.gguf");
}

ProcessOutcome run_link(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    RunSpec spec;
    spec.argv = {orvo_binary(), "link"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env_unset = {"ORVO_LINK_KEY", "ORVO_LINK_DELAY_MS"};
    spec.env_set = std::move(env);
    return run_process(spec);
}

TEST(LinkCommand, HelpAndRefusals) {
    TempDir dir;
    const std::string m = write_model(dir);
    const std::string key = key_file(dir);
    const std::string help(kLinkHelpText);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{}, 0, help, ""},
        {{"frob"}, 2, "", "unknown link command: frob\n" + help},
        {{"worker"}, 2, "", "usage: orvo link worker MODEL.gguf [--listen ADDR:PORT] [--key-file FILE]\n"},
        {{"worker", "--listen", "127.0.0.1:1"}, 2, "",
         "usage: orvo link worker MODEL.gguf [--listen ADDR:PORT] [--key-file FILE]\n"},
        // An option without its value is an unknown option.
        {{"worker", m, "--listen"}, 2, "", "unknown option: --listen\n"},
        {{"worker", m, "--bogus"}, 2, "", "unknown option: --bogus\n"},
        {{"worker", m, "--key", "AAAA0"}, 1, "",
         "the pairing key is not valid (it is 26 letters and digits, from `orvo link pair`)\n"},
        {{"worker", m, "--key-file", dir.file("absent")}, 1, "",
         "cannot read the key file " + dir.file("absent") + ": FileNotFound\n"},
        {{"worker", m, "--key-file", write_test_file(dir, "bad.key", "not a code\n")}, 1, "",
         "the pairing key is not valid (it is 26 letters and digits, from `orvo link pair`)\n"},
        {{"worker", dir.file("none.gguf"), "--key-file", key}, 1, "",
         "cannot open " + dir.file("none.gguf") + ": FileNotFound\n"},
        {{"worker", m, "--key-file", key, "-t", "x"}, 1, "", "error: InvalidCharacter\n"},
        // A host name is not an address: the banner (with the reachability note) comes first.
        {{"worker", m, "--key-file", key, "--listen", "localhost:11900"}, 1,
         "orvo link worker for m.gguf\nlistening on localhost:11900\nnote: this port is reachable from your network; "
         "only a peer holding the pairing code is accepted\n",
         "worker stopped: BadAddress\n"},
        {{"status"}, 2, "", "usage: orvo link status ADDR:PORT --key-file FILE\n"},
        {{"status", "127.0.0.1:9"}, 1, "", "needs --key-file FILE or ORVO_LINK_KEY (or --key CODE)\n"},
        {{"status", "127.0.0.1:9", "--key", "nope"}, 1, "", "the pairing key is not valid\n"},
        {{"status", "localhost:9", "--key-file", key}, 1, "", "cannot reach localhost:9: BadAddress\n"},
        {{"status", "127.0.0.1:" + std::to_string(free_port()), "--key-file", key}, 1, "", ""},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const auto& a : c.args) what += a + " ";
        auto r = run_link(c.args);
        EXPECT_TRUE(r.exited) << what;
        EXPECT_EQ(r.status, c.status) << what << r.err;
        EXPECT_EQ(r.out, c.out) << what;
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err) << what;
        } else if (c.status == 1) {
            EXPECT_TRUE(r.err.find(": CannotConnect\n") != std::string::npos) << r.err;
        }
    }
}

// A key file that is not a regular file is refused at once, named with its kind, wherever a
// key file is taken: a FIFO nobody writes to used to block the command for ever (so each run
// is killed after 60 s), a directory was called an invalid key.
TEST(LinkCommand, KeyFilesThatAreNotFilesAreRefusedAtOnce) {
    TempDir dir;
    const std::string m = write_model(dir);
    const std::string fifo = dir.file("pairing.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.file("keys");
    std::filesystem::create_directories(folder);
    const std::string addr = "127.0.0.1:" + std::to_string(free_port());
    struct Case {
        std::vector<std::string> args;  // after the program; FILE stands for the key file
        int status;
        std::string prefix;  // of the message
    } cases[] = {
        {{"link", "worker", m, "--listen", addr, "--key-file", "FILE"}, 1, ""},
        {{"link", "status", addr, "--key-file", "FILE"}, 1, ""},
        // The model commands print their key messages with "error: " and status 0.
        {{"tokenize", m, "-p", "x", "--link", addr, "--link-key-file", "FILE"}, 0, "error: "},
    };
    for (const Case& c : cases) {
        for (const auto& [file, kind] : {std::pair{fifo, "NotAFile"}, std::pair{folder, "IsDir"}}) {
            RunSpec spec;
            spec.argv = {"/usr/bin/timeout", "-s", "KILL", "60", orvo_binary()};
            for (const std::string& a : c.args) spec.argv.push_back(a == "FILE" ? file : a);
            spec.env_unset = {"ORVO_LINK_KEY", "ORVO_LINK_DELAY_MS"};
            auto r = run_process(spec);
            const std::string what = c.args[0] + " " + c.args[1] + " " + kind;
            EXPECT_TRUE(r.exited) << what << ": killed after hanging";
            EXPECT_EQ(r.status, c.status) << what;
            EXPECT_EQ(r.err, c.prefix + "cannot read the key file " + file + ": " + kind + "\n") << what;
            EXPECT_EQ(r.out, "") << what;
        }
    }
}

TEST(LinkCommand, PairPrintsAFreshCodeAndKeepsItOutOfCommandLines) {
    const std::regex code("[A-Z2-7]{6}-[A-Z2-7]{5}-[A-Z2-7]{5}-[A-Z2-7]{5}-[A-Z2-7]{5}");
    auto a = run_link({"pair"}), b = run_link({"pair", "ignored"});
    ASSERT_EQ(a.status, 0);
    ASSERT_TRUE(a.out.starts_with("Pairing code: ")) << a.out;
    const std::string ca = a.out.substr(14, 30), cb = b.out.substr(14, 30);
    EXPECT_TRUE(std::regex_match(ca, code)) << ca;
    EXPECT_TRUE(std::regex_match(cb, code)) << cb;
    EXPECT_NE(ca, cb);
    EXPECT_TRUE(parse_pairing_key(ca).has_value());
    // The code appears once, on its own line; the suggested commands read it from a file.
    EXPECT_EQ(a.out.find(ca, 15), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("--key-file pairing.key"), std::string::npos);
    EXPECT_NE(a.out.find("--link-key-file pairing.key"), std::string::npos);
}

TEST(LinkCommand, WorkerAnswersStatusAndRejectsWrongKeys) {
    TempDir dir;
    const std::string m = write_model(dir);
    const std::string key = key_file(dir);
    WorkerProcess worker(m, {"--key-file", key, "-t", "2"});
    ASSERT_TRUE(worker.ready()) << worker.err();
    EXPECT_EQ(worker.out(), "orvo link worker for m.gguf\nlistening on " + worker.address() + "\n");

    const std::regex up(worker.address() +
                        ": worker is up\n  layers 2, width 64, threads 2, ram [0-9]+ MiB, serving layers 0\\.\\.0\n");
    auto ok = run_link({"status", worker.address(), "--key-file", key});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(std::regex_match(ok.out, up)) << ok.out;
    // The key from the environment and from --key work the same.
    auto env = run_link({"status", worker.address()}, {std::string("ORVO_LINK_KEY=") + kTestCode});
    EXPECT_TRUE(std::regex_match(env.out, up)) << env.out << env.err;
    auto text = run_link({"status", worker.address(), "--key", kTestCode});
    EXPECT_TRUE(std::regex_match(text.out, up)) << text.out << text.err;

    // A wrong key: the handshake completes, the first frame fails at the worker.
    worker.wait_rejection_interval();  // after the readiness probe's warning
    auto wrong = run_link({"status", worker.address(), "--key", kOtherCode});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.err, worker.address() + " did not answer: PeerRejected (wrong pairing code?)\n");
    EXPECT_TRUE(worker.wait_for("warning: link: a peer without the right pairing code was rejected\n"))
        << worker.err();
    EXPECT_TRUE(worker.running());
}

TEST(LinkCommand, WorkerWithoutAKeyMakesAOneTimeCode) {
    TempDir dir;
    const std::string m = write_model(dir);
    WorkerProcess worker(m, {});
    ASSERT_TRUE(worker.ready()) << worker.err();
    const std::string out = worker.out();
    const std::string marker = "pairing code (one time, for this run): ";
    const size_t at = out.find(marker);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string code = out.substr(at + marker.size(), 30);
    // The code is printed once; the suggested command line does not carry it.
    EXPECT_EQ(out.find(code, at + marker.size() + 30), std::string::npos) << out;
    auto r = run_link({"status", worker.address(), "--key", code});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(": worker is up\n"), std::string::npos);
}

// The independent peer: the handshake, a status exchange, and frames the worker must reject
// without stopping, each with the worker's log line.
TEST(LinkCommand, IndependentPeerAgainstTheWorker) {
    TempDir dir;
    const std::string m = write_model(dir);
    WorkerProcess worker(m, {"--key-file", key_file(dir)});
    ASSERT_TRUE(worker.ready()) << worker.err();
    struct Case {
        std::string scenario, worker_line;
    } cases[] = {
        {"status", ""},
        {"magic", "link: handshake from a peer failed (BadMagic); dropped"},
        {"replay", "link: session ended: AuthFailed"},
        {"reorder", "link: session ended: AuthFailed"},
        {"flip-first", "link: a peer without the right pairing code was rejected"},
        {"flip-tag", "link: session ended: AuthFailed"},
        {"short", "link: session ended: BadFrame"},
        {"long", "link: session ended: BadFrame"},
        {"long-first", "link: a peer without the right pairing code was rejected"},
        {"type", "link: session ended: BadFrame"},
    };
    // One peer run per scenario. Rejected handshakes are logged at most once a second, so the
    // scenarios whose line is such a warning wait out the second after the one before.
    for (const Case& c : cases) {
        if (c.worker_line.starts_with("link: handshake") || c.worker_line.starts_with("link: a peer without"))
            worker.wait_rejection_interval();
        auto r = run_peer(worker.port(), kTestCode, {c.scenario});
        EXPECT_EQ(r.status, 0) << c.scenario << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with(c.scenario + " ok\n")) << r.out << r.err;
        // The status scenario prints the worker's text first.
        if (c.scenario == "status") {
            EXPECT_NE(r.out.find("layers 2, width 64, threads "), std::string::npos) << r.out;
        }
    }
    // Each rejection left its line in order (a peer sees the close after the line is written).
    const std::string err = worker.err();
    size_t at = 0;
    for (const Case& c : cases) {
        if (c.worker_line.empty()) continue;
        at = err.find("warning: " + c.worker_line + "\n", at);
        ASSERT_NE(at, std::string::npos) << c.scenario << "\n" << err;
        ++at;
    }
    EXPECT_TRUE(worker.running());
}

}  // namespace
}  // namespace orvo::test

#pragma once

// Link test helpers: `orvo link worker` as a background child process on a free loopback port,
// pairing-key files, and the independent Python peer.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/net.h"
#include "link/pairing.h"
#include "support/paths.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace orvo::test {

// A port that was free a moment ago (bound to 0, read, released).
inline uint16_t free_port() {
    auto addr = parse_ip_address("127.0.0.1", 0);
    auto s = listen_tcp(*addr, 1);
    return s ? local_port(*s) : 0;
}

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A fixed pairing code for tests and the file holding it.
inline constexpr const char* kTestCode = "ABCDEF-GHIJK-LMNOP-QRSTU-VWXYZ";
inline constexpr const char* kOtherCode = "777777-77777-77777-77777-77777";

inline std::string key_file(const TempDir& dir, const std::string& code = kTestCode,
                            const std::string& name = "pairing.key") {
    return write_test_file(dir, name, code + "\n", 0600);
}

// `orvo link worker MODEL --listen 127.0.0.1:P ARGS...`, ready once its port accepts.
class WorkerProcess {
public:
    WorkerProcess(const std::string& model, std::vector<std::string> extra, std::vector<std::string> env = {}) {
        for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
            port_ = free_port();
            std::vector<std::string> argv = {orvo_binary(), "link", "worker", model, "--listen", address()};
            argv.insert(argv.end(), extra.begin(), extra.end());
            start(argv, env);
            ready_ = wait_ready();
            if (!ready_) stop();
        }
    }
    ~WorkerProcess() { stop(); }

    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string out() const { return slurp(dir_.file("out")); }
    std::string err() const { return slurp(dir_.file("err")); }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    // Waits up to 5 s for `text` in the worker's standard error (or output).
    bool wait_for(const std::string& text, bool on_out = false) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            if ((on_out ? out() : err()).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    void start(const std::vector<std::string>& argv, const std::vector<std::string>& env_set) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; e && *e; ++e) {
            const std::string entry = *e;
            if (entry.starts_with("ORVO_LINK_")) continue;
            env.push_back(entry);
        }
        env.insert(env.end(), env_set.begin(), env_set.end());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }

    // Ready when "listening on" was printed and the port accepts. The probe connection
    // closes at once, which the worker logs as a failed handshake (EndOfStream).
    bool wait_ready() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            if (!running()) {
                pid_ = -1;
                return false;
            }
            if (out().find("listening on") != std::string::npos) {
                auto addr = parse_ip_address("127.0.0.1", port_);
                if (connect_tcp(*addr)) return wait_for("(EndOfStream); dropped");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TempDir dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    bool ready_ = false;
};

// Debian's Python (with python3-cryptography), else the first python3 on PATH.
inline std::string python_program() {
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Runs tests/link/peer.py against a worker.
inline ProcessOutcome run_peer(uint16_t port, const std::string& code, const std::vector<std::string>& scenario) {
    RunSpec spec;
    spec.argv = {python_program(), std::string(ORVO_SOURCE_DIR) + "/tests/link/peer.py", std::to_string(port), code};
    if (spec.argv[0] == "python3") spec.argv = {"/usr/bin/env", "python3", spec.argv[1], spec.argv[2], spec.argv[3]};
    spec.argv.insert(spec.argv.end(), scenario.begin(), scenario.end());
    return run_process(spec);
}

}  // namespace orvo::test

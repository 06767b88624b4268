#pragma once

// Link test helpers: `orvo link worker` as a background child process on a free loopback port,
// pairing-key files, and the independent Python peer.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net.h"
#include "link/pairing.h"
#include "support/background_process.h"
#include "support/paths.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace orvo::test {

// A port that was free a moment ago (bound to 0, read, released).
inline uint16_t free_port() {
    auto addr = parse_ip_address("127.0.0.1", 0);
    auto s = listen_tcp(*addr, 1);
    return s ? local_port(*s) : 0;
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
            RunSpec spec;
            spec.argv = {orvo_binary(), "link", "worker", model, "--listen", address()};
            spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
            spec.env_unset = {"ORVO_LINK_KEY", "ORVO_LINK_DELAY_MS"};
            spec.env_set = env;
            process_ = std::make_unique<BackgroundProcess>(spec);
            ready_ = wait_ready();
        }
    }

    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string out() const { return process_->out(); }
    std::string err() const { return process_->err(); }
    bool running() { return process_->running(); }
    // The worker writes at most one rejected-handshake warning a second and counts the rest:
    // waits out the second after the last one the test caused (the readiness probe's, at
    // first), so that the next is written in full.
    void wait_rejection_interval() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }
    // Kills the worker at once (a machine that goes away).
    void kill() { ::kill(process_->pid(), SIGKILL); }
    // Waits up to 5 s for `text` in the worker's standard error (or output).
    bool wait_for(const std::string& text, bool on_out = false) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            if ((on_out ? out() : err()).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    // Ready when "listening on" was printed and the port accepts. The probe connection
    // closes at once, which the worker logs as a failed handshake (EndOfStream).
    bool wait_ready() {
        if (!process_->wait_for_output("listening on", std::chrono::seconds(30))) return false;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (process_->running() && std::chrono::steady_clock::now() < end) {
            auto addr = parse_ip_address("127.0.0.1", port_);
            if (connect_tcp(*addr)) return wait_for("(EndOfStream); dropped");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::unique_ptr<BackgroundProcess> process_;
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

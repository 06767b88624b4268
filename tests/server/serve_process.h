#pragma once

// `orvo serve` as a background child process on a free loopback port: started with its
// output in files, ready once /health answers, ended with SIGTERM when destroyed.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/net.h"
#include "server_fixture.h"
#include "support/paths.h"
#include "support/temp_dir.h"

extern char** environ;

namespace orvo::test {

class ServeProcess {
public:
    // Starts `[PREFIX...] orvo serve MODEL --port 0 ARGS...`, reads the bound port from its
    // banner and waits until it answers /health (or exits).
    ServeProcess(const std::string& model, std::vector<std::string> extra = {}, std::vector<std::string> prefix = {}) {
        std::vector<std::string> argv = prefix;
        for (std::string a : {orvo_binary(), std::string("serve"), model, std::string("--port"), std::string("0")})
            argv.push_back(a);
        argv.insert(argv.end(), extra.begin(), extra.end());
        start(argv);
        ready_ = wait_banner() && wait_ready();
        if (!ready_ && !exited_) stop();
    }
    ~ServeProcess() { stop(); }

    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }  // -1 once it has ended
    std::string out() const { return slurp(dir_.file("out")); }
    std::string err() const { return slurp(dir_.file("err")); }

    // Waits up to `limit` for the server to end by itself; its wait status, or none while it
    // still runs (or was ended already).
    std::optional<int> wait_end(std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exited_ = true;
                return status;
            }
            if (std::chrono::steady_clock::now() >= end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    // Ends the server (SIGTERM) and waits for it.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    static std::string slurp(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    void start(const std::vector<std::string>& argv) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        exited_ = false;
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }

    // The port of the banner's "http://127.0.0.1:PORT" once it is written.
    bool wait_banner() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            std::string text = out();
            size_t at = text.find("http://127.0.0.1:");
            size_t stop_at = at == std::string::npos ? at : text.find(' ', at);
            if (stop_at != std::string::npos) {
                port_ = static_cast<uint16_t>(std::stoul(text.substr(at + 17, stop_at - at - 17)));
                return true;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exited_ = true;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    bool wait_ready() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exited_ = true;
                return false;
            }
            auto addr = parse_ip_address("127.0.0.1", port_);
            if (auto s = connect_tcp(*addr)) {
                (void)set_socket_timeouts(s->fd(), 5000, 5000);
                std::string req = "GET /health HTTP/1.1\r\n\r\n";
                char buf[64];
                if (send_all(s->fd(), req.data(), req.size())) {
                    auto n = receive_some(s->fd(), buf, sizeof buf);
                    if (n && *n > 12 && std::string_view(buf, 12) == "HTTP/1.1 200") return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    TempDir dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    bool ready_ = false;
    bool exited_ = false;
};

}  // namespace orvo::test

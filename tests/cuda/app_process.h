/*
 * Runs the app binary as a child process for tests. start picks a port by binding a loopback
 * listener to port 0 and closing it, then spawns the binary with HOME set to the scratch folder,
 * LD_LIBRARY_PATH only when a driver folder is given, and every other inherited variable. It sends
 * stdout to /dev/null and stderr to a file in home, then polls until the port accepts connections.
 * state and post send HTTP requests to that port; stop, also run by the destructor, sends SIGTERM
 * and reaps the child.
 */
#pragma once

// `orvo app` as a child process with a chosen CUDA driver (see fake_driver_env.h).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/app_fixture.h"
#include "common/net.h"
#include "support/temp_dir.h"

extern char** environ;

namespace orvo::test {

class AppProcess {
public:
    ~AppProcess() { stop(); }
    // Starts the app on a free loopback port with HOME in a scratch folder and the models folder
    // `models_dir`; `driver_dir` empty: no driver can be found.
    void start(const std::string& driver_dir, const std::vector<std::string>& env_extra, const std::string& models_dir) {
        auto listener = listen_tcp(*parse_ip_address("127.0.0.1", 0), 1);
        ASSERT_TRUE(listener.has_value());
        port = local_port(*listener);
        // The listener is closed so that the child can bind the port it was given.
        listener->close();
        std::vector<std::string> argv = {ORVO_BINARY, "app",        "--no-open", "--port",
                                         std::to_string(port), "--models-dir", models_dir};
        std::vector<std::string> env = {"HOME=" + home.path()};
        if (!driver_dir.empty()) env.push_back("LD_LIBRARY_PATH=" + driver_dir);
        for (const auto& e : env_extra) env.push_back(e);
        // Inherited HOME and LD_LIBRARY_PATH are dropped so the values set above are the only ones
        // the child sees.
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (!v.starts_with("HOME=") && !v.starts_with("LD_LIBRARY_PATH=")) env.emplace_back(v);
        }
        // These pointers point into argv and env, so both vectors must stay alive until
        // posix_spawn returns.
        std::vector<char*> a, en;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : env) en.push_back(s.data());
        en.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        const std::string err = home.file("stderr");
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(posix_spawn(&pid, a[0], &fa, nullptr, a.data(), en.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        // Polls up to 500 times, 20 ms apart, which is about 10 seconds in all.
        for (int i = 0; i < 500; ++i) {
            if (connect_tcp(*parse_ip_address("127.0.0.1", port))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "the app did not start listening";
    }
    void stop() {
        // A pid of -1 means no child, so stop can run again from the destructor without signalling
        // anything.
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int st;
        ::waitpid(pid, &st, 0);
        pid = -1;
    }
    nlohmann::json state() {
        Answer a = ask(port, http_get("/api/state"));
        EXPECT_EQ(a.status, 200);
        // An empty body parses as an empty object instead of throwing.
        return nlohmann::json::parse(a.body.empty() ? "{}" : a.body);
    }
    Answer post(std::string_view path, std::string_view body) { return ask(port, http_post(path, body)); }

    TempDir home;
    uint16_t port = 0;
    pid_t pid = -1;
};

}  // namespace orvo::test

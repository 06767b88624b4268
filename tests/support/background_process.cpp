/*
 * Forks and execs a program with an edited environment, standard input from /dev/null and standard
 * output and error sent to two files in a temporary directory owned by the object. A test then
 * polls those files and the child's state while it runs. running() is the one place that reaps the
 * child without blocking, and it keeps the wait status; wait_for_output, wait_exit and stop all
 * build on it. The destructor calls stop, so the child is ended and reaped when the object goes
 * away.
 */
#include "support/background_process.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvo::test {

namespace {

// A file that cannot be opened yields an empty string, because the stream buffer supplies no
// characters.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

// Any inherited variable whose name is in env_unset or env_set is dropped, and then the env_set
// entries are appended, so a set value replaces an inherited one instead of duplicating it. For
// example, an inherited PATH=/bin with env_set {"PATH=/x"} leaves only PATH=/x.
BackgroundProcess::BackgroundProcess(const RunSpec& spec) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const auto& u : spec.env_unset) drop = drop || u == name;
        for (const auto& s : spec.env_set) drop = drop || s.substr(0, s.find('=')) == name;
        if (!drop) env.push_back(entry);
    }
    for (const auto& s : spec.env_set) env.push_back(s);
    // These char* arrays point into env and args, so those vectors must stay alive until execve.
    // All of them are built before fork.
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = spec.argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir_.file("out"), err = dir_.file("err");

    pid_ = ::fork();
    if (pid_ < 0) {
        std::perror("BackgroundProcess: fork");
        std::abort();
    }
    if (pid_ == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Every failure in the child exits with 127, which the parent sees as an ordinary exit
        // status. _exit skips the atexit handlers and the stdio buffers inherited from the test
        // process.
        if (in < 0 || o < 0 || e < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // execve does not search PATH, so argv[0] must be a path, and a relative one is resolved
        // after this chdir.
        if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

BackgroundProcess::~BackgroundProcess() { (void)stop(); }

std::string BackgroundProcess::out() const { return slurp(dir_.file("out")); }
std::string BackgroundProcess::err() const { return slurp(dir_.file("err")); }

// ended_ latches once waitpid reports the child, so the status is collected only once and
// wait_status_ keeps it for wait_exit. A pid of -1 (after stop) reads as not running.
bool BackgroundProcess::running() {
    if (ended_ || pid_ <= 0) return false;
    if (::waitpid(pid_, &wait_status_, WNOHANG) == pid_) ended_ = true;
    return !ended_;
}

// The output is checked once more after the child ends or the time runs out, so text written just
// before the exit is still found.
bool BackgroundProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (out().find(text) != std::string::npos) return true;
        if (!running() || std::chrono::steady_clock::now() >= end) return out().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// With a limit of 0, the child's state is checked only once. status is the exit code after a
// normal exit and the signal number otherwise; after SIGTERM, for example, exited is false and
// status is 15.
bool BackgroundProcess::wait_exit(ProcessOutcome& outcome, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    outcome.out = out();
    outcome.err = err();
    outcome.exited = WIFEXITED(wait_status_);
    outcome.status = outcome.exited ? WEXITSTATUS(wait_status_) : WTERMSIG(wait_status_);
    return true;
}

// A child that has already ended gets no signal, and its recorded status is simply reported.
// Setting pid_ to -1 makes later calls, including the one from the destructor, return an empty
// outcome.
ProcessOutcome BackgroundProcess::stop(std::chrono::milliseconds grace) {
    ProcessOutcome r;
    if (pid_ <= 0) return r;
    if (running()) {
        ::kill(pid_, SIGTERM);
        if (!wait_exit(r, grace)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &wait_status_, 0);
            ended_ = true;
        }
    }
    (void)wait_exit(r, std::chrono::milliseconds(0));
    pid_ = -1;
    return r;
}

uint16_t port_in_url(const std::string& text) {
    size_t at = text.find("http://");
    if (at == std::string::npos) return 0;
    at += 7;
    if (at < text.size() && text[at] == '[') {
        at = text.find(']', at);
        if (at == std::string::npos) return 0;
        ++at;
    } else {
        while (at < text.size() && text[at] != ':' && text[at] != '/' && text[at] != ' ' && text[at] != '\n') ++at;
    }
    if (at >= text.size() || text[at] != ':') return 0;
    unsigned long port = 0;
    size_t digits = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 6; ++at, ++digits)
        port = port * 10 + (text[at] - '0');
    return digits > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

}  // namespace orvo::test

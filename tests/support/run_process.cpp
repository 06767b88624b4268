/*
 * Runs a program as a child process with a chosen argument list, environment, working directory
 * and standard input, and collects its output, error text, status and peak memory. `run_process`
 * forks and execs, then one poll loop feeds input and drains both outputs until the pipes close,
 * then waits for the child.
 */
#include "support/run_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/paths.h"

extern char** environ;

namespace orvo::test {

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "run_process: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

}  // namespace

ProcessOutcome run_process(const RunSpec& spec) {
    // A child that exits before reading its input must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // O_CLOEXEC keeps unused pipe ends out of the executed program; dup2 gives the three standard
    // descriptors copies without that flag.
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0)
        die("pipe");
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const auto& u : spec.env_unset) drop = drop || u == name;
        // An inherited variable is dropped when it is unset or set again; its name is the text
        // before the first '='.
        for (const auto& s : spec.env_set) drop = drop || s.substr(0, s.find('=')) == name;
        if (!drop) env.push_back(entry);
    }
    for (const auto& s : spec.env_set) env.push_back(s);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // execve needs mutable char pointers, so the arguments are copied into local strings first.
    std::vector<std::string> args = spec.argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // A failed chdir and a failed execve both exit with 127, so the caller sees the same
        // status.
        if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Feed the input and drain both outputs together so that no pipe fills up.
    ProcessOutcome r;
    size_t fed = 0;
    int in_fd = in_pipe[1];
    // Empty input closes the child's stdin at once, so the child sees end of file.
    if (spec.input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    int open_outputs = 2;
    while (open_outputs > 0 || in_fd >= 0) {
        // Closed descriptors are set to -1, which poll ignores.
        pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            // A zero-byte read or an error other than EINTR closes that output.
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                (i == 0 ? out_pipe[0] : err_pipe[0]) = -1;
                --open_outputs;
            }
        }
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::write(in_fd, spec.input.data() + fed, spec.input.size() - fed);
            if (n > 0) fed += static_cast<size_t>(n);
            // A write error or the last byte closes stdin, giving the child end of file.
            if (n < 0 || fed == spec.input.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
    }
    int st = 0;
    rusage usage{};
    while (::wait4(pid, &st, 0, &usage) < 0)
        if (errno != EINTR) die("wait4");
    // ru_maxrss is reported in kilobytes on Linux, hence the factor 1024.
    r.peak_rss_bytes = uint64_t(usage.ru_maxrss) * 1024;
    if (WIFEXITED(st)) {
        r.exited = true;
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        // On a signal death, status holds the signal number and `exited` is left unset.
        r.status = WTERMSIG(st);
    }
    return r;
}

ProcessOutcome run_orvo(const std::vector<std::string>& args) {
    RunSpec spec;
    spec.argv.push_back(orvo_binary());
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    return run_process(spec);
}

std::string write_test_file(const TempDir& dir, const std::string& relative, const std::string& contents,
                            unsigned mode) {
    std::filesystem::path p = std::filesystem::path(dir.path()) / relative;
    std::filesystem::create_directories(p.parent_path());
    {
        // The stream closes at the end of this block, so the contents are flushed before chmod
        // applies `mode`.
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << contents;
    }
    ::chmod(p.c_str(), mode);
    return p.string();
}

}  // namespace orvo::test

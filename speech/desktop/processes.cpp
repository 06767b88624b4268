/*
 * Wraps POSIX process and socket calls for the desktop: picking a loopback port, spawning a
 * program, waiting for it or stopping it, and running it with its output captured. spawn_program
 * and run_captured both build a null-terminated argv through argv_pointers and pass the desktop's
 * environment. run_engine_command and run_captured wait for their own child. spawn_program returns
 * the pid for the caller to pass to wait_for_child or stop_child.
 */
#include "processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvo::desktop {

namespace {

// The pointers point into the strings of argv, so the result is valid only while argv lives
// unchanged; posix_spawn needs the trailing null.
std::vector<char*> argv_pointers(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// A -1 from wait_for_child counts as failure, and so does death by a signal.
bool exited_with_zero(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace

uint16_t reserve_local_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("Cannot reserve local port");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to choose a free port; getsockname then reads which port it chose.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("Cannot reserve local port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

pid_t spawn_program(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args = argv_pointers(argv);
    pid_t pid = -1;
    // posix_spawn, not posix_spawnp, so args[0] is used as a path and no search path is tried. It
    // returns the error number instead of setting errno, so the code copies it into errno.
    int rc = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

int wait_for_child(pid_t pid) {
    int status = 0;
    for (;;) {
        // waitpid fails with EINTR when a signal arrives, and the wait is then repeated; other
        // failures, such as ECHILD, give -1.
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return -1;
    }
}

void stop_child(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // The steady clock is used so that wall-clock changes do not stretch or cut the grace period.
    const auto end = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // Polling stops once the child is reaped, or when waitpid fails for another reason; at 20
        // ms per poll, a 2000 ms grace allows about 100 polls.
        if (r == pid || (r < 0 && errno != EINTR)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    wait_for_child(pid);
}

void run_engine_command(const std::string& engine_path, const std::vector<std::string>& args) {
    std::vector<std::string> argv{engine_path};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn_program(argv);
    if (pid < 0) throw std::runtime_error("Cannot launch speech engine");
    int status = wait_for_child(pid);
    if (status < 0) throw std::runtime_error("Cannot wait for speech engine");
    // A nonzero exit and a death by signal both give kSpeechFailed.
    if (!exited_with_zero(status)) throw std::runtime_error(kSpeechFailed);
}

CapturedRun run_captured(const std::vector<std::string>& argv, const char* no_pipe, const char* no_spawn) {
    int fds[2];
    // With O_CLOEXEC, other children started at the same time do not inherit the pipe; the dup2
    // copies in this child stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(no_pipe);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies; the originals close at exec.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> args = argv_pointers(argv);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error(no_spawn);
    }
    CapturedRun run;
    char chunk[8192];
    // The loop reads until end of file, or until a read error other than EINTR, keeping whatever
    // was read.
    for (;;) {
        ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n > 0) {
            run.text.append(chunk, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fds[0]);
    // The child is reaped only after the pipe is drained, so it never blocks on a full pipe while
    // the parent waits.
    run.wait_status = wait_for_child(pid);
    return run;
}

}  // namespace orvo::desktop

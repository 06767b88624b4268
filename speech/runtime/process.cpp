/*
 * Starts a child program with posix_spawn and waits for it, turning its status into one integer
 * for the caller. c_argv builds the NULL-terminated pointer array that posix_spawn needs.
 */
#include "process.h"

#include <cerrno>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>

extern char** environ;

namespace orvo::speech {

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

int run_utility(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::runtime_error("Cannot launch required system utility");
    std::vector<char*> args = c_argv(argv);
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno; any nonzero result is reported
    // as a launch failure.
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("Cannot launch required system utility");
    int status = 0;
    for (;;) {
        // waitpid is retried when a signal interrupts it; any other failure throws.
        if (::waitpid(pid, &status, 0) == pid) break;
        if (errno != EINTR) throw std::runtime_error("Cannot wait for system utility");
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 1;
}

}  // namespace orvo::speech

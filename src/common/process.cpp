#include "common/process.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace orvo {

EnvMap EnvMap::from_process() {
    EnvMap m;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        m.vars_.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
    }
    return m;
}

const std::string* EnvMap::get(std::string_view name) const {
    auto it = vars_.find(std::string(name));
    return it == vars_.end() ? nullptr : &it->second;
}

void exit_process(int status) { std::_Exit(status); }

namespace {

// Set by the thread that reports a lost mapped page (lock-free, so safe in a handler).
std::atomic<bool> g_fault_reported{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Only async-signal-safe calls. No SA_RESETHAND: while one thread reports, others that fault
// on the same lost pages must reach this handler too instead of the default action, which
// would end the process with SIGBUS before (or without) the message.
void on_bus_error(int, siginfo_t* info, void*) {
    // si_code > 0: raised by the kernel for this thread's access, so si_addr is meaningful.
    if (info != nullptr && info->si_code > 0 && is_mapped_file_address(info->si_addr)) {
        if (!g_fault_reported.exchange(true)) {
            static constexpr char kMessage[] = "error: model file changed on disk\n";
            (void)!::write(2, kMessage, sizeof kMessage - 1);
            ::_exit(1);
        }
        for (;;) ::pause();  // the reporting thread ends the process
    }
    const int saved = errno;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)::sigaction(SIGBUS, &dfl, nullptr);
    // Pending until the handler returns (SIGBUS is blocked meanwhile), then the default
    // action; a fault would also recur on return.
    (void)::raise(SIGBUS);
    errno = saved;
}

}  // namespace

void install_mapped_file_fault_handler() {
    struct sigaction bus {};
    bus.sa_sigaction = on_bus_error;
    bus.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&bus.sa_mask);
    (void)::sigaction(SIGBUS, &bus, nullptr);
}

}  // namespace orvo

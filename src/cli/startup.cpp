// Process start-up of the engine: raise the stack limit, install an alternate signal stack
// and do-nothing handlers for SIGPIPE and SIGIO (a closed peer then shows up as a write
// error) and a SIGBUS handler for mapped model files, capture the environment, and run the
// entry. An error result is printed as
// "error: <Name>" and ends the process with status 1.
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "cli/entry.h"
#include "common/io.h"
#include "common/log.h"
#include "common/process.h"

namespace {

void ignore_signal(int) {}

void raise_stack_limit() {
    struct rlimit rl;
    if (::getrlimit(RLIMIT_STACK, &rl) != 0) return;
    rlim_t want = 64ull << 20;  // 64 MiB
    if (rl.rlim_max != RLIM_INFINITY && want > rl.rlim_max) want = rl.rlim_max;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
        rl.rlim_cur = want;
        (void)::setrlimit(RLIMIT_STACK, &rl);
    }
}

void install_signal_handling() {
    static char alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    (void)::sigaltstack(&ss, nullptr);
    struct sigaction sa{};
    sa.sa_handler = ignore_signal;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(SIGPIPE, &sa, nullptr);
    (void)::sigaction(SIGIO, &sa, nullptr);
    orvo::install_mapped_file_fault_handler();
}

}  // namespace

int main(int argc, char** argv) {
    raise_stack_limit();
    install_signal_handling();
    orvo::IoContext io;
    orvo::EnvMap env = orvo::EnvMap::from_process();
    orvo::ProcessContext ctx{{}, io, env};
    ctx.args.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) ctx.args.emplace_back(argv[i]);
    auto result = orvo::engine_main(ctx);
    if (!result) {
        orvo::log_error(orvo::error_name(result.error()));
        return 1;
    }
    return 0;
}

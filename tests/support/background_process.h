#pragma once

// A program running in the background for the length of a test (servers): standard input
// from /dev/null, both outputs into files that the test can read while it runs; ended with
// SIGTERM (then SIGKILL) when destroyed.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace orvo::test {

class BackgroundProcess {
public:
    // Starts spec.argv (spec.input is ignored). Aborts the test program when it cannot start.
    explicit BackgroundProcess(const RunSpec& spec);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far

    // Waits until standard output holds `text` (true) or the time is up or the program has
    // ended (false).
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // True while the program runs (reaps it when it has ended).
    bool running();
    // Waits for the program's end up to `limit`; the outcome's streams are the files' text.
    // Returns false when it is still running then.
    bool wait_exit(ProcessOutcome& outcome, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // SIGTERM, then SIGKILL after `grace`; waits for the end.
    ProcessOutcome stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

private:
    TempDir dir_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int wait_status_ = 0;
};

// The port of the first "http://HOST:PORT" in `text` (IPv6 hosts in brackets), 0 when none.
uint16_t port_in_url(const std::string& text);

}  // namespace orvo::test

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orvo::test {

// Outcome of a finished child process.
struct ProcessOutcome {
    std::string out;        // everything written to standard output
    std::string err;        // everything written to standard error
    bool exited = false;    // ended normally
    int status = -1;        // exit status when `exited`, else the signal number
    uint64_t peak_rss_bytes = 0;  // the child's peak resident memory
};

struct RunSpec {
    std::vector<std::string> argv;         // argv[0] is the program's path
    std::string cwd = {};                       // working directory; empty = the test's
    std::vector<std::string> env_set = {};      // "NAME=value" entries added to the environment
    std::vector<std::string> env_unset = {};    // names removed from the environment
    std::string input = {};                     // standard input (then closed)
};

// Runs a program to its end, capturing both output streams. Aborts the test program when the
// child cannot be started (a broken test set-up, not a result).
ProcessOutcome run_process(const RunSpec& spec);

// Shorthand: the built engine with `args`.
ProcessOutcome run_orvo(const std::vector<std::string>& args);

// Writes `contents` to dir.path()/`relative` (parent folders created) with `mode`; returns
// the file's path.
std::string write_test_file(const TempDir& dir, const std::string& relative, const std::string& contents,
                            unsigned mode = 0644);

}  // namespace orvo::test

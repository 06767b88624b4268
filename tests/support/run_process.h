#pragma once

#include <string>
#include <vector>

namespace orvo::test {

// Outcome of a finished child process.
struct ProcessOutcome {
    std::string out;        // everything written to standard output
    std::string err;        // everything written to standard error
    bool exited = false;    // ended normally
    int status = -1;        // exit status when `exited`, else the signal number
};

struct RunSpec {
    std::vector<std::string> argv;         // argv[0] is the program's path
    std::string cwd;                       // working directory; empty = the test's
    std::vector<std::string> env_set;      // "NAME=value" entries added to the environment
    std::vector<std::string> env_unset;    // names removed from the environment
    std::string input;                     // standard input (then closed)
};

// Runs a program to its end, capturing both output streams. Aborts the test program when the
// child cannot be started (a broken test set-up, not a result).
ProcessOutcome run_process(const RunSpec& spec);

// Shorthand: the built engine with `args`.
ProcessOutcome run_orvo(const std::vector<std::string>& args);

// A fresh, empty directory under the system temporary directory, removed with its contents
// when the object is destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes `contents` to path()/`relative` (parent folders created), with `mode`.
    std::string write_file(const std::string& relative, const std::string& contents, unsigned mode = 0644) const;

private:
    std::string path_;
};

}  // namespace orvo::test

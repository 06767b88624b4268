#pragma once
// Child programs of the runtime: started directly (no shell), environment and standard
// streams inherited, only their exit status used.

#include <string>
#include <vector>

namespace orvo::speech {

// Runs argv[0] (an absolute path; PATH is not searched) with `argv`, waits for it and returns
// its exit code, or 1 when it ended by a signal. Throws std::runtime_error "Cannot launch
// required system utility" or "Cannot wait for system utility".
int run_utility(const std::vector<std::string>& argv);

// A NULL-terminated char* vector over `argv` (valid while `argv` lives).
std::vector<char*> c_argv(const std::vector<std::string>& argv);

}  // namespace orvo::speech

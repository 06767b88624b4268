#pragma once
// `remote`: one engine command run on another machine through the system SSH client, with
// the user's own keys, agent and known-hosts file.

#include <string>
#include <string_view>
#include <vector>

namespace orvo::speech {

// The argument vector of /usr/bin/ssh for argv[first..argc): element 0 is the program path,
// the second-to-last the host, the last the remote shell line. Throws std::invalid_argument
// for every refusal, before anything is started.
std::vector<std::string> remote_command(int argc, const char* const* argv, int first);

// `text` as one POSIX shell word in single quotes. Throws std::invalid_argument "Invalid
// argument" for a text holding a NUL byte.
std::string shell_quote(std::string_view text);

}  // namespace orvo::speech

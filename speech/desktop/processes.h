#pragma once

// Child processes of the desktop: the engine server and the one-shot engine commands. Every
// child is started directly (posix_spawn of an absolute path, no shell, no search path) with
// the desktop's own environment.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvo::desktop {

// Binds an IPv4 stream socket to 127.0.0.1 port 0, reads the port the system picked and
// closes the socket. Throws std::runtime_error "Cannot reserve local port".
uint16_t reserve_local_port();

// Starts `argv[0]` with `argv`, standard streams inherited. Returns the process id, or -1
// with errno set when it cannot be started.
pid_t spawn_program(const std::vector<std::string>& argv);

// Waits for `pid`, repeating the wait while a signal interrupts it. Returns the wait status,
// or -1 on any other wait error.
int wait_for_child(pid_t pid);

// Ends a child that may not be answering: SIGTERM, up to `grace` for it to end, then SIGKILL;
// the child is reaped in every case. Does nothing for pid <= 0.
void stop_child(pid_t pid, std::chrono::milliseconds grace);

// Runs `engine_path` with `args` after the program path and waits for it; its messages go to
// the desktop's own standard streams. Throws std::runtime_error "Cannot launch speech engine",
// "Cannot wait for speech engine", or `kSpeechFailed` when it did not exit with status 0.
void run_engine_command(const std::string& engine_path, const std::vector<std::string>& args);

inline constexpr const char* kSpeechFailed =
    "Speech command failed. Check the model pack and text pronunciation; CLI output has details.";

// Output of a child whose standard output and error went into one pipe.
struct CapturedRun {
    std::string text;    // everything the child wrote, in order
    int wait_status = 0; // as waitpid gives it
};

// Runs `argv` with both output streams into one pipe, reads the pipe to its end, then reaps
// the child. Throws std::runtime_error `no_pipe` or `no_spawn`.
CapturedRun run_captured(const std::vector<std::string>& argv, const char* no_pipe, const char* no_spawn);

}  // namespace orvo::desktop

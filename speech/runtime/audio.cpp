/*
 * Turns an audio file into 16 kHz mono float samples by running ffmpeg as a child process and
 * reading its raw output from a pipe. It also holds the helpers that cut those samples into
 * recognition chunks. decode_audio spawns the child, reads until end of stream or the size limit,
 * stops the child when it gives up early and then waits for it. Only after that wait does it
 * choose which error to report. chunk_end and chunk_is_silent share the energy helper, a sum of
 * squared samples that each divides by a length to get a mean square.
 */
#include "audio.h"

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "process.h"

extern char** environ;

namespace orvo::speech {

namespace {

// The read loop counts bytes of 32-bit floats against this limit, not samples.
constexpr size_t kMaxAudioBytes = kMaxAudioSamples * 4;
// Only chunks longer than this many samples search for a quiet cut; shorter ones end exactly at
// start + chunk_samples.
constexpr size_t kQuietSearchMinimum = 48000;  // chunks of 4 s or more look for a quiet point
constexpr size_t kWindow = 800;                // 50 ms
constexpr size_t kWindowStep = 1600;           // one window every 100 ms
constexpr size_t kWindows = 25;                // over the chunk's last 2.5 s
// The search begins this many samples before the nominal end. The 25 windows, 800 samples long and
// 1600 apart, reach at most 39200 past that start, so every window lies inside the chunk.
constexpr size_t kSearchSpan = 40000;

// Accumulates in double so that long runs of float samples keep their precision.
double energy(std::span<const float> samples) {
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
    return sum;
}

[[noreturn]] void invalid(const char* message) { throw std::invalid_argument(message); }

struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    // Marking the closed end -1 keeps the destructor from closing the same descriptor twice.
    void close_end(int i) {
        if (fds[i] >= 0) ::close(fds[i]);
        fds[i] = -1;
    }
};

}  // namespace

AudioSamples decode_audio(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) invalid("Audio input must be a regular file");
    const std::string absolute = std::filesystem::absolute(path).string();

    Pipe pipe;
    // O_CLOEXEC keeps both ends out of the child. The dup2 action gives the child a stdout copy of
    // the write end, and that copy survives exec.
    if (::pipe2(pipe.fds, O_CLOEXEC) != 0) throw std::runtime_error("Cannot create audio decoder pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe.fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,pipe",
                                           "-i", absolute, "-t", "7201", "-f", "f32le", "-acodec", "pcm_f32le",
                                           "-ac", "1", "-ar", "16000", "pipe:1"};
    std::vector<char*> args = c_argv(argv);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "ffmpeg", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns an error number rather than setting errno; any non-zero value is
    // reported as a missing decoder.
    if (spawned != 0) throw std::runtime_error("Audio decoder missing; install the Ubuntu ffmpeg package");
    // The parent must close its write end, or read would never see end of stream after ffmpeg
    // exits.
    pipe.close_end(1);

    // The pipe's bytes land directly in the sample buffer (little-endian floats, as this
    // machine stores them); a partial sample at the end is an error. The buffer never grows
    // past the limit: once it is full, one more byte from the decoder means too long.
    AudioSamples samples;
    samples.reserve(kMaxAudioSamples);
    bool too_long = false, read_error = false;
    size_t bytes = 0;
    constexpr size_t kRead = 65536;
    for (;;) {
        char beyond[4];
        char* into = beyond;
        size_t room = std::min(kRead, kMaxAudioBytes - bytes);
        if (room == 0) {
            room = sizeof beyond;
        } else {
            // Grows the vector to cover the bytes about to be read, rounded up to whole floats.
            // With 10 bytes held and room 65536, that is (65546 + 3) / 4 = 16387 floats. The
            // allocator leaves the new elements unwritten.
            if (samples.size() * 4 < bytes + room) samples.resize((bytes + room + 3) / 4);
            into = reinterpret_cast<char*>(samples.data()) + bytes;
        }
        ssize_t n = ::read(pipe.fds[0], into, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            read_error = true;
            break;
        }
        if (n == 0) break;
        // Any byte landing in the four-byte spare array means the decoder produced more than the
        // limit.
        if (into == beyond) {
            too_long = true;
            break;
        }
        bytes += static_cast<size_t>(n);
    }
    // A byte count that is not a multiple of four leaves a partial last sample.
    const size_t pending_size = bytes % 4;
    samples.resize(bytes / 4);
    pipe.close_end(0);
    // When reading stops early the decoder may still be running, so it is sent SIGTERM before the
    // wait.
    if (too_long || read_error) ::kill(pid, SIGTERM);
    int status = 0;
    bool wait_failed = false;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) break;
        if (errno != EINTR) {
            wait_failed = true;
            break;
        }
    }
    // The too-long check comes first, so its message wins over the failed exit status that the
    // SIGTERM causes.
    if (too_long) invalid("Audio exceeds the two-hour input limit");
    if (read_error || wait_failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || pending_size != 0)
        invalid("Audio decoding failed");
    if (samples.empty()) invalid("Audio file is empty");
    for (float s : samples)
        if (!std::isfinite(s)) invalid("Audio contains invalid samples");
    return samples;
}

// Example: chunk_samples 480000, start 0, more audio beyond. Windows start at 440000, 441600, …,
// 478400. If the quietest starts at 460800 with a mean square below 1e-4, the chunk ends at its
// centre, 461200. start must not exceed audio.size(), since remaining is unsigned.
size_t chunk_end(std::span<const float> audio, size_t start, size_t chunk_samples) {
    const size_t total = audio.size();
    const size_t remaining = total - start;
    if (remaining < chunk_samples) return total;
    if (remaining == chunk_samples || chunk_samples <= kQuietSearchMinimum) return start + chunk_samples;
    const size_t first = start + chunk_samples - kSearchSpan;
    size_t quietest = first;
    double least = energy(audio.subspan(first, kWindow));
    for (size_t k = 1; k < kWindows; ++k) {
        const size_t at = first + kWindowStep * k;
        const double e = energy(audio.subspan(at, kWindow));
        if (e < least) {
            least = e;
            quietest = at;
        }
    }
    // A mean square below 1e-4 in the quietest window counts as quiet enough; otherwise the cut
    // stays at the nominal end.
    if (least / static_cast<double>(kWindow) < 1e-4) return quietest + kWindow / 2;
    return start + chunk_samples;
}

bool chunk_is_silent(std::span<const float> chunk) {
    return energy(chunk) / static_cast<double>(chunk.size()) < 1e-10;
}

}  // namespace orvo::speech

#include "cli/handoff.h"

#include "common/process.h"
#include "common/version.h"
#include "music/backend_script.h"

namespace orvo {

namespace {

// Waits for `child`; a non-zero exit ends the engine with the same status. Returns how the
// child ended otherwise (a normal exit with 0, or a death by a signal).
Result<ChildExit> wait_passing_status(CommandContext& ctx, ChildProcess child) {
    auto end = ctx.io.wait(child);
    if (!end) return fail(end.error());
    if (end->exited && end->status != 0) exit_process(end->status);
    return *end;
}

// Drains both writers so that nothing the engine wrote earlier appears after the child's
// own output on the shared streams.
void flush_before_child(CommandContext& ctx) {
    (void)ctx.err.flush();
    (void)ctx.out.flush();
}

}  // namespace

std::string_view executable_dir(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::vector<std::string> speech_runtime_candidates(std::string_view engine_dir) {
    std::string dir(engine_dir);
    if (dir == "/") dir.clear();  // avoid "//orvo-runtime"
    return {
        dir + "/orvo-runtime-" + kVersion + "/orvo-speech",
        dir + "/orvo-runtime/orvo-speech",
        dir + "/../libexec/orvo-runtime/orvo-speech",
    };
}

Result<std::string> speech_runtime_path(IoContext& io) {
    // The real executable (links resolved), never the working directory or argv[0]: a
    // runtime next to wherever the user happens to stand must not be run.
    auto exe = io.self_exe_path();
    if (!exe) return fail(exe.error());
    for (std::string& candidate : speech_runtime_candidates(executable_dir(*exe))) {
        if (io.is_executable(candidate)) return std::move(candidate);
    }
    return std::string();
}

Status run_speech_runtime(CommandContext& ctx, Args words) {
    auto found = speech_runtime_path(ctx.io);
    if (!found) return fail(found.error());
    std::string runtime = std::move(*found);
    if (runtime.empty()) {
        (void)ctx.err.write(kSpeechRuntimeMissing);
        (void)ctx.err.flush();
        exit_process(1);
    }
    std::vector<std::string> argv;
    argv.reserve(words.size() + 1);
    argv.push_back(std::move(runtime));
    for (std::string_view w : words) argv.emplace_back(w);
    flush_before_child(ctx);
    auto child = ctx.io.spawn(argv);
    if (!child) return fail(child.error());
    auto end = wait_passing_status(ctx, *child);
    if (!end) return fail(end.error());
    if (!end->exited) exit_process(1);
    return {};
}

Result<std::vector<std::string>> music_backend_argv(Args args) {
    std::vector<std::string> argv{"python3", "-u", "-c", std::string(kMusicBackendScript)};
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--python") {
            if (i + 1 >= args.size()) return fail(EngineError::BadArgs);
            argv[0] = std::string(args[++i]);
            continue;
        }
        argv.emplace_back(args[i]);
    }
    return argv;
}

Status run_music_backend(CommandContext& ctx, Args args) {
    auto argv = music_backend_argv(args);
    if (!argv) return fail(argv.error());
    flush_before_child(ctx);
    auto child = ctx.io.spawn(*argv, /*search_path=*/true);
    if (!child) return fail(child.error());
    auto end = wait_passing_status(ctx, *child);
    if (!end) return fail(end.error());
    if (!end->exited) return fail(EngineError::MusicBackendFailed);
    return {};
}

}  // namespace orvo

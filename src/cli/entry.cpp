#include "cli/entry.h"

#include <string_view>

#include "cli/commands.h"
#include "cli/handoff.h"
#include "cli/help.h"
#include "cli/model_command.h"
#include "cli/run_options.h"
#include "common/numbers.h"
#include "common/settings.h"
#include "common/writer.h"
#include "server/app.h"

namespace orvo {

void read_tuning_settings(const EnvMap& env) {
    if (const std::string* v = env.get("ORVO_CHUNKDIV")) {
        auto d = parse_unsigned(*v);
        // 0 would reach a division in the matmul work split: it counts as 1.
        matmul_chunk_divisor = !d ? 6 : *d == 0 ? 1 : *d;
    }
    if (const std::string* v = env.get("ORVO_SPIN")) {
        auto n = parse_unsigned(*v, UINT32_MAX);
        pool_spin_count = n ? static_cast<uint32_t>(*n) : 400000;
    }
}

namespace {

bool is_speech_word(std::string_view w) {
    return w == "remote" || w == "calculate" || w == "transcribe" || w == "speak";
}

// True when `option` of the speech runtime's command `word` takes the next word as its value:
// that word is data (`--text -h` speaks "-h"), never a help request.
bool is_runtime_value_option(std::string_view word, std::string_view option) {
    if (word == "remote")
        return option == "--host" || option == "--engine" || option == "--ssh-port" || option == "--gpu-device";
    static constexpr std::string_view kValueOptions[] = {
        "--model", "--output", "--format", "--language", "--threads", "--text", "--text-file",
        "--voice", "--speed", "--chunk-seconds", "--lexicon", "--models-dir", "--expression",
        "--request-json", "--input", "-m", "-o", "-t", "-p"};
    for (std::string_view v : kValueOptions)
        if (v == option) return true;
    return false;
}

// True when "--help" or "-h" follows the command word in an option position; for "remote"
// only before a "--" (what follows it is the remote command's own line). For the words handed
// to the speech runtime the value of a value option is skipped.
bool asks_for_help(std::string_view word, Args rest) {
    const bool runtime_word = is_speech_word(word) || word == "models";
    for (size_t i = 0; i < rest.size(); ++i) {
        std::string_view a = rest[i];
        if (word == "remote" && a == "--") return false;
        if (a == "--help" || a == "-h") return true;
        if (runtime_word && is_runtime_value_option(word, a)) ++i;
    }
    return false;
}

// The capabilities of this installation: the built subsystems, the maths engine when the speech
// runtime is found beside the engine, recognition and synthesis when its speech library is in
// the lib/ folder beside the runtime.
Status capabilities_command(CommandContext& ctx) {
    Capabilities c;
    auto runtime = speech_runtime_path(ctx.io);
    c.maths = runtime && !runtime->empty();
    c.speech = c.maths && ctx.io.file_exists(std::string(executable_dir(*runtime)) + "/" + std::string(kSpeechLibrary));
    return print_capabilities(ctx.out, c);
}

// The model commands: parse and check the options, then hand over to the shared flow.
Status model_command(CommandContext& ctx, std::string_view word, Args rest) {
    auto opts = parse_run_options(rest, ctx.err);
    if (!opts) {
        (void)ctx.err.flush();
        (void)print_usage(ctx.out);
        (void)ctx.out.flush();
        exit_process(2);
    }
    validate_run_options(*opts, word, ctx.err);
    return run_model_command(ctx, word, *opts);
}

Status dispatch(CommandContext& ctx, std::span<const std::string_view> args) {
    if (args.size() < 2) return print_usage(ctx.out);
    const std::string_view word = args[1];
    const Args rest = args.subspan(2);
    if (word == "help") return print_command_help(ctx.out, rest.empty() ? std::string_view{} : rest[0]);
    if (asks_for_help(word, rest)) return print_command_help(ctx.out, word);

    if (is_speech_word(word)) return run_speech_runtime(ctx, args.subspan(1));
    if (word == "models") {
        if (!rest.empty() && rest[0] == "types") return capabilities_command(ctx);
        return run_speech_runtime(ctx, args.subspan(1));
    }
    if (word == "capabilities") return capabilities_command(ctx);
    if (word == "xray") return xray_command(ctx, rest);
    if (word == "detect") return fail(EngineError::CoreMLRequiresMacOS);
    if (word == "segment") return segment_command(ctx);
    if (word == "music") {
        for (std::string_view a : rest)
            if (a == "--python") return run_music_backend(ctx, rest);
        return music_command(ctx, rest);
    }
    if (word == "history") return history_command(ctx, rest);
    if (word == "app") return app_command(ctx, rest);
    if (word == "link") return link_command(ctx, rest);
    if (word == "--version" || word == "version") return print_version(ctx.out);
    if (word == "--help" || word == "-h") return print_usage(ctx.out);
    if (word == "poolbench") return poolbench_command(ctx, rest);
    if (word == "membench") return membench_command(ctx, rest);
    if (word == "kbench") return kbench_command(ctx, rest);
    if (word == "image-rgb") return image_rgb_command(ctx, rest);
    if (word == "vision-embed") return vision_embed_command(ctx, rest);
    if (word == "gemmbench") return gemmbench_command(ctx, rest);
    if (word == "info") {
        if (rest.empty()) return print_usage(ctx.out);
        return info_command(ctx, rest[0]);
    }
    return model_command(ctx, word, rest);
}

}  // namespace

Status engine_main(ProcessContext& pctx) {
    read_tuning_settings(pctx.env);
    Writer out(1, 4096);
    Writer err(2, 1024);
    CommandContext ctx{pctx.io, pctx.env, out, err};
    Status result = dispatch(ctx, pctx.args);
    // Final flushes: their failures do not change the command's result.
    (void)err.flush();
    (void)out.flush();
    return result;
}

}  // namespace orvo

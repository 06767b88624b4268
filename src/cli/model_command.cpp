// The shared set-up of the model commands (files, link settings, image cache, session load,
// generator settings, stop ids), the dispatch to the command, and the teardown.

#include "cli/model_command.h"

#include <optional>
#include <string>

#include "cli/help.h"
#include "cli/model_commands.h"
#include "common/numbers.h"
#include "cuda/session_engine.h"
#include "generate/forward_engine.h"
#include "generate/history.h"
#include "link/coordinator.h"
#include "link/pairing.h"
#include "model/session.h"
#include "vision/encoder.h"
#include "vision/image_cache.h"

namespace orvo {

namespace {

// This caps the bytes read from --prompt-file and --system-file.
constexpr size_t kTextFileLimit = 64ull << 20;  // 67,108,864 bytes

// An option never given (a null view) becomes nullopt, while a given but empty value stays a
// value, so resolve_link_key can tell the two apart.
std::optional<std::string_view> given(std::string_view v) {
    if (v.data() == nullptr) return std::nullopt;
    return v;
}

// "error: cannot load <path>: <Name>", then the process ends with status 1.
[[noreturn]] void cannot_load(CommandContext& ctx, std::string_view path, EngineError e) {
    std::string line = "error: cannot load ";
    line += path;
    line += ": ";
    line += error_name(e);
    line += "\n";
    (void)ctx.err.write(line);
    (void)ctx.err.flush();
    (void)ctx.out.flush();
    exit_process(1);
}

// The word is compared exactly, in this order. gpuprof and gpubench only print a notice and return
// that write's status. An unknown word is named on standard error and followed by the usage on
// standard output.
Status dispatch(ModelCommandState& st) {
    const std::string_view w = st.word;
    if (w == "run") return run_command(st);
    if (w == "ppl") return ppl_command(st);
    if (w == "tokenize") return tokenize_command(st);
    if (w == "fewcheck") return fewcheck_command(st);
    if (w == "logits") return logits_command(st);
    if (w == "gpuprof") return st.ctx.err.write("gpuprof is not available on this platform\n");
    if (w == "gpubench") return st.ctx.err.write("gpubench is not available on this platform\n");
    if (w == "chat") return chat_command(st);
    if (w == "bench") return bench_command(st);
    if (w == "serve") return serve_command(st);
    std::string msg = "unknown command: ";
    msg += w;
    msg += "\n";
    if (auto s = st.ctx.err.write(msg); !s) return s;
    return print_usage(st.ctx.out);
}

}  // namespace

Status run_model_command(CommandContext& ctx, std::string_view word, const RunOptions& opts) {
    // Prompt and system files (the files' texts replace the options).
    std::string prompt_text, system_text;
    std::string_view prompt = opts.prompt, system = opts.system;
    bool has_prompt = opts.prompt.data() != nullptr;
    // A non-empty --prompt-file replaces -p and sets has_prompt even when the file is empty. The
    // files are read before any model loading, so a bad path fails early.
    if (!opts.prompt_file.empty()) {
        auto t = ctx.io.read_file(std::string(opts.prompt_file), kTextFileLimit);
        if (!t) return fail(t.error());
        prompt_text = std::move(*t);
        prompt = prompt_text;
        has_prompt = true;
    }
    if (!opts.system_file.empty()) {
        auto t = ctx.io.read_file(std::string(opts.system_file), kTextFileLimit);
        if (!t) return fail(t.error());
        system_text = std::move(*t);
        system = system_text;
    }

    SessionOptions so;
    const bool link = !opts.link.empty();
    if (link) {
        auto key = resolve_link_key(ctx.io, ctx.env, given(opts.link_key), given(opts.link_key_file));
        // A key file that fails with anything but BadCode gets a message naming the file. Any
        // other failure prints the invalid-key message, and success without a key prints the
        // missing-key message. Each of these returns the write's status, not an error.
        if (!key && key.error() != EngineError::BadCode && given(opts.link_key_file))
            return ctx.err.write("error: " + link_key_file_message(opts.link_key_file, key.error()) + "\n");
        if (!key) return print_link_key_invalid(ctx.err);
        if (!key->has_value()) return print_link_key_missing(ctx.err);
        so.link_key = **key;
        // Peers are the comma-separated entries with spaces trimmed and empty ones dropped, so "a,
        // b,,c" gives a, b and c.
        for (std::string_view peer : split_commas(opts.link)) so.link_peers.emplace_back(peer);
        if (!opts.link_layers.empty()) {
            auto b = parse_int_list(opts.link_layers);
            if (!b) {
                // A malformed option value, like the parser's: named, then the usage, status 2.
                (void)write_bad_value(ctx.err, "--link-layers", opts.link_layers);
                (void)ctx.err.flush();
                (void)print_usage(ctx.out);
                (void)ctx.out.flush();
                exit_process(2);
            }
            so.link_boundaries = std::move(*b);
        }
        so.link_delay_ns = link_delay_from_env(ctx.env);
        so.link_enabled = true;
        so.link_fp16 = opts.link_fp16;
    }

    // The image cache is used only when neither --no-image-cache nor ORVO_NO_IMAGE_CACHE (set to
    // any value) is present, and HOME is set.
    if (!opts.no_image_cache && ctx.env.get("ORVO_NO_IMAGE_CACHE") == nullptr) {
        if (const std::string* home = ctx.env.get("HOME")) so.image_cache_dir = image_cache_dir(*home);
    }
    // bench and ppl load neither drafter nor vision, and tokenize loads no vision. logits loads
    // vision only with --image; every other word loads it.
    const bool bench_or_ppl = word == "bench" || word == "ppl";
    so.load_drafter = !opts.no_draft && !bench_or_ppl;
    if (bench_or_ppl || word == "tokenize") so.load_vision = false;
    else if (word == "logits") so.load_vision = !opts.image_path.empty();
    else so.load_vision = true;

    so.model_path = std::string(opts.model_path);
    so.ctx = opts.ctx;
    so.threads = opts.threads;
    if (!opts.draft_path.empty() && !opts.no_draft) so.draft_path = std::string(opts.draft_path);
    if (!opts.mmproj_path.empty()) so.mmproj_path = std::string(opts.mmproj_path);
    so.gpu = opts.gpu;
    so.plugins.gpu_engine_init = cuda_session_engine_init;
    so.plugins.vision_encoder_init = vision_encoder_init;
    install_link_plugins(so.plugins);
    so.gpu_fp16 = opts.gpu_fp16;
    so.compact = opts.compact;
    so.compact_mask = opts.compact_mask;
    so.no_pack = opts.no_pack;
    so.raw = opts.raw;
    so.vision_cpu = opts.vision_cpu;

    auto session = load_session(ctx.io, so);
    // cannot_load ends the process, so nothing below runs without a session.
    if (!session) cannot_load(ctx, opts.model_path, session.error());

    ModelSession& sess = **session;
    Generator gen;
    gen.engine = make_forward_engine(sess);
    gen.tokenizer = &sess.tokenizer;
    // A draft_max of 0 means unset and becomes 4. Lookup needs no --no-spec plus GPU, --spec or a
    // link, and is never on for bench or ppl.
    gen.draft_max = opts.draft_max != 0 ? opts.draft_max : 4;
    gen.assistant = sess.drafter.get();
    gen.lookup_on = !opts.no_spec && (opts.gpu || opts.spec || link) && !bench_or_ppl;
    gen.adaptive = !opts.draft_fixed;
    // The value is 15 with history and 7 without. ORVO_MAX_DRAFT overrides it, capped at 15, so
    // "40" gives 15. A value that does not parse gives 7 even with history on.
    gen.history_draft_max = opts.history ? 15 : 7;
    if (const std::string* v = ctx.env.get("ORVO_MAX_DRAFT")) {
        auto n = parse_unsigned(*v);
        gen.history_draft_max = n ? std::min<uint64_t>(*n, 15) : 7;
    }
    if (const std::string* v = ctx.env.get("ORVO_TIE_MARGIN")) {
        // The margin is set only when it parses; otherwise the Generator's own default stays.
        if (auto f = parse_f32(*v)) gen.tie_margin = *f;
    }

    OutputHistory history;
    if (opts.history && !bench_or_ppl) {
        const std::string* home = ctx.env.get("HOME");
        // History is kept under HOME, or under the current directory when HOME is unset.
        attach_history(history, gen, sess.tokenizer, ctx.io, home ? std::string_view(*home) : std::string_view("."));
    }

    ModelCommandState st{ctx, word, opts, sess, prompt, has_prompt, system, {}, 0, gen};
    // find_end_of_turn_token fills stop_ids (room for four) and returns how many it stored.
    st.stop_count = find_end_of_turn_token(sess.tokenizer, st.stop_ids);

    Status result = dispatch(st);
    // Teardown runs whatever dispatch returned. The history goes first and its pointer is cleared,
    // then the generator. The engine made from the session is reset before the session itself is
    // freed.
    deinit_history(history);
    gen.history = nullptr;
    free_generator(gen);
    gen.engine.reset();
    free_session(std::move(*session));
    return result;
}

}  // namespace orvo

/*
 * Drives the music command. run_music hands off to a diagnostic subcommand or to the main mode.
 * The main mode parses and validates options, loads the checkpoint as a session and checks that it
 * is a music model. It then either serves JSON-lines requests or handles one request built from
 * --input and --output. Usage problems print a message and return exit status 1; failed writes and
 * other errors go back as error codes.
 */
#include "music/music_command.h"

#include <new>
#include <optional>
#include <string>

#include "common/numbers.h"
#include "generate/forward_engine.h"
#include "model/metadata.h"
#include "music/music_diagnostics.h"
#include "music/music_model.h"
#include "music/music_request.h"
#include "music/music_service.h"

namespace orvo {

const std::string_view kMusicUsage =
    "usage:\n"
    "  orvo music --checkpoint MODEL.gguf --input IN.mid --output DIR [--tokens N] [--temperature T] [--seed S] "
    "[--cpu]\n"
    "  orvo music --checkpoint MODEL.gguf --serve [--cpu]        one JSON request per stdin line, one JSON reply "
    "per line\n"
    "  orvo music check MODEL.gguf --ids IDS.json --out OUT.json [--greedy N] [--cpu]\n"
    "\n"
    "Requests: {\"input\": \"phrase.mid\", \"output\": \"dir\", \"tokens\": 192, \"temperature\": 0.95}\n"
    "Replies:  {\"ok\": true, \"output\": \"dir/full.mid\", \"prompt_tokens\": 868, \"tokens\": 192, "
    "\"generated\": 190, \"seconds\": 1.2}\n"
    "A checkpoint in .safetensors form is converted with tools/aria_convert.py.\n";

Status print_music_error(Writer& err, std::string_view text) {
    if (auto s = err.write("error: "); !s) return s;
    if (auto s = err.write(text); !s) return s;
    return err.write_byte('\n');
}

Status print_load_error(Writer& err, std::string_view path, std::string_view error_name) {
    for (std::string_view piece : {std::string_view("cannot load "), path, std::string_view(": "), error_name,
                                   std::string_view("\n")}) {
        // Empty pieces are skipped, so an empty path or error name costs no write call.
        if (piece.empty()) continue;
        if (auto s = err.write(piece); !s) return s;
    }
    return {};
}

namespace {

// Defaults hold when an option is absent: 192 tokens, temperature 0.95, and a seed from the clock.
struct MusicOptions {
    std::string checkpoint;
    std::optional<std::string> input, output;
    uint32_t tokens = 192;
    float temperature = 0.95f;
    uint64_t seed = 0;
    bool cpu = false;
    bool serve = false;
};

// A usage message, then exit status 1.
Result<int> usage_error(Writer& err, std::string_view text) {
    if (auto s = print_music_error(err, text); !s) return fail(s.error());
    return 1;
}

Result<int> unknown_option(Writer& err, std::string_view word) {
    if (auto s = err.write("unknown music option: "); !s) return fail(s.error());
    if (auto s = err.write(word); !s) return fail(s.error());
    if (auto s = err.write_byte('\n'); !s) return fail(s.error());
    if (auto s = err.write(kMusicUsage); !s) return fail(s.error());
    return 1;
}

// Parses the options of the one-shot and service modes. Returns the options, or the exit
// status after a message.
std::expected<MusicOptions, Result<int>> parse_music_options(std::span<const std::string_view> words, Writer& err) {
    // The error side is itself a Result: exit status 1 after a message, or the error of a failed
    // write.
    MusicOptions o;
    // The default seed is the low 48 bits of the monotonic clock, so runs differ unless --seed is
    // given.
    o.seed = IoContext::monotonic_ns() & ((uint64_t{1} << 48) - 1);
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string_view a = words[i];
        if (a == "--serve") {
            o.serve = true;
            continue;
        }
        if (a == "--cpu") {
            o.cpu = true;
            continue;
        }
        // Any other word, and a value option given as the last word, is refused with the usage
        // text.
        const bool takes_value = a == "--checkpoint" || a == "--input" || a == "--output" || a == "--tokens" ||
                                 a == "--temperature" || a == "--seed";
        if (!takes_value || i + 1 >= words.size()) return std::unexpected(unknown_option(err, a));
        // A repeated option overwrites the earlier value.
        const std::string_view v = words[++i];
        if (a == "--checkpoint") {
            o.checkpoint = std::string(v);
        } else if (a == "--input") {
            o.input = std::string(v);
        } else if (a == "--output") {
            o.output = std::string(v);
        } else if (a == "--tokens") {
            auto n = parse_uint(v, UINT32_MAX);
            if (!n) return std::unexpected(usage_error(err, "--tokens needs a whole number"));
            o.tokens = static_cast<uint32_t>(*n);
        } else if (a == "--temperature") {
            auto t = parse_f32(v);
            if (!t) return std::unexpected(usage_error(err, "--temperature needs a number"));
            o.temperature = *t;
        } else {
            auto n = parse_uint(v);
            if (!n) return std::unexpected(usage_error(err, "--seed needs a whole number"));
            o.seed = *n;
        }
    }
    return o;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Result<int> music_main_mode(IoContext& io, std::span<const std::string_view> words, Writer& out, Writer& err,
                            const SessionPlugins& plugins) {
    auto parsed = parse_music_options(words, err);
    // Hands back the parser's outcome unchanged: status 1 or a write error.
    if (!parsed) return parsed.error();
    const MusicOptions& o = *parsed;
    // Checks run in this order, each ending the command with status 1.
    if (o.checkpoint.empty()) return usage_error(err, "--checkpoint MODEL.gguf is required");
    if (ends_with(o.checkpoint, ".safetensors"))
        return usage_error(err, "convert the checkpoint first: python3 tools/aria_convert.py MODEL.safetensors OUT q8_0");
    // An empty output directory would put the files at the root of the file system.
    if (!o.serve && (!o.input || !o.output || o.output->empty()))
        return usage_error(err, "--input and --output are required without --serve");

    // A failed load names the checkpoint and the error on err, then ends with status 1.
    auto session = load_session(io, music_session_options(o.checkpoint, o.cpu, plugins));
    if (!session) {
        if (auto s = print_load_error(err, o.checkpoint, error_name(session.error())); !s) return fail(s.error());
        return 1;
    }
    // Architecture first, then vocabulary; any failure of check_music_model becomes the vocabulary
    // message with status 1, and its error code is not returned.
    if (get_gguf_architecture((*session)->gguf) != "aria") return usage_error(err, "this is not a music model file");
    if (!check_music_model(**session)) return usage_error(err, "the model file's vocabulary does not match the tokenizer");

    MusicRandom random(o.seed);
    auto engine = make_forward_engine(**session);
    MusicServing serving{io, *engine, random, o.tokens, o.temperature, out, nullptr};
    // Serve mode routes progress to out and answers failed requests with replies; the one-shot
    // mode keeps the settings given above.
    if (o.serve) {
        serving.progress = &out;
        serving.answer_errors = true;
        if (auto s = run_music_service(serving, 0); !s) return fail(s.error());
        return 0;
    }
    // Only the paths are set on the request here; tokens and temperature travel in serving.
    MusicRequest request;
    request.input = *o.input;
    request.output = *o.output;
    if (auto s = handle_music_request(serving, request); !s) return fail(s.error());
    return 0;
}

}  // namespace

Result<int> run_music(IoContext& io, std::span<const std::string_view> words, Writer& out, Writer& err,
                      const SessionPlugins& plugins) try {
    // An empty word list gets the same message as a missing --checkpoint.
    if (words.empty()) return usage_error(err, "--checkpoint MODEL.gguf is required");
    if (words[0] == "check") return music_check(io, words, out, err, plugins);
    // tokens and notes need a following word; a lone one falls through to the main mode and is
    // reported as an unknown option, while check is taken even alone.
    if (words.size() > 1 && words[0] == "tokens") return music_tokens(words, out, err);
    if (words.size() > 1 && words[0] == "notes") return music_notes(words, out, err);
    return music_main_mode(io, words, out, err, plugins);
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

}  // namespace orvo

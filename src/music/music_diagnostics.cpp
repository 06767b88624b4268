/*
 * Implements check, tokens and notes. tokens and notes share one word parser and write JSON to a
 * file or to standard output. tokens encodes a MIDI phrase into prompt ids; notes shows a score
 * read from a file or rebuilt from ids. check loads a model, runs it over given ids with optional
 * greedy steps, writes the last logits, greedy ids, time and backend as JSON, then prints a
 * summary line.
 */
#include "music/music_diagnostics.h"

#include <cmath>
#include <new>
#include <optional>

#include "common/numbers.h"
#include "generate/forward_engine.h"
#include "music/midi_reader.h"
#include "music/midi_writer.h"
#include "music/music_command.h"
#include "music/music_files.h"
#include "music/music_json.h"
#include "music/music_model.h"
#include "music/music_sampler.h"
#include "music/vocabulary.h"
#include "music/phrase_encoder.h"
#include "music/token_decoder.h"

namespace orvo {

namespace {

// The words of `tokens` and `notes`: a last word, or any word that is not an option taking a
// value, is the input path.
struct DiagnosticWords {
    std::optional<std::string> input, out, ids;
};

// Starts at 1 to skip the subcommand. The last word is always the input, even if it looks like an
// option. --out and --ids take the next word, and any other word becomes the input, a later one
// replacing an earlier. Example: notes --ids a.json --out b.json sets ids and out and leaves input
// empty.
DiagnosticWords parse_diagnostic_words(std::span<const std::string_view> words) {
    DiagnosticWords w;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string_view a = words[i];
        if (i + 1 == words.size()) {
            w.input = std::string(a);
        } else if (a == "--out") {
            w.out = std::string(words[++i]);
        } else if (a == "--ids") {
            w.ids = std::string(words[++i]);
        } else {
            w.input = std::string(a);
        }
    }
    return w;
}

// Writes the JSON to --out (as it is) or to standard output with a newline.
Result<int> emit_json(std::string& text, const std::optional<std::string>& out_path, Writer& out) {
    // text is taken by reference because the standard-output path appends the newline to it.
    if (out_path) {
        if (auto s = write_whole_file(*out_path, text); !s) return fail(s.error());
        return 0;
    }
    text.push_back('\n');
    if (auto s = out.write(text); !s) return fail(s.error());
    return 0;
}

// A message of the command's own, then exit status 1.
Result<int> message(Writer& err, std::string_view text) {
    if (auto s = print_music_error(err, text); !s) return fail(s.error());
    return 1;
}

Result<MidiScore> read_midi(const std::string& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) return fail(bytes.error());
    return parse_midi_file(*bytes);
}

}  // namespace

std::string tokens_json(double length_s, std::span<const uint32_t> ids) {
    std::string j;
    JsonObject o(j);
    // prompt_s is the phrase limit in whole seconds, cut by integer division: 12,500 ms gives 12.
    o.number("length_s", length_s).i64("prompt_s", phrase_limit_ms(length_s) / 1000);
    append_json_ids(o, "ids", ids);
    o.close();
    return j;
}

std::string score_json(const MidiScore& s) {
    std::string j;
    JsonObject o(j);
    // Members come in this order: tpb, length_s, then the tempo, instrument, pedal and note lists,
    // each as an array of objects.
    o.u64("tpb", s.tpb).number("length_s", s.length_s);
    append_json_objects(o, "tempos", s.tempos,
                        [](JsonObject& t, const TempoChange& r) { t.i64("tick", r.tick).u64("usec", r.usec); });
    append_json_objects(o, "instruments", s.instruments, [](JsonObject& t, const ProgramChange& r) {
        t.i64("tick", r.tick).u64("channel", r.channel).u64("program", r.program);
    });
    append_json_objects(o, "pedals", s.pedals, [](JsonObject& t, const PedalEvent& r) {
        t.i64("tick", r.tick).u64("channel", r.channel).boolean("on", r.on).u64("value", r.value);
    });
    append_json_objects(o, "notes", s.notes, [](JsonObject& t, const MidiNote& r) {
        t.u64("pitch", r.pitch).i64("start", r.start).i64("end", r.end).u64("velocity", r.velocity).u64("channel", r.channel);
    });
    o.close();
    return j;
}

Result<int> music_tokens(std::span<const std::string_view> words, Writer& out, Writer& err) try {
    const DiagnosticWords w = parse_diagnostic_words(words);
    if (!w.input) return message(err, "tokens needs IN.mid");
    auto score = read_midi(*w.input);
    if (!score) return fail(score.error());
    const double length_s = score->length_s;
    // The ids are limited by the same phrase_limit_ms value that tokens_json reports as prompt_s.
    auto ids = encode_phrase(*score, phrase_limit_ms(length_s));
    if (!ids) return fail(ids.error());
    std::string text = tokens_json(length_s, *ids);
    return emit_json(text, w.out, out);
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

Result<int> music_notes(std::span<const std::string_view> words, Writer& out, Writer& err) try {
    const DiagnosticWords w = parse_diagnostic_words(words);
    // A placeholder failure that each branch below either overwrites or returns before reading.
    Result<MidiScore> score = fail(EngineError::BadArgs);
    // --ids takes precedence over an input path.
    if (w.ids) {
        auto text = read_whole_file(*w.ids);
        if (!text) return fail(text.error());
        auto ids = parse_id_list(as_text(*text));
        if (!ids) return fail(ids.error());
        auto decoded = decode_music_tokens(*ids);
        if (!decoded) return fail(decoded.error());
        // Decoded ids pass through the writer and back through the reader, so the JSON shows the
        // tidied notes and the reader's defaults, not the raw decoded score.
        auto bytes = encode_midi_file(*decoded);
        if (!bytes) return fail(bytes.error());
        score = parse_midi_file({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
    } else if (w.input) {
        score = read_midi(*w.input);
    } else {
        return message(err, "notes needs IN.mid");
    }
    if (!score) return fail(score.error());
    std::string text = score_json(*score);
    return emit_json(text, w.out, out);
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

Result<int> music_check(IoContext& io, std::span<const std::string_view> words, Writer& out, Writer& err,
                        const SessionPlugins& plugins) try {
    std::optional<std::string> model, ids_path, out_path;
    uint64_t greedy = 0;
    bool cpu = false;
    // Uses the same word scheme as tokens and notes, with three differences: --cpu is caught first
    // even as the last word, --greedy needs a number, and a second positional word is refused.
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string_view a = words[i];
        std::string_view path;
        if (a == "--cpu") {
            cpu = true;
            continue;
        }
        if (i + 1 == words.size()) {
            path = a;
        } else if (a == "--ids") {
            ids_path = std::string(words[++i]);
            continue;
        } else if (a == "--out") {
            out_path = std::string(words[++i]);
            continue;
        } else if (a == "--greedy") {
            auto n = parse_uint(words[++i]);
            if (!n) return message(err, "--greedy needs a whole number");
            greedy = *n;
            continue;
        } else {
            path = a;
        }
        // Example: check a.gguf b.gguf --ids i.json --out o.json stops at b.gguf with unexpected
        // argument.
        if (model) return message(err, "unexpected argument");
        model = std::string(path);
    }
    if (!model) return message(err, "check needs MODEL.gguf");
    if (!ids_path) return message(err, "check needs --ids IDS.json");
    if (!out_path) return message(err, "check needs --out OUT.json");

    auto text = read_whole_file(*ids_path);
    if (!text) return fail(text.error());
    auto ids = parse_id_list(as_text(*text));
    if (!ids) return fail(ids.error());
    // An empty list would read a logits row no pass has written; ids past the vocabulary
    // would index the embedding out of bounds.
    if (ids->empty()) return message(err, "IDS.json holds no ids");
    for (uint32_t id : *ids)
        if (id >= aria::kVocabSize) return message(err, "IDS.json holds an id outside the music vocabulary");

    auto session = load_session(io, music_session_options(*model, cpu, plugins));
    if (!session) {
        if (auto s = print_load_error(err, *model, error_name(session.error())); !s) return fail(s.error());
        return 1;
    }
    // Unlike the main mode, the architecture is not checked here, and a vocabulary mismatch is
    // returned as an error code rather than a message.
    if (auto s = check_music_model(**session); !s) return fail(s.error());
    auto engine = make_forward_engine(**session);
    MusicRandom random(0);  // never drawn from: every step is greedy

    // Only the first run is timed.
    const uint64_t start_ns = IoContext::monotonic_ns();
    // Temperature 0 with greedy new ids. When --greedy is absent it asks for 0 new ids, so the
    // logits after the last given id are already in place.
    auto continuation = sample_music_tokens(*engine, *ids, greedy, 0.0f, kMusicMinP, random, nullptr);
    if (!continuation) return fail(continuation.error());
    const double seconds = static_cast<double>(IoContext::monotonic_ns() - start_ns) / 1e9;
    if (greedy > 0) {
        // Run the ids alone once more so that the logits are those after the last given id.
        if (auto again = sample_music_tokens(*engine, *ids, 0, 0.0f, kMusicMinP, random, nullptr); !again)
            return fail(again.error());
    }
    // A span over the engine's own buffer; it is written out below before the engine runs again.
    const std::span<const float> logits = engine->last_logits();

    const std::string_view backend = engine->on_gpu() ? "gpu" : "cpu";
    std::string j;
    JsonObject o(j);
    // member returns the output string, so the logits array is written raw, value by value.
    std::string& values = o.u64("n", ids->size()).member("last_logits");
    values.push_back('[');
    for (size_t i = 0; i < logits.size(); ++i) {
        if (i > 0) values.push_back(',');
        append_json_double(values, static_cast<double>(logits[i]));
    }
    values.push_back(']');
    append_json_ids(o, "greedy", *continuation);
    // close ends the object after the last member; the file gets the text with no trailing
    // newline.
    o.number("seconds", seconds).text("backend", backend).close();
    if (auto s = write_whole_file(*out_path, j); !s) return fail(s.error());

    // The summary reads like wrote o.json: 868 prompt tokens, 4 greedy tokens in 1.23 s (cpu),
    // with seconds to two decimals.
    std::string line = "wrote " + *out_path + ": ";
    append_json_u64(line, ids->size());
    line += " prompt tokens, ";
    append_json_u64(line, continuation->size());
    line += " greedy tokens in " + format_fixed(seconds, 2) + " s (" + std::string(backend) + ")\n";
    if (auto s = out.write(line); !s) return fail(s.error());
    return 0;
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

}  // namespace orvo

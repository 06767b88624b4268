#include "music/music_diagnostics.h"

#include <cmath>
#include <new>
#include <optional>

#include "music/midi_reader.h"
#include "music/midi_writer.h"
#include "music/music_command.h"
#include "music/music_files.h"
#include "music/music_json.h"
#include "music/phrase_encoder.h"
#include "music/token_decoder.h"

namespace orvo {

namespace {

// The words of `tokens` and `notes`: a last word, or any word that is not an option taking a
// value, is the input path.
struct DiagnosticWords {
    std::optional<std::string> input, out, ids;
};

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
    if (out_path) {
        if (auto s = write_whole_file(*out_path, text); !s) return fail(s.error());
        return 0;
    }
    text.push_back('\n');
    if (auto s = out.write(text); !s) return fail(s.error());
    return 0;
}

Result<MidiScore> read_midi(const std::string& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) return fail(bytes.error());
    return parse_midi_file({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
}

}  // namespace

std::string tokens_json(double length_s, std::span<const uint32_t> ids) {
    std::string j = "{\"length_s\":";
    append_json_double(j, length_s);
    j += ",\"prompt_s\":";
    append_json_i64(j, phrase_limit_ms(length_s) / 1000);
    j += ",\"ids\":[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) j.push_back(',');
        append_json_u64(j, ids[i]);
    }
    j += "]}";
    return j;
}

std::string score_json(const MidiScore& s) {
    std::string j = "{\"tpb\":";
    append_json_u64(j, s.tpb);
    j += ",\"length_s\":";
    append_json_double(j, s.length_s);
    j += ",\"tempos\":[";
    for (size_t i = 0; i < s.tempos.size(); ++i) {
        j += i ? ",{\"tick\":" : "{\"tick\":";
        append_json_i64(j, s.tempos[i].tick);
        j += ",\"usec\":";
        append_json_u64(j, s.tempos[i].usec);
        j += "}";
    }
    j += "],\"instruments\":[";
    for (size_t i = 0; i < s.instruments.size(); ++i) {
        const ProgramChange& p = s.instruments[i];
        j += i ? ",{\"tick\":" : "{\"tick\":";
        append_json_i64(j, p.tick);
        j += ",\"channel\":";
        append_json_u64(j, p.channel);
        j += ",\"program\":";
        append_json_u64(j, p.program);
        j += "}";
    }
    j += "],\"pedals\":[";
    for (size_t i = 0; i < s.pedals.size(); ++i) {
        const PedalEvent& p = s.pedals[i];
        j += i ? ",{\"tick\":" : "{\"tick\":";
        append_json_i64(j, p.tick);
        j += ",\"channel\":";
        append_json_u64(j, p.channel);
        j += p.on ? ",\"on\":true,\"value\":" : ",\"on\":false,\"value\":";
        append_json_u64(j, p.value);
        j += "}";
    }
    j += "],\"notes\":[";
    for (size_t i = 0; i < s.notes.size(); ++i) {
        const MidiNote& n = s.notes[i];
        j += i ? ",{\"pitch\":" : "{\"pitch\":";
        append_json_u64(j, n.pitch);
        j += ",\"start\":";
        append_json_i64(j, n.start);
        j += ",\"end\":";
        append_json_i64(j, n.end);
        j += ",\"velocity\":";
        append_json_u64(j, n.velocity);
        j += ",\"channel\":";
        append_json_u64(j, n.channel);
        j += "}";
    }
    j += "]}";
    return j;
}

Result<int> music_tokens(std::span<const std::string_view> words, Writer& out, Writer& err) try {
    const DiagnosticWords w = parse_diagnostic_words(words);
    if (!w.input) {
        if (auto s = print_music_error(err, "tokens needs IN.mid"); !s) return fail(s.error());
        return 1;
    }
    auto score = read_midi(*w.input);
    if (!score) return fail(score.error());
    const double length_s = score->length_s;
    auto ids = encode_phrase(*score, phrase_limit_ms(length_s));
    if (!ids) return fail(ids.error());
    std::string text = tokens_json(length_s, *ids);
    return emit_json(text, w.out, out);
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

Result<int> music_notes(std::span<const std::string_view> words, Writer& out, Writer& err) try {
    const DiagnosticWords w = parse_diagnostic_words(words);
    Result<MidiScore> score = fail(EngineError::BadArgs);
    if (w.ids) {
        auto text = read_whole_file(*w.ids);
        if (!text) return fail(text.error());
        auto ids = parse_id_list(*text);
        if (!ids) return fail(ids.error());
        auto decoded = decode_music_tokens(*ids);
        if (!decoded) return fail(decoded.error());
        auto bytes = encode_midi_file(*decoded);
        if (!bytes) return fail(bytes.error());
        score = parse_midi_file({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
    } else if (w.input) {
        score = read_midi(*w.input);
    } else {
        if (auto s = print_music_error(err, "notes needs IN.mid"); !s) return fail(s.error());
        return 1;
    }
    if (!score) return fail(score.error());
    std::string text = score_json(*score);
    return emit_json(text, w.out, out);
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

Result<int> music_check(IoContext&, std::span<const std::string_view>, Writer&, Writer&) {
    return fail(EngineError::NotImplemented);
}

}  // namespace orvo

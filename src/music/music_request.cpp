#include "music/music_request.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "music/midi_reader.h"
#include "music/midi_writer.h"
#include "music/music_files.h"
#include "music/phrase_encoder.h"
#include "music/token_decoder.h"

namespace orvo {

namespace {

// Decodes `ids` and writes them to `path` as a MIDI file, under a temporary name renamed over
// `path`: a link planted in the output folder is replaced, never followed.
Status write_ids_as_midi(std::span<const uint32_t> ids, const std::string& path) {
    auto score = decode_music_tokens(ids);
    if (!score) return fail(score.error());
    auto bytes = encode_midi_file(*score);
    if (!bytes) return fail(bytes.error());
    return replace_file(path, *bytes);
}

// Rounds to `scale` parts (1000: three decimals), halves away from zero.
double round_to(double v, double scale) { return std::round(v * scale) / scale; }

}  // namespace

uint64_t music_context_limit(const ForwardEngine& engine) {
    return std::min<uint64_t>(kMusicContextLimit, engine.context_length());
}

Status reply_failure(Writer& w, std::string_view text) try {
    std::string line;
    JsonObject(line).boolean("ok", false).text("error", text).close();
    line.push_back('\n');
    if (auto s = w.write(line); !s) return s;
    return w.flush();
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

Status reply_no_notes(Writer& w) { return reply_failure(w, "No notes in the phrase after removing unsupported instruments"); }
Status reply_line_too_long(Writer& w) { return reply_failure(w, "request line too long"); }
Status reply_invalid_request(Writer& w) { return reply_failure(w, "invalid request"); }

namespace {

// A failure of the request after its checks: returned, or in the service's form answered as
// "<text> (<Name>)".
Status request_failed(const MusicServing& serving, std::string_view text, EngineError e) {
    if (!serving.answer_errors) return fail(e);
    std::string line(text);
    line += " (";
    line += error_name(e);
    line += ")";
    return reply_failure(serving.reply, line);
}

// True for the errors of a writer that has lost its stream (the reply and progress writers).
bool is_stream_error(EngineError e) { return e == EngineError::WriteFailed || e == EngineError::BrokenPipe; }

}  // namespace

Status handle_music_request(const MusicServing& serving, const MusicRequest& request) try {
    const uint32_t tokens = request.tokens.value_or(serving.default_tokens);
    const float temperature = request.temperature.value_or(serving.default_temperature);
    if (tokens < 16 || tokens > 4096 || !(temperature >= 0.0f && temperature <= 1.3f))
        return reply_failure(serving.reply, "Invalid tokens or temperature");

    const uint64_t start_ns = IoContext::monotonic_ns();
    auto bytes = read_whole_file(request.input);
    if (!bytes) {
        // A file above the cap exists but is refused unread: no phrase is that large.
        if (bytes.error() == EngineError::InputFileTooLarge)
            return reply_failure(serving.reply, "Input is not a readable MIDI file");
        return reply_failure(serving.reply, "Input MIDI does not exist");
    }
    auto score = parse_midi_file(*bytes);
    if (!score) return reply_failure(serving.reply, "Input is not a readable MIDI file");
    bytes->clear();
    bytes->shrink_to_fit();

    auto prompt = encode_phrase(*score, phrase_limit_ms(score->length_s));
    const uint64_t limit = music_context_limit(serving.engine);
    if (!prompt) {
        if (prompt.error() == EngineError::NoNotes) return reply_no_notes(serving.reply);
        // A phrase too long to encode is certainly too long for the model.
        if (prompt.error() == EngineError::InputTooLarge)
            return reply_failure(serving.reply, "Phrase exceeds model context; use a shorter phrase");
        return request_failed(serving, "Request failed", prompt.error());
    }
    if (prompt->size() + tokens > limit)
        return reply_failure(serving.reply, "Phrase exceeds model context; use a shorter phrase");

    (void)serving.io.make_dirs(request.output, 0777);  // a failure shows in the write below
    const std::string prompt_path = request.output + "/prompt.mid";
    const std::string full_path = request.output + "/full.mid";
    if (auto s = write_ids_as_midi(*prompt, prompt_path); !s)
        return request_failed(serving, "Output could not be written", s.error());

    auto generated = sample_music_tokens(serving.engine, *prompt, tokens, temperature, kMusicMinP, serving.random,
                                         serving.progress);
    if (!generated) {
        // The progress lines go to the reply's stream: losing it ends everything.
        if (serving.progress != nullptr && is_stream_error(generated.error())) return fail(generated.error());
        return request_failed(serving, "Generation failed", generated.error());
    }
    const size_t prompt_tokens = prompt->size();
    prompt->insert(prompt->end(), generated->begin(), generated->end());
    if (auto s = write_ids_as_midi(*prompt, full_path); !s)
        return request_failed(serving, "Output could not be written", s.error());

    const double seconds = static_cast<double>(IoContext::monotonic_ns() - start_ns) / 1e9;
    std::string line;
    JsonObject(line)
        .boolean("ok", true)
        .text("output", full_path)
        .number("seconds", round_to(seconds, 1000.0))
        .u64("tokens", tokens)
        .u64("generated", generated->size())
        .u64("prompt_tokens", prompt_tokens)
        .u64("context_limit", limit)
        .number("tokens_per_second", round_to(static_cast<double>(generated->size()) / std::max(seconds, 1e-9), 10.0))
        .close();
    line.push_back('\n');
    if (auto s = serving.reply.write(line); !s) return s;
    return serving.reply.flush();
} catch (const std::bad_alloc&) {
    return request_failed(serving, "Request failed", EngineError::OutOfMemory);
}

}  // namespace orvo

/*
 * Runs offline speech recognition over one audio file and writes the transcript.
 * transcribe_command checks the options, opens the model pack, decodes the audio and builds a
 * recogniser from the pack's encoder, decoder and token files. It then cuts the samples into
 * chunks, skips silent ones and feeds each other chunk to a fresh library stream. read_recognition
 * copies each result out of library memory, add_chunk folds it into one Transcript timed from the
 * audio's start, and render_transcript turns that into text, SubRip or WebVTT. The deleters tie
 * every library object to a unique_ptr, so it is destroyed on every exit path, throws included.
 */
#include "transcribe.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

#include "audio.h"
#include "numbers.h"
#include "output.h"
#include "packs.h"
#include "speech_commands.h"
#include "speech_library.h"

namespace orvo::speech {

namespace {

using Clock = std::chrono::steady_clock;

// Converts the steady-clock interval to whole nanoseconds, then divides by 1e9 to get fractional
// seconds.
double seconds_since(Clock::time_point start) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
           1e9;
}

// Compares device and inode rather than path text, so another spelling or a hard link of the input
// is still caught. If either stat fails, for example because the output does not exist yet, the
// files count as different.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Puts one blank between pieces and none before the first, so the text never starts with a space.
void append_text(Transcript& transcript, const std::string& text) {
    if (!transcript.text.empty()) transcript.text += ' ';
    transcript.text += text;
}

// Throws std::out_of_range when the pack lists no file for the role. The returned reference points
// into the pack, so the c_str pointers put into the config stay valid only while the pack lives.
const std::string& pack_file(const ModelPack& pack, const char* role) { return pack.files.at(role).native(); }

// Owners of the library's objects.
struct RecognizerDeleter {
    // Each deleter carries the Api table because the destroy functions are entry points of the
    // loaded library, not plain functions.
    const sherpa::Api* api;
    void operator()(const sherpa::OfflineRecognizer* r) const { api->SherpaOnnxDestroyOfflineRecognizer(r); }
};
struct StreamDeleter {
    const sherpa::Api* api;
    void operator()(const sherpa::OfflineStream* s) const { api->SherpaOnnxDestroyOfflineStream(s); }
};
struct ResultDeleter {
    const sherpa::Api* api;
    void operator()(const sherpa::OfflineRecognizerResult* r) const { api->SherpaOnnxDestroyOfflineRecognizerResult(r); }
};

}  // namespace

// Copies every string into owned storage so the library's result can be destroyed right after.
// Segments are read only when the count is positive and all three arrays are present; a null text
// inside them becomes an empty string.
ChunkRecognition read_recognition(const sherpa::OfflineRecognizerResult& result) {
    ChunkRecognition chunk;
    if (result.text) chunk.text = result.text;
    if (result.segment_count > 0 && result.segment_timestamps && result.segment_durations && result.segment_texts_arr) {
        chunk.has_segments = true;
        for (int32_t i = 0; i < result.segment_count; ++i) {
            chunk.starts.push_back(result.segment_timestamps[i]);
            chunk.durations.push_back(result.segment_durations[i]);
            const char* text = result.segment_texts_arr[i];
            chunk.texts.emplace_back(text ? text : "");
        }
    }
    return chunk;
}

void add_chunk(Transcript& transcript, const ChunkRecognition& chunk, size_t start, size_t end, double audio_seconds) {
    const std::string chunk_text = trim(chunk.text);
    if (chunk_text.empty()) return;
    const double chunk_start = static_cast<double>(start) / kSampleRate;
    const double chunk_end = static_cast<double>(end) / kSampleRate;
    if (chunk.has_segments) {
        for (size_t i = 0; i < chunk.starts.size(); ++i) {
            const double seg_start = chunk_start + chunk.starts[i];
            const double seg_end = std::min(seg_start + chunk.durations[i], audio_seconds);
            std::string text = trim(chunk.texts[i]);
            // A segment is dropped when it starts at or past the chunk's end, has no length left
            // after clipping, or has blank text. The negated comparisons also drop NaN times.
            if (!(seg_start < chunk_end) || !(seg_start < seg_end) || text.empty()) continue;
            append_text(transcript, text);
            transcript.segments.push_back({seg_start, seg_end, std::move(text), "model-segment"});
        }
        // When segments exist, the chunk's own text is not appended. The transcript text then
        // holds only kept segments, and a chunk whose segments are all dropped adds nothing.
        return;
    }
    append_text(transcript, chunk_text);
    transcript.segments.push_back({chunk_start, chunk_end, chunk_text, "chunk"});
}

std::string format_timestamp(double seconds, bool webvtt) {
    // Rounds to whole milliseconds before splitting. For example, 3725.4567 s gives 3725457 ms,
    // which becomes hours 1, minutes 62-60=2 and seconds 3725-3720=5, so the result is
    // "01:02:05,457". NaN fails the > 0 test and gives zero. Hours above 99 widen the field.
    const long long ms = seconds > 0 ? std::llround(seconds * 1000) : 0;
    const long long hours = ms / 3600000;
    const long long minutes = ms / 60000 - hours * 60;
    const long long secs = ms / 1000 - (ms / 60000) * 60;
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", hours, minutes, secs, webvtt ? '.' : ',',
                  ms % 1000);
    return text;
}

std::string render_transcript(const Transcript& transcript, std::string_view format) {
    // The JSON document itself is built in transcribe_command, so here "json" renders like "text".
    // Any format other than these and "vtt" is rendered as SubRip cues.
    if (format == "text" || format == "json") return transcript.text + "\n";
    const bool webvtt = format == "vtt";
    std::string out = webvtt ? "WEBVTT\n\n" : "";
    for (size_t i = 0; i < transcript.segments.size(); ++i) {
        const TranscriptSegment& s = transcript.segments[i];
        // Only SubRip numbers its cues, counting from 1. Every cue ends with a blank line.
        if (!webvtt) out += std::to_string(i + 1) + "\n";
        out += format_timestamp(s.start, webvtt) + " --> " + format_timestamp(s.end, webvtt) + "\n" + s.text + "\n\n";
    }
    return out;
}

int transcribe_command(const RuntimeOptions& options) {
    constexpr std::array<std::string_view, 9> kAllowed = {"--model",   "--output",        "--format",
                                                          "--language", "--threads",      "--chunk-seconds",
                                                          "--models-dir", "--json",       "--quiet"};
    check_command_options(options, kAllowed);
    // Exactly one audio path is required. Extra or missing positionals give the usage message.
    if (options.positionals.size() != 1)
        throw std::invalid_argument(
            "Usage: orvo transcribe AUDIO --model PACK [--format text|json|srt|vtt] [--output FILE]");
    const bool json_flag = options.flags.contains("--json");
    // --json alone selects the json format. --json together with --format json is accepted; with
    // any other format it is refused below.
    const std::string format = get_option(options, "--format", json_flag ? "json" : "text");
    if (format != "text" && format != "json" && format != "srt" && format != "vtt")
        throw std::invalid_argument("Invalid output format");
    if (json_flag && format != "json") throw std::invalid_argument("--json conflicts with --format");
    const std::string& audio_path = options.positionals[0];
    const std::string output = get_option(options, "--output", "");
    // Checked only when --output is given. same_file is false while the output does not exist yet.
    if (!output.empty() && same_file(output, audio_path))
        throw std::invalid_argument("Transcript output cannot overwrite the input audio");

    const Clock::time_point total_start = Clock::now();
    const int32_t threads = get_int_option(options, "--threads", 4, 1, 64);
    const int32_t chunk_seconds = get_int_option(options, "--chunk-seconds", 25, 1, 29);
    const std::string language = get_option(options, "--language", "en");
    if (language != "en")
        throw std::invalid_argument("The released English recognition pack supports --language en only");

    const fs::path models_dir =
        models_dir_option(get_option(options, "--models-dir", ""), options.values.contains("--models-dir"));
    // The pack is checked to be a speech-recognition pack. It and its file paths must stay alive
    // until the recogniser is created, since the config borrows their strings.
    const ModelPack pack = open_pack(get_option(options, "--model", "whisper-base-en"), models_dir, "speech-recognition");
    const AudioSamples audio = decode_audio(audio_path);
    const double audio_seconds = static_cast<double>(audio.size()) / kSampleRate;

    // Value-initialised, so every field not set below is zero or null.
    sherpa::OfflineRecognizerConfig config{};
    config.model_config_whisper_encoder = pack_file(pack, "encoder").c_str();
    config.model_config_whisper_decoder = pack_file(pack, "decoder").c_str();
    config.model_config_tokens = pack_file(pack, "tokens").c_str();
    config.model_config_whisper_language = language.c_str();
    config.model_config_whisper_task = "transcribe";
    config.model_config_whisper_tail_paddings = -1;
    config.model_config_num_threads = threads;
    config.model_config_provider = "cpu";
    config.decoding_method = "greedy_search";

    // Throws before any work when the library is missing or does not match.
    const sherpa::Api& api = speech_library();
    const Clock::time_point load_start = Clock::now();
    // Starts null but already bound to the Api, so reset and destruction call the library's
    // destroy function.
    std::unique_ptr<const sherpa::OfflineRecognizer, RecognizerDeleter> recognizer(nullptr, RecognizerDeleter{&api});
    {
        // A model file the library cannot read may surface as an exception thrown through its
        // C interface: that is the same failure as a null recogniser.
        LibraryCallGuard guard("Cannot load speech recognition model");
        // An exception that does arrive here as a C++ exception is treated like a null return.
        // Both end in the single runtime_error below.
        try {
            recognizer.reset(api.SherpaOnnxCreateOfflineRecognizer(&config));
        } catch (const std::exception&) {
            recognizer.reset();
        }
    }
    // Load time is taken before the null check, so it covers failed attempts too.
    const double model_load_seconds = seconds_since(load_start);
    if (!recognizer) throw std::runtime_error("Cannot load speech recognition model");

    const Clock::time_point inference_start = Clock::now();
    Transcript transcript;
    // Chunk length in samples. start and end below are sample indices, not seconds.
    const size_t chunk_samples = static_cast<size_t>(chunk_seconds) * kSampleRate;
    {
        // Opened only after the first guard's block has closed, because only one guard may live at
        // a time.
        LibraryCallGuard guard("Speech recognition failed");
        for (size_t start = 0; start < audio.size();) {
            // The loop advances only by end - start, so it ends only when chunk_end returns a
            // position past start.
            const size_t end = chunk_end(audio, start, chunk_samples);
            const std::span<const float> chunk(audio.data() + start, end - start);
            // Silent chunks are skipped without a call into the library, but start still moves
            // past them, so later segment times stay absolute.
            if (!chunk_is_silent(chunk)) {
                // A new stream for each chunk. result is declared after stream, so the result is
                // destroyed first, at the end of each iteration.
                std::unique_ptr<const sherpa::OfflineStream, StreamDeleter> stream(
                    api.SherpaOnnxCreateOfflineStream(recognizer.get()), StreamDeleter{&api});
                if (!stream) throw std::runtime_error("Cannot allocate recognition stream");
                // The chunk length fits int32_t because --chunk-seconds is capped at 29 seconds of
                // samples.
                api.SherpaOnnxAcceptWaveformOffline(stream.get(), kSampleRate, chunk.data(),
                                                    static_cast<int32_t>(chunk.size()));
                api.SherpaOnnxDecodeOfflineStream(recognizer.get(), stream.get());
                std::unique_ptr<const sherpa::OfflineRecognizerResult, ResultDeleter> result(
                    api.SherpaOnnxGetOfflineStreamResult(stream.get()), ResultDeleter{&api});
                if (!result) throw std::runtime_error("Recognition returned no result");
                add_chunk(transcript, read_recognition(*result), start, end, audio_seconds);
            }
            start = end;
        }
    }
    const double inference_seconds = seconds_since(inference_start);
    // Recognition time per second of audio: a value below 1 means faster than real time.
    const double real_time_factor = inference_seconds / audio_seconds;

    json segments = json::array();
    for (const TranscriptSegment& s : transcript.segments)
        segments.push_back({{"start", s.start}, {"end", s.end}, {"text", s.text}, {"timing", s.timing}});
    // The model field is the manifest's id, or JSON null when the manifest has none. total_seconds
    // is read here, so writing the output is not included.
    const json result = {{"model", pack.manifest.value("id", json())},
                         {"language", language},
                         {"text", transcript.text},
                         {"segments", std::move(segments)},
                         {"audio_seconds", audio_seconds},
                         {"model_load_seconds", model_load_seconds},
                         {"inference_seconds", inference_seconds},
                         {"total_seconds", seconds_since(total_start)},
                         {"real_time_factor", real_time_factor}};
    write_result(options, result, render_transcript(transcript, format));
    // The timing summary goes to standard error, so it never mixes with a transcript written to
    // standard output.
    if (!options.flags.contains("--quiet"))
        write_stderr("[audio " + format_number(audio_seconds, 6) + " s | recognition " +
                     format_number(inference_seconds, 6) + " s | RTF " + format_number(real_time_factor, 6) + "]\n");
    return 0;
}

}  // namespace orvo::speech

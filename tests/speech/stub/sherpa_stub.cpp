// A stand-in for the speech library with the same entry points, built by the tests and placed
// in lib/ beside a copy of orvo-speech. It runs no model: what it returns is scripted by the
// JSON text in $ORVO_SHERPA_STUB, and every call is appended as one JSON line to
// $ORVO_SHERPA_STUB_LOG.
//
// Script members (all optional): "version"; "recognizer", "stream", "result", "tts": "null" or
// "throw"; "results": one object per decoded chunk, {"text", "segments": [[start, duration,
// text], ...]} (a missing entry answers "chunk <n>"); "speakers"; "audio": "tone", "silence",
// "nan", "empty", "zero-rate" or "null"; "sample_rate"; "write_wave": false.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sherpa_abi.h"

using nlohmann::json;
using namespace orvo::speech::sherpa;

namespace {

// Re-reads and parses the variable on every call, so each entry point sees the script as it
// stands. An unset or empty variable gives an empty object, and every value() lookup then falls
// back to its default.
json script() {
    const char* text = std::getenv("ORVO_SHERPA_STUB");
    return text && *text ? json::parse(text) : json::object();
}

// Without a log path nothing is recorded. Each entry opens the file in append mode, so lines build
// up across calls and the file need not exist beforehand.
void log(const json& entry) {
    const char* path = std::getenv("ORVO_SHERPA_STUB_LOG");
    if (!path) return;
    std::ofstream(path, std::ios::app) << entry.dump() << "\n";
}

// A null pointer in a config is logged as JSON null, so tests can tell an unset field from an
// empty string.
json text_or_null(const char* s) { return s ? json(s) : json(nullptr); }

// Only the value "throw" raises. Any other value, "null" included, returns here so the caller can
// check for null on its own.
void maybe_fail(const char* key) {
    const std::string how = script().value(key, "ok");
    if (how == "throw") throw std::runtime_error(std::string("stub: ") + key + " failed");
}

// decoded counts decode calls across every stream of this recogniser and gives each stream its
// chunk number.
struct Recognizer {
    int decoded = 0;
};
struct Stream {
    const Recognizer* recognizer;
    // Stays -1 until the stream is decoded; get_result then answers "chunk -1".
    int index = -1;
    size_t samples = 0;
};
// Owns the strings and arrays that the returned result's pointers refer to, so they stay valid
// until destroy_result deletes the whole object.
struct Result {
    OfflineRecognizerResult result{};
    std::string text;
    std::vector<float> starts, durations;
    std::vector<std::string> texts;
    std::vector<const char*> text_pointers;
};
struct Audio {
    GeneratedAudio audio{};
    std::vector<float> samples;
};

// Only the address is used as the engine handle; nothing is allocated, so destroying the engine
// frees nothing.
int tts_object;  // the address stands for the engine

}  // namespace

extern "C" {

const char* SherpaOnnxGetVersionStr() {
    // Static so the returned pointer outlives the call. It is reassigned on each call, with
    // "1.13.4" as the default.
    static std::string version;
    version = script().value("version", "1.13.4");
    return version.c_str();
}

const OfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const OfflineRecognizerConfig* c) {
    // The configuration is logged before any scripted failure, so a test can inspect it even when
    // creation fails.
    log({{"call", "create_recognizer"},
         {"encoder", text_or_null(c->model_config_whisper_encoder)},
         {"decoder", text_or_null(c->model_config_whisper_decoder)},
         {"tokens", text_or_null(c->model_config_tokens)},
         {"language", text_or_null(c->model_config_whisper_language)},
         {"task", text_or_null(c->model_config_whisper_task)},
         {"tail_paddings", c->model_config_whisper_tail_paddings},
         {"num_threads", c->model_config_num_threads},
         {"debug", c->model_config_debug},
         {"provider", text_or_null(c->model_config_provider)},
         {"decoding_method", text_or_null(c->decoding_method)}});
    maybe_fail("recognizer");
    if (script().value("recognizer", "ok") == "null") return nullptr;
    return reinterpret_cast<const OfflineRecognizer*>(new Recognizer);
}

void SherpaOnnxDestroyOfflineRecognizer(const OfflineRecognizer* r) {
    log({{"call", "destroy_recognizer"}});
    delete reinterpret_cast<const Recognizer*>(r);
}

const OfflineStream* SherpaOnnxCreateOfflineStream(const OfflineRecognizer* r) {
    log({{"call", "create_stream"}});
    // Streams have no "throw" mode, only "null".
    if (script().value("stream", "ok") == "null") return nullptr;
    return reinterpret_cast<const OfflineStream*>(new Stream{reinterpret_cast<const Recognizer*>(r)});
}

void SherpaOnnxAcceptWaveformOffline(const OfflineStream* s, int32_t sample_rate, const float* samples, int32_t n) {
    double sum = 0;
    // The sum stands in for the samples in the log, letting tests check content without logging
    // every value.
    for (int32_t i = 0; i < n; ++i) sum += samples[i];
    log({{"call", "accept"}, {"sample_rate", sample_rate}, {"n", n}, {"sum", sum}});
    // Only the count is kept; a second accept on the same stream replaces it.
    const_cast<Stream*>(reinterpret_cast<const Stream*>(s))->samples = static_cast<size_t>(n);
}

void SherpaOnnxDecodeOfflineStream(const OfflineRecognizer* r, const OfflineStream* s) {
    auto* recognizer = const_cast<Recognizer*>(reinterpret_cast<const Recognizer*>(r));
    // Numbers streams in decode order, so the third chunk decoded reads result entry 2 or answers
    // "chunk 2".
    const_cast<Stream*>(reinterpret_cast<const Stream*>(s))->index = recognizer->decoded++;
    log({{"call", "decode"}});
}

const OfflineRecognizerResult* SherpaOnnxGetOfflineStreamResult(const OfflineStream* s) {
    const Stream* stream = reinterpret_cast<const Stream*>(s);
    log({{"call", "get_result"}});
    const json sc = script();
    if (sc.value("result", "ok") == "null") return nullptr;
    auto* r = new Result;
    const json results = sc.value("results", json::array());
    // An index within "results" takes that entry. Otherwise the text is "chunk <index>", which is
    // why three unscripted chunks join into "chunk 0 chunk 1 chunk 2".
    json entry = stream->index >= 0 && static_cast<size_t>(stream->index) < results.size()
                     ? results[static_cast<size_t>(stream->index)]
                     : json{{"text", "chunk " + std::to_string(stream->index)}};
    // An explicit null text leaves result.text null, which is distinct from a missing text, which
    // yields an empty string.
    const bool null_text = entry.contains("text") && entry["text"].is_null();
    r->text = entry.value("text", "");
    r->result.text = null_text ? nullptr : r->text.c_str();
    if (entry.contains("segments")) {
        for (const json& seg : entry["segments"]) {
            r->starts.push_back(seg[0].get<float>());
            r->durations.push_back(seg[1].get<float>());
            r->texts.push_back(seg[2].get<std::string>());
        }
        // Pointers are taken only after texts is complete, since growing the vector earlier could
        // move the strings they point into.
        for (const std::string& t : r->texts) r->text_pointers.push_back(t.c_str());
        r->result.segment_count = static_cast<int32_t>(r->texts.size());
        r->result.segment_timestamps = r->starts.data();
        r->result.segment_durations = r->durations.data();
        // "drop_texts": true keeps the count and times but leaves the text array null, from the
        // value-initialised result.
        if (!entry.value("drop_texts", false)) r->result.segment_texts_arr = r->text_pointers.data();
    }
    return &r->result;
}

void SherpaOnnxDestroyOfflineRecognizerResult(const OfflineRecognizerResult* r) {
    log({{"call", "destroy_result"}});
    delete reinterpret_cast<const Result*>(r);  // `result` is the first member
}

void SherpaOnnxDestroyOfflineStream(const OfflineStream* s) {
    log({{"call", "destroy_stream"}});
    delete reinterpret_cast<const Stream*>(s);
}

const OfflineTts* SherpaOnnxCreateOfflineTts(const OfflineTtsConfig* c) {
    log({{"call", "create_tts"},
         {"model", text_or_null(c->model_kokoro_model)},
         {"voices", text_or_null(c->model_kokoro_voices)},
         {"tokens", text_or_null(c->model_kokoro_tokens)},
         {"lexicon", text_or_null(c->model_kokoro_lexicon)},
         {"data_dir", text_or_null(c->model_kokoro_data_dir)},
         {"num_threads", c->model_num_threads},
         {"provider", text_or_null(c->model_provider)},
         {"max_num_sentences", c->max_num_sentences}});
    maybe_fail("tts");
    if (script().value("tts", "ok") == "null") return nullptr;
    return reinterpret_cast<const OfflineTts*>(&tts_object);
}

int32_t SherpaOnnxOfflineTtsNumSpeakers(const OfflineTts*) { return script().value("speakers", 2); }

int32_t SherpaOnnxOfflineTtsSampleRate(const OfflineTts*) { return script().value("sample_rate", 24000); }

const GeneratedAudio* SherpaOnnxOfflineTtsGenerateWithConfig(const OfflineTts*, const char* text,
                                                             const GenerationConfig* g, ProgressCallback callback,
                                                             void*) {
    log({{"call", "generate"},
         {"text", text},
         {"silence_scale", g->silence_scale},
         {"speed", g->speed},
         {"sid", g->sid},
         {"callback", callback != nullptr}});
    const json sc = script();
    // Any kind not named below produces the tone.
    const std::string kind = sc.value("audio", "tone");
    if (kind == "null") return nullptr;
    auto* a = new Audio;
    const int rate = sc.value("sample_rate", 24000);
    // 2,400 samples, or 0.1 s at the default 24,000 Hz; "empty" leaves zero samples.
    if (kind != "empty") a->samples.resize(2400);
    for (size_t i = 0; i < a->samples.size(); ++i)
        a->samples[i] = kind == "silence" ? 0.0f : 0.5f * std::sin(static_cast<float>(i) * 0.05f);
    if (kind == "nan") a->samples[100] = NAN;
    a->audio.samples = a->samples.data();
    a->audio.n = static_cast<int32_t>(a->samples.size());
    // "sample_rate" from the script sets both this field and the engine's reported rate;
    // "zero-rate" reports 0 here only.
    a->audio.sample_rate = kind == "zero-rate" ? 0 : rate;
    return &a->audio;
}

// 16-bit PCM, one channel: the format the library writes.
int32_t SherpaOnnxWriteWave(const float* samples, int32_t n, int32_t sample_rate, const char* filename) {
    log({{"call", "write_wave"}, {"n", n}, {"sample_rate", sample_rate}, {"filename", filename}});
    // With "write_wave": false the call is still logged, but no file is created and 0 is returned.
    if (!script().value("write_wave", true)) return 0;
    std::ofstream out(filename, std::ios::binary);
    if (!out) return 0;
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // Two bytes per sample: 2,400 samples give 4,800 data bytes and a RIFF size of 4,836.
    const uint32_t data = static_cast<uint32_t>(n) * 2;
    out.write("RIFF", 4);
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(static_cast<uint32_t>(sample_rate));
    u32(static_cast<uint32_t>(sample_rate) * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data);
    for (int32_t i = 0; i < n; ++i) {
        // Clamped to [-1, 1] and scaled by 32,767, so 0.5 becomes lround(16,383.5) = 16,384. A NaN
        // turns into 1.0, because fmin returns the number when one argument is NaN.
        const float clamped = std::fmax(-1.0f, std::fmin(1.0f, samples[i]));
        // The cast goes through int16_t so negative values keep their two's-complement bits: -1.0
        // gives -32,767, written as 0x8001.
        u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(clamped * 32767))));
    }
    // Returns 1 only if every write succeeded.
    return out.good() ? 1 : 0;
}

void SherpaOnnxDestroyOfflineTtsGeneratedAudio(const GeneratedAudio* a) {
    log({{"call", "destroy_audio"}});
    delete reinterpret_cast<const Audio*>(a);
}

// Only logs, because the handle is the static object's address.
void SherpaOnnxDestroyOfflineTts(const OfflineTts*) { log({{"call", "destroy_tts"}}); }

}  // extern "C"

#pragma once
// The part of the speech library's C interface (version 1.13.4) that the runtime calls. The
// library ships no header: these declarations mirror its x86-64 layouts, with the fields the
// runtime does not set kept as zero-filled reserved bytes (zero means "default" or "unset"
// everywhere in that interface). Every size and offset relied on is checked below, so a
// library with other layouts cannot be paired with this code by accident.

#include <cstddef>
#include <cstdint>

namespace orvo::speech::sherpa {

inline constexpr const char* kLibraryVersion = "1.13.4";
inline constexpr const char* kLibraryFile = "libsherpa-onnx-c-api.so";

struct OfflineRecognizer;  // opaque
struct OfflineStream;      // opaque
struct OfflineTts;         // opaque

struct OfflineRecognizerConfig {
    std::byte reserved0[48];                       // feature config, transducer, paraformer, nemo_ctc
    const char* model_config_whisper_encoder;      // 48
    const char* model_config_whisper_decoder;      // 56
    const char* model_config_whisper_language;     // 64
    const char* model_config_whisper_task;         // 72
    int32_t model_config_whisper_tail_paddings;    // 80
    std::byte reserved1[20];                       // whisper timestamps flags, tdnn
    const char* model_config_tokens;               // 104
    int32_t model_config_num_threads;              // 112
    int32_t model_config_debug;                    // 116
    const char* model_config_provider;             // 120
    std::byte reserved2[400];                      // other model families, language model
    const char* decoding_method;                   // 528
    std::byte reserved3[72];                       // search and rule settings
};
static_assert(sizeof(OfflineRecognizerConfig) == 608 && alignof(OfflineRecognizerConfig) == 8);
static_assert(offsetof(OfflineRecognizerConfig, model_config_whisper_encoder) == 48);
static_assert(offsetof(OfflineRecognizerConfig, model_config_whisper_decoder) == 56);
static_assert(offsetof(OfflineRecognizerConfig, model_config_whisper_language) == 64);
static_assert(offsetof(OfflineRecognizerConfig, model_config_whisper_task) == 72);
static_assert(offsetof(OfflineRecognizerConfig, model_config_whisper_tail_paddings) == 80);
static_assert(offsetof(OfflineRecognizerConfig, model_config_tokens) == 104);
static_assert(offsetof(OfflineRecognizerConfig, model_config_num_threads) == 112);
static_assert(offsetof(OfflineRecognizerConfig, model_config_debug) == 116);
static_assert(offsetof(OfflineRecognizerConfig, model_config_provider) == 120);
static_assert(offsetof(OfflineRecognizerConfig, decoding_method) == 528);

struct OfflineRecognizerResult {
    const char* text;                      // 0
    std::byte reserved0[80];               // token timestamps, tokens, json, lang, emotion, event, durations, log-probs
    const float* segment_timestamps;       // 88: seconds from the start of the decoded samples
    const float* segment_durations;        // 96: seconds
    const char* segment_texts;             // 104
    const char* const* segment_texts_arr;  // 112
    int32_t segment_count;                 // 120
};
static_assert(sizeof(OfflineRecognizerResult) == 128 && alignof(OfflineRecognizerResult) == 8);
static_assert(offsetof(OfflineRecognizerResult, segment_timestamps) == 88);
static_assert(offsetof(OfflineRecognizerResult, segment_durations) == 96);
static_assert(offsetof(OfflineRecognizerResult, segment_texts_arr) == 112);
static_assert(offsetof(OfflineRecognizerResult, segment_count) == 120);

struct OfflineTtsConfig {
    std::byte reserved0[56];               // vits
    int32_t model_num_threads;             // 56
    int32_t model_debug;                   // 60
    const char* model_provider;            // 64
    std::byte reserved1[56];               // matcha
    const char* model_kokoro_model;        // 128
    const char* model_kokoro_voices;       // 136
    const char* model_kokoro_tokens;       // 144
    const char* model_kokoro_data_dir;     // 152
    std::byte reserved2[16];               // kokoro length_scale, dict_dir
    const char* model_kokoro_lexicon;      // 176
    std::byte reserved3[240];              // kokoro lang, kitten, zipvoice, pocket, supertonic, rule_fsts
    int32_t max_num_sentences;             // 424
    std::byte reserved4[20];               // rule_fars, silence_scale
};
static_assert(sizeof(OfflineTtsConfig) == 448 && alignof(OfflineTtsConfig) == 8);
static_assert(offsetof(OfflineTtsConfig, model_num_threads) == 56);
static_assert(offsetof(OfflineTtsConfig, model_provider) == 64);
static_assert(offsetof(OfflineTtsConfig, model_kokoro_model) == 128);
static_assert(offsetof(OfflineTtsConfig, model_kokoro_voices) == 136);
static_assert(offsetof(OfflineTtsConfig, model_kokoro_tokens) == 144);
static_assert(offsetof(OfflineTtsConfig, model_kokoro_data_dir) == 152);
static_assert(offsetof(OfflineTtsConfig, model_kokoro_lexicon) == 176);
static_assert(offsetof(OfflineTtsConfig, max_num_sentences) == 424);

struct alignas(8) GenerationConfig {
    float silence_scale;        // 0
    float speed;                // 4
    int32_t sid;                // 8
    std::byte reserved0[44];    // reference audio and text, steps, extra
};
static_assert(sizeof(GenerationConfig) == 56 && alignof(GenerationConfig) == 8);
static_assert(offsetof(GenerationConfig, speed) == 4 && offsetof(GenerationConfig, sid) == 8);

struct GeneratedAudio {
    const float* samples;  // 0
    int32_t n;             // 8
    int32_t sample_rate;   // 12
};
static_assert(sizeof(GeneratedAudio) == 16 && alignof(GeneratedAudio) == 8);
static_assert(offsetof(GeneratedAudio, n) == 8 && offsetof(GeneratedAudio, sample_rate) == 12);

using ProgressCallback = int32_t (*)(const float* samples, int32_t n, float progress, void* arg);

// The entry points, by the names the library exports.
struct Api {
    const OfflineRecognizer* (*SherpaOnnxCreateOfflineRecognizer)(const OfflineRecognizerConfig*);
    void (*SherpaOnnxDestroyOfflineRecognizer)(const OfflineRecognizer*);
    const OfflineStream* (*SherpaOnnxCreateOfflineStream)(const OfflineRecognizer*);
    void (*SherpaOnnxAcceptWaveformOffline)(const OfflineStream*, int32_t sample_rate, const float* samples, int32_t n);
    void (*SherpaOnnxDecodeOfflineStream)(const OfflineRecognizer*, const OfflineStream*);
    const OfflineRecognizerResult* (*SherpaOnnxGetOfflineStreamResult)(const OfflineStream*);
    void (*SherpaOnnxDestroyOfflineRecognizerResult)(const OfflineRecognizerResult*);
    void (*SherpaOnnxDestroyOfflineStream)(const OfflineStream*);
    const OfflineTts* (*SherpaOnnxCreateOfflineTts)(const OfflineTtsConfig*);
    int32_t (*SherpaOnnxOfflineTtsNumSpeakers)(const OfflineTts*);
    const GeneratedAudio* (*SherpaOnnxOfflineTtsGenerateWithConfig)(const OfflineTts*, const char* text,
                                                                     const GenerationConfig*, ProgressCallback,
                                                                     void* arg);
    int32_t (*SherpaOnnxWriteWave)(const float* samples, int32_t n, int32_t sample_rate, const char* filename);
    void (*SherpaOnnxDestroyOfflineTtsGeneratedAudio)(const GeneratedAudio*);
    void (*SherpaOnnxDestroyOfflineTts)(const OfflineTts*);
    const char* (*SherpaOnnxGetVersionStr)();
};

}  // namespace orvo::speech::sherpa

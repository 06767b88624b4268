/*
 * Runs English speech synthesis: it checks options, opens a voice pack, prepares the text and
 * writes a WAV file through the dynamically loaded speech library. Text passes through
 * normalize_speech_text, then missing_words compares each word with the entries of the pack's
 * lexicon plus any --lexicon files, so a word without a pronunciation stops the run before the
 * model loads. Library objects live in unique_ptrs whose deleters call the library's own destroy
 * functions, and the model load and generation calls each run under a LibraryCallGuard. Results go
 * to standard output, with timings on standard error unless --quiet.
 */
#include "speak.h"

#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

#include "numbers.h"
#include "output.h"
#include "packs.h"
#include "speech_commands.h"
#include "speech_library.h"

namespace orvo::speech {

namespace {

using Clock = std::chrono::steady_clock;

// 1048576 bytes is the 1 MiB named in the error text; it applies to --text and --text-file alike.
constexpr size_t kTextLimit = 1048576;

// Uses the steady clock so timings cannot jump with wall-clock changes; the nanosecond count
// divided by 1e9 gives seconds.
double seconds_since(Clock::time_point start) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
           1e9;
}

// Only ASCII letters count, so missing_words treats every other byte, digits included, as a
// separator.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Searching resumes after the inserted text, so a replacement that itself contains `from` is not
// scanned again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Compares device and inode rather than path strings, so a link or another spelling of the same
// path still matches; if either file does not exist, stat fails and the result is false.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// "x.wav" with a non-empty stem: the extension as std::filesystem sees it.
bool is_wav_name(const std::string& path) { return fs::path(path).extension() == ".wav"; }

// Each deleter keeps the Api table so the unique_ptr releases its object through the library's
// matching destroy function.
struct TtsDeleter {
    const sherpa::Api* api;
    void operator()(const sherpa::OfflineTts* t) const { api->SherpaOnnxDestroyOfflineTts(t); }
};
struct AudioDeleter {
    const sherpa::Api* api;
    void operator()(const sherpa::GeneratedAudio* a) const { api->SherpaOnnxDestroyOfflineTtsGeneratedAudio(a); }
};

// The folder of speech data some voice packs carry for the library's pronunciation rules.
constexpr const char* kVoiceDataDir = "espeak-ng-data";

}  // namespace

// Typographic punctuation is replaced first, so curly quotes, dashes and the ellipsis pass the
// byte check below. Example: "42%" becomes " four  two  percent "; each piece is padded with
// blanks so it never joins a neighbouring word, while "café" is refused because the UTF-8 bytes of
// "é" are 128 or more.
std::string normalize_speech_text(std::string_view text) {
    std::string out(text);
    replace_all(out, "\u2019", "'");
    replace_all(out, "\u2018", "'");
    replace_all(out, "\u201C", "\"");
    replace_all(out, "\u201D", "\"");
    replace_all(out, "\u2014", "-");
    replace_all(out, "\u2013", "-");
    replace_all(out, "\u2026", "...");
    static constexpr std::array<const char*, 10> kDigits = {"zero", "one", "two",   "three", "four",
                                                            "five", "six", "seven", "eight", "nine"};
    std::string spelled;
    spelled.reserve(out.size());
    for (char c : out) {
        if (static_cast<unsigned char>(c) >= 128)
            throw std::invalid_argument(
                "This English voice package requires English text; use ASCII letters and standard punctuation");
        if (c >= '0' && c <= '9') {
            spelled += ' ';
            spelled += kDigits[static_cast<size_t>(c - '0')];
            spelled += ' ';
        } else if (c == '%') {
            spelled += " percent ";
        } else {
            spelled += c;
        }
    }
    return spelled;
}

// Each comma-separated piece is opened as a path, so an empty piece between two commas fails to
// open and throws.
std::set<std::string> read_lexicon_words(const std::string& lexicon_list) {
    std::set<std::string> words;
    size_t begin = 0;
    for (;;) {
        const size_t comma = lexicon_list.find(',', begin);
        const std::string path = lexicon_list.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        std::ifstream file(path, std::ios::binary);
        if (!file) throw std::invalid_argument("Cannot read pronunciation dictionary: " + path);
        for (std::string line; std::getline(file, line);) {
            if (line.empty() || line[0] == '#') continue;
            // The entry word ends at "||" when present, otherwise at the first blank or tab:
            // "hello HH AH0" yields "hello". A line starting with a blank gives an empty word,
            // which is skipped below.
            size_t stop = line.find("||");
            if (stop == std::string::npos) stop = line.find_first_of(" \t");
            std::string word = line.substr(0, stop);
            constexpr std::string_view kWhite = " \t\r\n";
            const size_t first = word.find_first_not_of(kWhite);
            if (first == std::string::npos) continue;
            // Trims blanks and line-end characters, then lower-cases so lookups from missing_words
            // match regardless of case.
            word = word.substr(first, word.find_last_not_of(kWhite) - first + 1);
            for (char& c : word) c = lower(c);
            words.insert(std::move(word));
        }
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
    return words;
}

std::set<std::string> missing_words(std::string_view text, const std::set<std::string>& words) {
    std::set<std::string> missing;
    size_t i = 0;
    // Example: "Don't stop'" yields "don't" and "stop". A leading apostrophe is skipped as a
    // non-letter, and every word starts with a letter, so dropping trailing apostrophes never
    // leaves it empty.
    while (i < text.size()) {
        if (!is_letter(text[i])) {
            ++i;
            continue;
        }
        std::string word;
        while (i < text.size() && (is_letter(text[i]) || text[i] == '\'')) word += lower(text[i++]);
        while (!word.empty() && word.back() == '\'') word.pop_back();
        if (!words.contains(word)) missing.insert(std::move(word));
    }
    return missing;
}

int speak_command(const RuntimeOptions& options) {
    constexpr std::array<std::string_view, 12> kAllowed = {
        "--model", "--output", "--text",  "--text-file", "--voice",      "--speed",
        "--threads", "--lexicon", "--json", "--quiet",   "--models-dir", "--list-voices"};
    check_command_options(options, kAllowed);
    if (!options.positionals.empty()) throw std::invalid_argument("Use --text or --text-file for synthesis input");
    const fs::path models_dir =
        models_dir_option(get_option(options, "--models-dir", ""), options.values.contains("--models-dir"));
    const ModelPack pack = open_pack(get_option(options, "--model", "kokoro-en-v1-int8"), models_dir, "speech-synthesis");
    const json voices = pack.manifest.value("voices", json::array());

    // Handled before any text or output checks, so listing voices needs neither --text nor
    // --output.
    if (options.flags.contains("--list-voices")) {
        if (options.flags.contains("--json")) {
            write_stdout(dump_json(json{{"model", pack.manifest.value("id", json())}, {"voices", voices}}));
            return 0;
        }
        std::string text;
        for (const json& voice : voices) {
            const std::string id = voice.at("id").get<std::string>();
            // A voice without "name" is listed with its id in both columns.
            text += id + "\t" + (voice.contains("name") ? voice.at("name").get<std::string>() : id) + "\n";
        }
        write_stdout(text);
        return 0;
    }

    const bool has_text = options.values.contains("--text");
    // Equal when both options or neither are given; either case is refused.
    if (has_text == options.values.contains("--text-file"))
        throw std::invalid_argument("Choose exactly one of --text or --text-file");
    const std::string text =
        has_text ? options.values.at("--text") : read_file_limited(options.values.at("--text-file"), kTextLimit);
    // trim rejects whitespace-only text; the size check also bounds --text, which
    // read_file_limited never sees.
    if (trim(text).empty() || text.size() > kTextLimit) throw std::invalid_argument("Text is empty or exceeds 1 MiB");
    if (text.find('\0') != std::string::npos) throw std::invalid_argument("Text contains a null character");

    const std::string output = get_option(options, "--output", "");
    if (output.empty() || !is_wav_name(output)) throw std::invalid_argument("Use --output FILE.wav");
    const std::string model_file =
        (pack.directory / pack.manifest.at("files").at("model").get<std::string>()).string();
    // Checked before any model is loaded, so an --output naming the model file under any spelling
    // is refused before anything is written.
    if (same_file(output, model_file)) throw std::invalid_argument("Output cannot overwrite the model");

    // The first manifest voice is the default; with no voices the default is empty and the lookup
    // below reports "Unknown voice".
    const std::string default_voice =
        voices.is_array() && !voices.empty() ? voices.at(0).at("id").get<std::string>() : std::string();
    const std::string wanted = get_option(options, "--voice", default_voice);
    int64_t voice_index = -1;
    bool found = false;
    // The loop does not stop at the first match, so with repeated ids the last entry's index wins.
    for (const json& voice : voices) {
        if (voice.at("id") == wanted) {
            voice_index = voice.at("index").get<int64_t>();
            found = true;
        }
    }
    // Range check before the int32_t cast to sid; the upper bound from the model's speaker count
    // can only be checked once the model is loaded.
    if (!found || voice_index < 0 || voice_index > INT32_MAX) throw std::invalid_argument("Unknown voice; use --list-voices");
    const double speed = get_double_option(options, "--speed", 1.0, 0.5, 2.0);
    const int32_t threads = get_int_option(options, "--threads", 4, 1, 64);

    // Timing starts here, so model_load_seconds also covers lexicon reading and the pronunciation
    // check, not only the library load.
    const Clock::time_point start = Clock::now();
    std::string lexicons = pack.files.at("lexicon").string();
    const std::string extra_lexicon = get_option(options, "--lexicon", "");
    // Joined with commas, the same list form that read_lexicon_words splits.
    if (!extra_lexicon.empty()) lexicons += "," + extra_lexicon;
    // Value-initialized so every reserved byte is zero, the library's default. The c_str pointers
    // stored below point into pack.files, lexicons and data_dir, which must stay alive and
    // unchanged until SherpaOnnxCreateOfflineTts has run.
    sherpa::OfflineTtsConfig config{};
    config.model_kokoro_model = pack.files.at("model").c_str();
    config.model_kokoro_voices = pack.files.at("voices").c_str();
    config.model_kokoro_tokens = pack.files.at("tokens").c_str();
    config.model_kokoro_lexicon = lexicons.c_str();
    config.model_num_threads = threads;
    config.model_provider = "cpu";
    config.max_num_sentences = 1;
    // A pack that carries the library's pronunciation-rule data names it by folder; the library
    // refuses a voice model without it.
    const std::string data_dir = (pack.directory / kVoiceDataDir).string();
    std::error_code ec;
    if (fs::is_directory(data_dir, ec)) config.model_kokoro_data_dir = data_dir.c_str();

    // The pronunciation check runs on the same normalized text that generation receives, so
    // spelled-out digits are checked as well.
    const std::string normalized = normalize_speech_text(text);
    const std::set<std::string> missing = missing_words(normalized, read_lexicon_words(lexicons));
    if (!missing.empty()) {
        std::string message = "Pronunciation missing for:";
        for (const std::string& word : missing) message += " " + word;
        throw std::invalid_argument(message + ". Add entries with --lexicon FILE; no words were silently skipped.");
    }

    const sherpa::Api& api = speech_library();
    // Starts empty with its deleter bound, so once created the model is released on every exit
    // path, thrown ones included.
    std::unique_ptr<const sherpa::OfflineTts, TtsDeleter> tts(nullptr, TtsDeleter{&api});
    {
        // As for recognition: an exception thrown through the C interface is a failed load.
        LibraryCallGuard guard("Cannot load speech synthesis model");
        try {
            tts.reset(api.SherpaOnnxCreateOfflineTts(&config));
        } catch (const std::exception&) {
            tts.reset();
        }
    }
    if (!tts) throw std::runtime_error("Cannot load speech synthesis model");
    // Example: with three speakers the valid indices are 0 to 2, so index 3 is refused here.
    if (voice_index >= api.SherpaOnnxOfflineTtsNumSpeakers(tts.get()))
        throw std::invalid_argument("Voice index is outside the model");
    const double model_load_seconds = seconds_since(start);

    const Clock::time_point inference_start = Clock::now();
    sherpa::GenerationConfig generation{};
    generation.silence_scale = 0.2f;
    generation.speed = static_cast<float>(speed);
    generation.sid = static_cast<int32_t>(voice_index);
    std::unique_ptr<const sherpa::GeneratedAudio, AudioDeleter> audio(nullptr, AudioDeleter{&api});
    {
        LibraryCallGuard guard("Speech synthesis failed");
        // Null callback and argument: no progress reporting during generation.
        audio.reset(api.SherpaOnnxOfflineTtsGenerateWithConfig(tts.get(), normalized.c_str(), &generation, nullptr,
                                                                nullptr));
    }
    if (!audio) throw std::runtime_error("Speech synthesis returned no audio");
    if (audio->n < 1 || audio->sample_rate < 1 || !audio->samples)
        throw std::runtime_error("Speech synthesis returned empty audio");
    // The scan rejects NaN and infinity and keeps the largest magnitude; a peak under 1e-7 counts
    // as silence.
    float peak = 0;
    for (int32_t i = 0; i < audio->n; ++i) {
        const float s = audio->samples[i];
        if (!std::isfinite(s)) throw std::runtime_error("Speech synthesis returned invalid samples");
        peak = std::max(peak, std::fabs(s));
    }
    if (peak < 1e-7f) throw std::runtime_error("Speech synthesis returned silence");
    const double inference_seconds = seconds_since(inference_start);

    // The write is counted as a success only when SherpaOnnxWriteWave returns 1.
    if (api.SherpaOnnxWriteWave(audio->samples, audio->n, audio->sample_rate, output.c_str()) != 1)
        throw std::runtime_error("Cannot write WAV output");
    // n and sample_rate were checked to be at least 1, so neither division is by zero. Example:
    // 48000 samples at 24000 Hz is 2 s of audio; 0.5 s of generation gives a real-time factor of
    // 0.25.
    const double audio_seconds = static_cast<double>(audio->n) / audio->sample_rate;
    const double real_time_factor = inference_seconds / audio_seconds;
    if (options.flags.contains("--json")) {
        write_stdout(dump_json(json{{"model", pack.manifest.value("id", json())},
                                    {"voice", wanted},
                                    {"output", output},
                                    {"sample_rate", audio->sample_rate},
                                    {"audio_seconds", audio_seconds},
                                    {"model_load_seconds", model_load_seconds},
                                    {"inference_seconds", inference_seconds},
                                    {"total_seconds", seconds_since(start)},
                                    {"real_time_factor", real_time_factor}}));
    } else {
        write_stdout(output + "\n");
    }
    // Kept on standard error so it never mixes with the path or JSON on standard output.
    if (!options.flags.contains("--quiet"))
        write_stderr("[audio " + format_number(audio_seconds, 6) + " s | synthesis " + format_number(inference_seconds, 6) +
                     " s | RTF " + format_number(real_time_factor, 6) + "]\n");
    return 0;
}

}  // namespace orvo::speech

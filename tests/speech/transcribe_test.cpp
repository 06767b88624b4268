// Transcription: chunking at quiet points, the chunk results gathered into segments, the four
// renderings, and the command end to end through the stand-in speech library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "audio.h"
#include "speech_test_util.h"
#include "transcribe.h"

// run_measured copies the inherited environment from here.
extern char** environ;

namespace orvo::speech {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::PackSpec;
using test::run_stub_speech;
using test::TempDir;

// `seconds` of a 440 Hz tone (amplitude 0.1) at 16 kHz, silent over [quiet_from, quiet_to).
std::vector<float> tone(double seconds, double quiet_from = -1, double quiet_to = -1) {
    // 16,000 samples per second: tone(60) has 960,000 samples.
    std::vector<float> samples(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 16000;
        // The quiet range is half-open; the defaults of -1 match no t ≥ 0, so no sample is
        // silenced. tone(60, 23.95, 24.05) zeroes samples 383,200 to 384,799.
        samples[i] = t >= quiet_from && t < quiet_to ? 0.0f : static_cast<float>(0.1 * std::sin(2 * M_PI * 440 * t));
    }
    return samples;
}

// The chunk lengths `chunk_end` gives over the whole audio.
std::vector<size_t> chunk_lengths(const std::vector<float>& audio, size_t chunk_samples) {
    std::vector<size_t> lengths;
    // Relies on chunk_end returning a point past start, so each chunk begins where the last ended
    // and the lengths sum to the audio size.
    for (size_t start = 0; start < audio.size();) {
        const size_t end = chunk_end(audio, start, chunk_samples);
        lengths.push_back(end - start);
        start = end;
    }
    return lengths;
}

TEST(Chunking, QuietPoints) {
    using Sizes = std::vector<size_t>;
    // Quiet over 23.95-24.05 s: the only fully quiet 50 ms window starts at 24.0 s (384,000),
    // so the first chunk ends at its centre, not at 25 s.
    EXPECT_EQ(chunk_lengths(tone(60, 23.95, 24.05), 400000), (Sizes{384400, 400000, 175600}));
    // With no quiet anywhere the cuts fall at exactly 25 s, and the remainder is 960,000 − 800,000
    // = 160,000.
    EXPECT_EQ(chunk_lengths(tone(60), 400000), (Sizes{400000, 400000, 160000}));
    // A long quiet stretch: every window is equally quiet and the earliest wins (22.5 s + 25 ms).
    EXPECT_EQ(chunk_lengths(tone(60, 20, 26), 400000), (Sizes{360400, 400000, 199600}));
    // Quiet outside the last 2.5 s of the chunk is not looked at.
    EXPECT_EQ(chunk_lengths(tone(60, 10, 12), 400000), (Sizes{400000, 400000, 160000}));
    // Chunks of 3 s never look for a quiet point.
    EXPECT_EQ(chunk_lengths(tone(10, 2.5, 3.5), 48000), (Sizes{48000, 48000, 48000, 16000}));
    // Exactly one chunk of audio, and less than one: no search.
    EXPECT_EQ(chunk_lengths(tone(25, 23, 24), 400000), (Sizes{400000}));
    // One second of audio is shorter than a chunk and is returned whole.
    EXPECT_EQ(chunk_lengths(tone(1), 400000), (Sizes{16000}));
    // 4 s chunks search (the threshold is "more than 3 s").
    EXPECT_EQ(chunk_lengths(tone(9, 3.9, 4.0), 64000)[0], 62400u + 400);
}

TEST(Chunking, Silence) {
    EXPECT_TRUE(chunk_is_silent(std::vector<float>(1000, 0.0f)));
    EXPECT_TRUE(chunk_is_silent(std::vector<float>(1000, 5e-6f)));  // mean square 2.5e-11
    // 2e-5 squared is 4e-10, so the silence threshold lies between 2.5e-11 and 4e-10.
    EXPECT_FALSE(chunk_is_silent(std::vector<float>(1000, 2e-5f)));
}

// A recognition with text and no segments.
ChunkRecognition plain(std::string text) {
    ChunkRecognition c;
    c.text = std::move(text);
    return c;
}

// Chunk bounds are sample indices at 16 kHz, so 160,000-320,000 is 10-20 s, and model segment
// times are offset by the chunk start. A kept segment must start before the chunk's end, have a
// non-empty text and a non-zero duration, and its end is clipped to audio_seconds.
TEST(Transcript, ChunksBecomeSegments) {
    struct Case {
        std::string name;
        ChunkRecognition chunk;
        size_t start, end;
        double audio_seconds;
        std::vector<TranscriptSegment> want;
    };
    auto with_segments = [](std::string text, std::vector<float> starts, std::vector<float> durations,
                            std::vector<std::string> texts) {
        ChunkRecognition c = plain(std::move(text));
        c.has_segments = true;
        c.starts = std::move(starts);
        c.durations = std::move(durations);
        c.texts = std::move(texts);
        return c;
    };
    // In the "starts after the cut point" case the chunk is 3.5 s long (56,000 samples), so the
    // segment starting at 3.5 s is dropped. In "every segment dropped" the lone segment starts at
    // 9 s in a 1 s chunk, and the chunk text "a" is not added either.
    const Case cases[] = {
        {"whole chunk", plain(" hello there \n"), 160000, 320000, 60, {{10, 20, "hello there", "chunk"}}},
        {"empty text adds nothing", with_segments("  ", {0}, {1}, {"x"}), 0, 16000, 60, {}},
        {"model segments in chunk time",
         with_segments("a b", {0.5f, 2.0f}, {1.0f, 1.5f}, {" a ", "b"}), 160000, 320000, 60,
         {{10.5, 11.5, "a", "model-segment"}, {12, 13.5, "b", "model-segment"}}},
        {"end clipped to the audio", with_segments("a", {1.0f}, {5.0f}, {"a"}), 0, 48000, 3,
         {{1, 3, "a", "model-segment"}}},
        {"starts after the cut point: dropped", with_segments("a b", {0.0f, 3.5f}, {1.0f, 1.0f}, {"a", "b"}), 0, 56000,
         60, {{0, 1, "a", "model-segment"}}},
        {"empty and zero-length segments dropped", with_segments("a", {0.0f, 1.0f, 2.0f}, {1.0f, 0.0f, 1.0f}, {"", "b", "c"}),
         0, 64000, 60, {{2, 3, "c", "model-segment"}}},
        {"every segment dropped adds nothing", with_segments("a", {9.0f}, {1.0f}, {"a"}), 0, 16000, 60, {}},
    };
    // Each case starts from an empty transcript. The expected full text is the kept segment texts
    // joined by single blanks.
    for (const Case& c : cases) {
        Transcript t;
        add_chunk(t, c.chunk, c.start, c.end, c.audio_seconds);
        ASSERT_EQ(t.segments.size(), c.want.size()) << c.name;
        std::string text;
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_DOUBLE_EQ(t.segments[i].start, c.want[i].start) << c.name;
            EXPECT_DOUBLE_EQ(t.segments[i].end, c.want[i].end) << c.name;
            EXPECT_EQ(t.segments[i].text, c.want[i].text) << c.name;
            EXPECT_EQ(t.segments[i].timing, c.want[i].timing) << c.name;
            text += (text.empty() ? "" : " ") + c.want[i].text;
        }
        EXPECT_EQ(t.text, text) << c.name;
    }
    // Chunks after the first join with one blank.
    Transcript t;
    // A chunk of only blanks contributes nothing, so no double blank appears between "one" and
    // "two".
    add_chunk(t, plain("one"), 0, 16000, 60);
    add_chunk(t, plain("  "), 16000, 32000, 60);
    add_chunk(t, plain("two"), 32000, 48000, 60);
    EXPECT_EQ(t.text, "one two");
}

// A null entry in the text array becomes an empty string. A null array means no model segments. A
// null result text reads as empty.
TEST(Transcript, ReadsTheLibraryResult) {
    const float starts[] = {0.5f, 1.5f};
    const float durations[] = {1.0f, 0.5f};
    const char* texts[] = {"a", nullptr};
    sherpa::OfflineRecognizerResult r{};
    r.text = "a";
    r.segment_count = 2;
    r.segment_timestamps = starts;
    r.segment_durations = durations;
    r.segment_texts_arr = texts;
    ChunkRecognition c = read_recognition(r);
    EXPECT_TRUE(c.has_segments);
    EXPECT_EQ(c.texts, (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(c.durations[1], 0.5f);
    r.segment_texts_arr = nullptr;  // an array missing: the whole chunk is one segment
    EXPECT_FALSE(read_recognition(r).has_segments);
    r.text = nullptr;
    EXPECT_EQ(read_recognition(r).text, "");
}

// SRT separates milliseconds with a comma and WebVTT with a dot. Milliseconds are rounded, so
// 3.9996 s carries into 4.000; a negative time shows as zero; hours are not wrapped at 24 or 100.
TEST(Transcript, Timestamps) {
    struct Case {
        double seconds;
        bool webvtt;
        const char* text;
    };
    const Case cases[] = {
        {3661.25, false, "01:01:01,250"}, {3.9996, true, "00:00:04.000"}, {-2, false, "00:00:00,000"},
        {0, true, "00:00:00.000"},        {0.0005, false, "00:00:00,001"},  // halves away from zero
        {59.9994, false, "00:00:59,999"}, {360000, true, "100:00:00.000"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_timestamp(c.seconds, c.webvtt), c.text) << c.seconds;
}

// An empty transcript still gets a newline as text and the header as WebVTT, but nothing at all as
// SRT. SRT cues are numbered from 1, WebVTT cues are not, and both end each cue with a blank line.
TEST(Transcript, Renderings) {
    const Transcript empty;
    EXPECT_EQ(render_transcript(empty, "text"), "\n");
    EXPECT_EQ(render_transcript(empty, "srt"), "");
    EXPECT_EQ(render_transcript(empty, "vtt"), "WEBVTT\n\n");
    Transcript t{"hello world", {{0.5, 1.25, "hello", "model-segment"}, {3661.25, 3662, "world", "chunk"}}};
    EXPECT_EQ(render_transcript(t, "text"), "hello world\n");
    EXPECT_EQ(render_transcript(t, "srt"),
              "1\n00:00:00,500 --> 00:00:01,250\nhello\n\n2\n01:01:01,250 --> 01:01:02,000\nworld\n\n");
    EXPECT_EQ(render_transcript(t, "vtt"),
              "WEBVTT\n\n00:00:00.500 --> 00:00:01.250\nhello\n\n01:01:01.250 --> 01:01:02.000\nworld\n\n");
}

// A recognition pack of dummy files and audio files, for the command end to end.
class TranscribeCommand : public ::testing::Test {
protected:
    // The three files hold one dummy byte each; the stub library only logs their paths. PackSpec
    // lists checksums for them by default.
    void SetUp() override {
        PackSpec spec;
        spec.id = "whisper-base-en";
        spec.roles = {{"encoder", "encoder.onnx"}, {"decoder", "decoder.onnx"}, {"tokens", "tokens.txt"}};
        spec.contents = {{"encoder.onnx", "e"}, {"decoder.onnx", "d"}, {"tokens.txt", "t"}};
        test::write_pack(dir_.file("models/whisper-base-en"), spec);
        pack_ = dir_.file("models/whisper-base-en");
    }
    std::string audio(const std::string& name, const std::vector<float>& samples) {
        test::write_float_wav(dir_.file(name), samples);
        return dir_.file(name);
    }
    std::vector<std::string> env() const { return {"HOME=" + dir_.path()}; }
    // Prepends the subcommand and appends --models-dir, so packs are looked up under the temporary
    // models folder.
    test::StubRun transcribe(std::vector<std::string> args, const json& script = json::object()) {
        args.insert(args.begin(), "transcribe");
        args.insert(args.end(), {"--models-dir", dir_.file("models")});
        return run_stub_speech(args, script, env());
    }
    // The sample counts sent to the recogniser, in the order of the accept calls.
    static std::vector<int64_t> accepted(const test::StubRun& run) {
        std::vector<int64_t> sizes;
        for (const json& c : run.named("accept")) sizes.push_back(c["n"]);
        return sizes;
    }
    TempDir dir_;
    std::string pack_;
};

TEST_F(TranscribeCommand, SilenceGivesEmptyTranscripts) {
    // 48,000 zero samples are 3 s at 16 kHz, matching the expected audio_seconds.
    const std::string wav = audio("silence.wav", std::vector<float>(48000, 0.0f));
    auto text = transcribe({wav, "--quiet"});
    EXPECT_EQ(text.outcome.status, 0) << text.outcome.err;
    EXPECT_EQ(text.outcome.out, "\n");
    EXPECT_EQ(text.outcome.err, "");
    EXPECT_TRUE(text.named("accept").empty());  // nothing sent to the recogniser
    // With --output the SRT goes to the file, which is still created even though it is empty, and
    // stdout stays empty.
    auto srt = transcribe({wav, "--format", "srt", "--output", dir_.file("out.srt")});
    EXPECT_EQ(srt.outcome.status, 0);
    EXPECT_EQ(srt.outcome.out, "");
    EXPECT_TRUE(fs::exists(dir_.file("out.srt")));
    EXPECT_EQ(test::read_file(dir_.file("out.srt")), "");
    auto vtt = transcribe({wav, "--format", "vtt", "--quiet"});
    EXPECT_EQ(vtt.outcome.out, "WEBVTT\n\n");
    auto as_json = transcribe({wav, "--json", "--quiet"});
    const json doc = json::parse(as_json.outcome.out);
    EXPECT_EQ(doc["text"], "");
    EXPECT_EQ(doc["segments"], json::array());
    EXPECT_EQ(doc["audio_seconds"], 3.0);
}

TEST_F(TranscribeCommand, ChunksAndConfiguration) {
    const std::string quiet = audio("quiet.wav", tone(60, 23.95, 24.05));
    auto run = transcribe({quiet, "--threads", "3", "-m", pack_});
    ASSERT_EQ(run.outcome.status, 0) << run.outcome.err;
    // The same cuts as the quiet-point unit test, now taken from the real command's accept calls.
    EXPECT_EQ(accepted(run), (std::vector<int64_t>{384400, 400000, 175600}));
    // The stub answers "chunk <n>" for each unscripted chunk, and the command joins them with
    // blanks.
    EXPECT_EQ(run.outcome.out, "chunk 0 chunk 1 chunk 2\n");
    for (const json& c : run.named("accept")) EXPECT_EQ(c["sample_rate"], 16000);
    // One stream and one result per chunk, each destroyed; the recogniser once.
    EXPECT_EQ(run.named("create_stream").size(), 3u);
    EXPECT_EQ(run.named("destroy_stream").size(), 3u);
    EXPECT_EQ(run.named("destroy_result").size(), 3u);
    EXPECT_EQ(run.named("destroy_recognizer").size(), 1u);
    const json config = run.named("create_recognizer").at(0);
    EXPECT_EQ(config, json({{"call", "create_recognizer"},
                            {"encoder", pack_ + "/encoder.onnx"},
                            {"decoder", pack_ + "/decoder.onnx"},
                            {"tokens", pack_ + "/tokens.txt"},
                            {"language", "en"},
                            {"task", "transcribe"},
                            {"tail_paddings", -1},
                            {"num_threads", 3},
                            {"debug", 0},
                            {"provider", "cpu"},
                            {"decoding_method", "greedy_search"}}));
    // The timing line: six significant digits as %g writes them.
    EXPECT_TRUE(std::regex_match(run.outcome.err, std::regex(R"(\[audio 60 s \| recognition [0-9.e+-]+ s \| RTF [0-9.e+-]+\]\n)")))
        << run.outcome.err;

    EXPECT_EQ(accepted(transcribe({audio("plain.wav", tone(60)), "--quiet"})), (std::vector<int64_t>{400000, 400000, 160000}));
    EXPECT_EQ(accepted(transcribe({audio("ten.wav", tone(10)), "--chunk-seconds", "3", "--quiet"})),
              (std::vector<int64_t>{48000, 48000, 48000, 16000}));
    // An empty --threads is the default.
    EXPECT_EQ(transcribe({quiet, "--threads", "", "--quiet"}).named("create_recognizer").at(0)["num_threads"], 4);
}

TEST_F(TranscribeCommand, SegmentsInEveryFormat) {
    // Chunk 0 (0-25 s) has model segments, one running past the cut and one starting after it;
    // chunk 1 (25-30 s) has none; the last segment would end after the audio.
    const json script = {{"results",
                          {{{"text", "first second"},
                            {"segments", {{1.0, 2.0, " first "}, {24.5, 2.0, "second"}, {25.5, 1.0, "late"}}}},
                           {{"text", " tail "}}}}};
    // Thirty seconds with no quiet split into 400,000 and 80,000 samples, that is chunks of 0-25 s
    // and 25-30 s.
    const std::string wav = audio("speech.wav", tone(30));
    auto as_json = transcribe({wav, "--json", "--quiet"}, script);
    ASSERT_EQ(as_json.outcome.status, 0) << as_json.outcome.err;
    const json doc = json::parse(as_json.outcome.out);
    EXPECT_EQ(doc["model"], "whisper-base-en");
    EXPECT_EQ(doc["language"], "en");
    // The first segment ends at 1 + 2 = 3 s. "second" starts at 24.5 s, before the cut, and keeps
    // its end of 26.5 s even though that lies past 25 s. "late" starts at 25.5 s and is dropped. "
    // tail " becomes a chunk-timed segment from 25 to 30 s.
    EXPECT_EQ(doc["text"], "first second tail");
    EXPECT_EQ(doc["segments"], json::parse(R"([
        {"start": 1.0, "end": 3.0, "text": "first", "timing": "model-segment"},
        {"start": 24.5, "end": 26.5, "text": "second", "timing": "model-segment"},
        {"start": 25.0, "end": 30.0, "text": "tail", "timing": "chunk"}])"));
    for (const char* key : {"model_load_seconds", "inference_seconds", "total_seconds", "real_time_factor"})
        EXPECT_TRUE(doc[key].is_number()) << key;
    // The JSON output is the document dumped with two-space indent, followed by one newline.
    EXPECT_EQ(as_json.outcome.out, doc.dump(2) + "\n");

    auto srt = transcribe({wav, "--format", "srt", "--quiet"}, script);
    EXPECT_EQ(srt.outcome.out,
              "1\n00:00:01,000 --> 00:00:03,000\nfirst\n\n2\n00:00:24,500 --> 00:00:26,500\nsecond\n\n"
              "3\n00:00:25,000 --> 00:00:30,000\ntail\n\n");
    auto vtt = transcribe({wav, "--format", "vtt", "--quiet"}, script);
    EXPECT_TRUE(vtt.outcome.out.starts_with("WEBVTT\n\n00:00:01.000 --> 00:00:03.000\nfirst\n\n")) << vtt.outcome.out;
    auto json_format = transcribe({wav, "--format", "json", "--quiet"}, script);
    EXPECT_EQ(json::parse(json_format.outcome.out)["text"], "first second tail");

    const json clipped = {{"results", {{{"text", "x"}, {"segments", {{0.5, 9.0, "x"}}}}}}};
    auto end_clipped = transcribe({audio("short.wav", tone(2)), "--json", "--quiet"}, clipped);
    // Two seconds of audio clip the 0.5 + 9.0 s segment to end at 2.0.
    EXPECT_EQ(json::parse(end_clipped.outcome.out)["segments"][0]["end"], 2.0);
}

TEST_F(TranscribeCommand, Refusals) {
    const std::string wav = audio("a.wav", tone(1));
    test::write_float_wav(dir_.file("empty.wav"), {});
    std::vector<float> bad = tone(1);
    bad[500] = NAN;
    test::write_float_wav(dir_.file("nan.wav"), bad);
    test::write_file(dir_.file("notes.txt"), "this is not audio");
    // Every refusal exits with status 2, prints nothing on stdout and happens before any
    // recogniser is created.
    const std::string kUsage =
        "error: Usage: orvo transcribe AUDIO --model PACK [--format text|json|srt|vtt] [--output FILE]\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    const Case cases[] = {
        {{}, kUsage, 2},
        {{wav, wav}, kUsage, 2},
        {{wav, "--voice", "x"}, "error: Option does not apply to this command: --voice\n", 2},
        {{wav, "--format", "xml"}, "error: Invalid output format\n", 2},
        {{wav, "--format", "srt", "--json"}, "error: --json conflicts with --format\n", 2},
        {{wav, "--output", wav}, "error: Transcript output cannot overwrite the input audio\n", 2},
        {{wav, "--output", dir_.file("./a.wav")}, "error: Transcript output cannot overwrite the input audio\n", 2},
        {{wav, "--language", "de"}, "error: The released English recognition pack supports --language en only\n", 2},
        {{wav, "--threads", "0"}, "error: Invalid value for --threads\n", 2},
        {{wav, "--threads", "65"}, "error: Invalid value for --threads\n", 2},
        {{wav, "--threads", "4x"}, "error: Invalid value for --threads\n", 2},
        {{wav, "--threads", "abc"}, "error: Invalid value for --threads\n", 2},
        {{wav, "--chunk-seconds", "30"}, "error: Invalid value for --chunk-seconds\n", 2},
        {{wav, "--model", "nope"},
         "error: Model pack not found: nope. Use orvo models download nope or supply --model DIRECTORY.\n", 2},
        {{dir_.path()}, "error: Audio input must be a regular file\n", 2},
        {{dir_.file("missing.wav")}, "error: Audio input must be a regular file\n", 2},
        {{dir_.file("empty.wav")}, "error: Audio file is empty\n", 2},
        {{dir_.file("nan.wav")}, "error: Audio contains invalid samples\n", 2},
        {{dir_.file("notes.txt")}, "error: Audio decoding failed\n", 2},
    };
    for (const Case& c : cases) {
        auto r = transcribe(c.args);
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.outcome.status, c.status) << line;
        EXPECT_EQ(r.outcome.err, c.err) << line;
        EXPECT_EQ(r.outcome.out, "") << line;
        EXPECT_TRUE(r.named("create_recognizer").empty()) << line;
    }
    EXPECT_FALSE(fs::exists(dir_.file("none")));
}

TEST_F(TranscribeCommand, LibraryAndDecoderFailures) {
    const std::string wav = audio("a.wav", tone(1));
    struct Case {
        json script;
        std::string err;
    };
    // Library failures exit with status 1, unlike the usage errors' 2, and a throwing recogniser
    // is reported the same as a null one.
    const Case cases[] = {
        {{{"recognizer", "null"}}, "error: Cannot load speech recognition model\n"},
        {{{"recognizer", "throw"}}, "error: Cannot load speech recognition model\n"},
        {{{"stream", "null"}}, "error: Cannot allocate recognition stream\n"},
        {{{"result", "null"}}, "error: Recognition returned no result\n"},
        {{{"version", "2.0.0"}}, "error: Speech library version 2.0.0 found; this runtime needs 1.13.4\n"},
    };
    for (const Case& c : cases) {
        auto r = transcribe({wav, "--output", dir_.file("out.txt")}, c.script);
        EXPECT_EQ(r.outcome.status, 1) << c.script.dump();
        EXPECT_EQ(r.outcome.err, c.err) << c.script.dump();
        EXPECT_FALSE(fs::exists(dir_.file("out.txt"))) << c.script.dump();  // nothing written on failure
    }
    // ffmpeg is looked for in PATH.
    auto no_ffmpeg = run_stub_speech({"transcribe", wav, "--models-dir", dir_.file("models")}, json::object(),
                                     {"HOME=" + dir_.path(), "PATH=" + dir_.file("empty-path")});
    EXPECT_EQ(no_ffmpeg.outcome.status, 1);
    EXPECT_EQ(no_ffmpeg.outcome.err, "error: Audio decoder missing; install the Ubuntu ffmpeg package\n");
}

// One run of `argv` with `env_set` added to the environment: its standard error, its exit and
// its peak resident memory.
struct MeasuredRun {
    // status stays -1 when the spawn fails or the child does not exit normally.
    std::string err;
    int status = -1;
    // ru_maxrss is in kilobytes on Linux, hence the multiplication by 1024 below.
    long peak_bytes = 0;
};
MeasuredRun run_measured(const std::vector<std::string>& argv, const std::vector<std::string>& env_set,
                         const std::string& err_file) {
    // Starts from env_set, then adds each inherited variable whose name is not set there, so the
    // given values win.
    std::vector<std::string> env(env_set);
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const std::string& set : env_set)
            replaced = replaced || entry.substr(0, entry.find('=') + 1) == set.substr(0, set.find('=') + 1);
        if (!replaced) env.push_back(entry);
    }
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdout is discarded so a large output cannot block the child; stderr goes to err_file to be
    // read after exit.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // posix_spawn uses argv[0] as a path with no PATH search, so the program must be given in
    // full.
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    MeasuredRun run;
    if (spawned != 0) return run;
    int status = 0;
    struct rusage usage {};
    // wait4 reaps the child and returns its resource usage, the source of the peak memory; it is
    // retried if a signal interrupts it.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peak_bytes = usage.ru_maxrss * 1024L;
    run.err = test::read_file(err_file);
    return run;
}

TEST_F(TranscribeCommand, AudioOverTheLimitIsNotHeldWhole) {
    // A decoder that never stops: the runtime reads up to the two-hour limit and stops there.
    // The limit is 460.8 MB of samples; a buffer grown by doubling past it held far more.
    orvo::test::write_test_file(dir_, "bin/ffmpeg", "#!/bin/sh\nexec cat /dev/zero\n", 0755);
    // The WAV contents are never used, since the fake ffmpeg ignores its input and streams zeros
    // without end.
    const std::string wav = audio("a.wav", tone(1));
    const MeasuredRun run = run_measured({test::speech_binary(), "transcribe", wav, "--models-dir", dir_.file("models")},
                                         {"PATH=" + dir_.file("bin") + ":" + std::getenv("PATH")}, dir_.file("err"));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "error: Audio exceeds the two-hour input limit\n");
    // Two hours at 16 kHz of 4-byte samples is 7,200 × 16,000 × 4 = 460,800,000 bytes.
    EXPECT_GT(run.peak_bytes, 460800000L);  // the samples were read ...
    EXPECT_LT(run.peak_bytes, 600000000L);  // ... into one buffer, never copied or grown past the limit
}

}  // namespace
}  // namespace orvo::speech

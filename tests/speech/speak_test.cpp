// Speech synthesis: text normalisation, the lexicon check and the command end to end through
// the stand-in speech library.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "speak.h"
#include "speech_test_util.h"

namespace orvo::speech {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::PackSpec;
using test::run_stub_speech;
using test::TempDir;

// Returns the message of the invalid_argument thrown by normalize_speech_text, or "" if the text
// is accepted.
std::string refusal_of(std::string_view text) {
    try {
        (void)normalize_speech_text(text);
        return "";
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

TEST(SpeechText, Normalisation) {
    struct Case {
        std::string in, out;
    };
    // Typographic quotes, dashes and the ellipsis become ASCII, and each digit becomes its word
    // with one blank on each side, so "route 66!" is "route " + " six " + " six " + "!" = "route
    // six  six !"; tabs and newlines are kept.
    const Case cases[] = {
        {"It\u2019s \u2018fine\u2019", "It's 'fine'"},
        {"\u201CQuoted\u201D", "\"Quoted\""},
        {"a\u2014b\u2013c", "a-b-c"},
        {"Wait\u2026", "Wait..."},
        {"50%", " five  zero  percent "},  // each digit on its own, blanks on both sides
        {"7", " seven "},
        {"route 66!", "route  six  six !"},
        {"plain ASCII, kept.\t\n", "plain ASCII, kept.\t\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_speech_text(c.in), c.out) << c.in;
    const std::string kRefusal =
        "This English voice package requires English text; use ASCII letters and standard punctuation";
    // Refused: a non-ASCII letter, a quote outside the mapped set, an emoji, a lone invalid byte,
    // and a mapped quote followed by a truncated multibyte sequence, so one known character does
    // not excuse a broken one after it.
    for (const char* text : {"caf\u00e9", "\u201Eq", "emoji \U0001F600", "\xff", "\u2019\xe2"})
        EXPECT_EQ(refusal_of(text), kRefusal) << text;
}

TEST(SpeechText, MissingWords) {
    // The vocabulary is lower-case.
    const std::set<std::string> words = {"rock'n'roll", "tis", "dogs", "the", "a"};
    using Set = std::set<std::string>;
    // Lookups ignore case, and quotes at the edges of a word are stripped while inner ones stay:
    // "'tis" finds "tis", "dogs''" finds "dogs", and "Rock'n'roll" matches whole.
    EXPECT_EQ(missing_words("Rock'n'roll 'tis THE dogs'' a", words), Set{});
    // Commas, semicolons, hyphens and digits split words, and the result is a sorted set without
    // duplicates, so "x2y" yields "x" and "y" and "zebra" appears once.
    EXPECT_EQ(missing_words("zebra, yak; zebra-yak x2y", words), (Set{"x", "y", "yak", "zebra"}));
    EXPECT_EQ(missing_words("rock'n", words), Set{"rock'n"});  // looked up whole
    // Text made only of quotes, digits and dots contains no words to check.
    EXPECT_EQ(missing_words("'''  123 ...", words), Set{});
}

TEST(SpeechText, LexiconWords) {
    TempDir dir;
    // As the expected set shows, comments and blank lines are skipped, leading blanks are ignored,
    // CRLF endings are accepted, and the first field is taken lower-cased, with a field ending at
    // a blank, a tab or "||", so "X||y" gives "x".
    test::write_file(dir.file("a.txt"),
                     "# comment\n\nHello HH AH0 L OW1\nworld\tW ER1 L D\r\nrock'n'roll || r o k\n  spaced  x\nX||y\n");
    test::write_file(dir.file("b.txt"), "Extra e\n");
    // The argument is a comma-separated list of files whose words are merged.
    EXPECT_EQ(read_lexicon_words(dir.file("a.txt") + "," + dir.file("b.txt")),
              (std::set<std::string>{"hello", "world", "rock'n'roll", "x", "extra"}));
    // A single unreadable file fails the whole call, and the message names that file.
    try {
        (void)read_lexicon_words(dir.file("a.txt") + "," + dir.file("missing.txt"));
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot read pronunciation dictionary: " + dir.file("missing.txt"));
    }
}

// A synthesis pack of dummy files with a small lexicon and three voices.
class SpeakCommand : public ::testing::Test {
protected:
    // Voices come with or without a display name, and the index 7 for "far" leaves a gap, so a
    // voice can point past the model's speaker count.
    void SetUp() override {
        PackSpec spec;
        spec.id = "kokoro-en-v1-int8";
        spec.type = "speech-synthesis";
        spec.roles = {{"model", "model.onnx"}, {"voices", "voices.bin"}, {"tokens", "tokens.txt"},
                      {"lexicon", "lexicon.txt"}};
        spec.contents = {{"model.onnx", "m"}, {"voices.bin", "v"}, {"tokens.txt", "t"},
                         {"lexicon.txt", "it's i t s\nfive f\nzero z\npercent p\ndone d\nhello h\nworld w\n"}};
        spec.extra = {{"voices",
                       {{{"id", "af_heart"}, {"name", "Heart"}, {"index", 0}},
                        {{"id", "bm_lewis"}, {"index", 1}},
                        {{"id", "far"}, {"name", "Far away"}, {"index", 7}}}}};
        test::write_pack(dir_.file("models/kokoro-en-v1-int8"), spec);
        pack_ = dir_.file("models/kokoro-en-v1-int8");
    }
    // Prepends the subcommand and appends --models-dir so packs resolve inside the temporary
    // directory; script sets how the library behaves, and the result holds the process outcome
    // plus the recorded library calls, looked up by name.
    test::StubRun speak(std::vector<std::string> args, const json& script = json::object()) {
        args.insert(args.begin(), "speak");
        args.insert(args.end(), {"--models-dir", dir_.file("models")});
        return run_stub_speech(args, script, {"HOME=" + dir_.path()});
    }
    TempDir dir_;
    std::string pack_;
};

TEST_F(SpeakCommand, SpeaksNormalisedText) {
    const std::string wav = dir_.file("out.wav");
    // A curly apostrophe, digits, a percent sign and an ellipsis, so the engine has to receive the
    // normalised form.
    auto run = speak({"--text", "It\u2019s 50% done\u2026", "--output", wav});
    ASSERT_EQ(run.outcome.status, 0) << run.outcome.err;
    // stdout carries only the output path.
    EXPECT_EQ(run.outcome.out, wav + "\n");
    const json generate = run.named("generate").at(0);
    // The blanks around the expanded digits join the existing spaces: "It's " + " five  zero
    // percent " + " done..." gives two spaces on each side.
    EXPECT_EQ(generate["text"], "It's  five  zero  percent  done...");
    EXPECT_EQ(generate["sid"], 0);  // the first voice is the default
    EXPECT_EQ(generate["speed"], 1.0);
    // Compared as a float because 0.2 has no exact binary value.
    EXPECT_FLOAT_EQ(generate["silence_scale"].get<float>(), 0.2f);
    EXPECT_EQ(generate["callback"], false);
    // Each role file is passed as a full path inside the pack; data_dir is null because this pack
    // has no espeak-ng-data folder, unlike the next test.
    EXPECT_EQ(run.named("create_tts").at(0), json({{"call", "create_tts"},
                                                   {"model", pack_ + "/model.onnx"},
                                                   {"voices", pack_ + "/voices.bin"},
                                                   {"tokens", pack_ + "/tokens.txt"},
                                                   {"lexicon", pack_ + "/lexicon.txt"},
                                                   {"data_dir", nullptr},
                                                   {"num_threads", 4},
                                                   {"provider", "cpu"},
                                                   {"max_num_sentences", 1}}));
    // The audio and the engine are each released exactly once.
    EXPECT_EQ(run.named("destroy_audio").size(), 1u);
    EXPECT_EQ(run.named("destroy_tts").size(), 1u);
    // The summary on stderr starts with the audio length: 2400 samples at 24000 Hz is 0.1 s.
    EXPECT_TRUE(run.outcome.err.starts_with("[audio 0.1 s | synthesis ")) << run.outcome.err;

    // The WAV file: a 44-byte header for 16-bit mono PCM at the generated rate, then the samples.
    const std::string bytes = test::read_file(wav);
    // 44 + 2400 * 2 = 4844 bytes.
    ASSERT_EQ(bytes.size(), 44u + 2400 * 2);
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto u16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(u32(4), bytes.size() - 8);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u16(20), 1);   // PCM
    EXPECT_EQ(u16(22), 1);   // one channel
    EXPECT_EQ(u32(24), 24000u);
    EXPECT_EQ(u16(34), 16);  // bits per sample
    EXPECT_EQ(bytes.substr(36, 4), "data");
    // The data chunk holds 2400 samples of 2 bytes each, which is 4800.
    EXPECT_EQ(u32(40), 4800u);
}

TEST_F(SpeakCommand, OptionsReachTheEngine) {
    test::write_file(dir_.file("extra.txt"), "blorp b\n");
    fs::create_directories(pack_ + "/espeak-ng-data");
    // -p stands for --text and -o for --output, as the refusal table shows, and --quiet must leave
    // stderr empty.
    auto run = speak({"-p", "Hello blorp", "-o", dir_.file("x.wav"), "--voice", "bm_lewis", "--speed", "2.0",
                      "--threads", "2", "--lexicon", dir_.file("extra.txt"), "--json", "--quiet"});
    ASSERT_EQ(run.outcome.status, 0) << run.outcome.err;
    EXPECT_EQ(run.outcome.err, "");
    const json tts = run.named("create_tts").at(0);
    // The extra --lexicon file is appended to the pack's own with a comma, so "blorp" passes the
    // missing-word check.
    EXPECT_EQ(tts["lexicon"], pack_ + "/lexicon.txt," + dir_.file("extra.txt"));
    EXPECT_EQ(tts["num_threads"], 2);
    // An empty espeak-ng-data folder in the pack is enough to be passed as data_dir.
    EXPECT_EQ(tts["data_dir"], pack_ + "/espeak-ng-data");  // the pack's pronunciation-rule data
    const json generate = run.named("generate").at(0);
    EXPECT_EQ(generate["sid"], 1);
    EXPECT_EQ(generate["speed"], 2.0);
    const json result = json::parse(run.outcome.out);
    // JSON output is pretty-printed with two-space indents and followed by one newline.
    EXPECT_EQ(run.outcome.out, result.dump(2) + "\n");
    EXPECT_EQ(result["model"], "kokoro-en-v1-int8");
    EXPECT_EQ(result["voice"], "bm_lewis");
    EXPECT_EQ(result["output"], dir_.file("x.wav"));
    EXPECT_EQ(result["sample_rate"], 24000);
    // The rate must be an integer, not a float equal to 24000.
    EXPECT_TRUE(result["sample_rate"].is_number_integer());
    EXPECT_EQ(result["audio_seconds"], 0.1);
    for (const char* key : {"model_load_seconds", "inference_seconds", "total_seconds", "real_time_factor"})
        EXPECT_TRUE(result[key].is_number()) << key;
    // Text from a file; the stand-in has 3 speakers here, so index 7 is outside the model.
    test::write_file(dir_.file("text.txt"), "hello\nworld\n");
    auto from_file = speak({"--text-file", dir_.file("text.txt"), "-o", dir_.file("y.wav"), "--quiet"});
    // Text from a file reaches the engine with its newlines kept.
    EXPECT_EQ(from_file.named("generate").at(0)["text"], "hello\nworld\n");
    // With 3 speakers, the voice "far" at index 7 is out of range, and the run is refused with
    // status 2 before any generation.
    auto outside = speak({"-p", "hello", "-o", dir_.file("z.wav"), "--voice", "far"}, {{"speakers", 3}});
    EXPECT_EQ(outside.outcome.status, 2);
    EXPECT_EQ(outside.outcome.err, "error: Voice index is outside the model\n");
    EXPECT_TRUE(outside.named("generate").empty());
}

TEST_F(SpeakCommand, ListsVoices) {
    auto text = speak({"--list-voices"});
    EXPECT_EQ(text.outcome.status, 0);
    // A voice without a name shows its id in the name column; the order is the pack's own, and no
    // library call is made.
    EXPECT_EQ(text.outcome.out, "af_heart\tHeart\nbm_lewis\tbm_lewis\nfar\tFar away\n");
    EXPECT_TRUE(text.calls.empty());  // the library is not touched
    auto as_json = speak({"--list-voices", "--json"});
    EXPECT_EQ(as_json.outcome.status, 0);
    // The JSON listing repeats the pack's entries as given, so bm_lewis has no name.
    EXPECT_EQ(json::parse(as_json.outcome.out),
              json::parse(R"({"model": "kokoro-en-v1-int8", "voices": [
                  {"id": "af_heart", "name": "Heart", "index": 0}, {"id": "bm_lewis", "index": 1},
                  {"id": "far", "name": "Far away", "index": 7}]})"));
    EXPECT_TRUE(as_json.outcome.out.starts_with("{\n  \"model\": \"kokoro-en-v1-int8\",\n  \"voices\": [\n"));
}

TEST_F(SpeakCommand, Refusals) {
    // 1048577 bytes is one byte over 1 MiB; reading that file fails with status 1, while the other
    // refusals use status 2.
    test::write_file(dir_.file("big.txt"), std::string(1048577, 'a'));
    test::write_file(dir_.file("nul.txt"), std::string("hello\0world", 11));
    const std::string out = dir_.file("out.wav");
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    // Combining --text with --text-file is refused before big.txt is read, because the expected
    // error is the exclusivity one; --output must end in lower-case ".wav" after a non-empty name,
    // 2.0 is accepted above while 2.01 and 0.49 are refused, and missing words are listed sorted
    // and once each.
    const Case cases[] = {
        {{"hello"}, "error: Use --text or --text-file for synthesis input\n", 2},
        {{"-o", out}, "error: Choose exactly one of --text or --text-file\n", 2},
        {{"-p", "hello", "--text-file", dir_.file("big.txt"), "-o", out},
         "error: Choose exactly one of --text or --text-file\n", 2},
        {{"-p", " \t\r\n", "-o", out}, "error: Text is empty or exceeds 1 MiB\n", 2},
        {{"--text-file", dir_.file("big.txt"), "-o", out}, "error: Input file exceeds size limit\n", 1},
        {{"--text-file", dir_.file("nul.txt"), "-o", out}, "error: Text contains a null character\n", 2},
        {{"-p", "hello"}, "error: Use --output FILE.wav\n", 2},
        {{"-p", "hello", "-o", dir_.file("speech.WAV")}, "error: Use --output FILE.wav\n", 2},
        {{"-p", "hello", "-o", dir_.file("speech")}, "error: Use --output FILE.wav\n", 2},
        {{"-p", "hello", "-o", dir_.file(".wav")}, "error: Use --output FILE.wav\n", 2},
        {{"-p", "hello", "-o", pack_ + "/model.onnx"}, "error: Use --output FILE.wav\n", 2},
        {{"-p", "hello", "-o", out, "--voice", "nobody"}, "error: Unknown voice; use --list-voices\n", 2},
        {{"-p", "hello", "-o", out, "--speed", "2.01"}, "error: Invalid value for --speed\n", 2},
        {{"-p", "hello", "-o", out, "--speed", "0.49"}, "error: Invalid value for --speed\n", 2},
        {{"-p", "hello", "-o", out, "--format", "json"}, "error: Option does not apply to this command: --format\n", 2},
        {{"-p", "caf\u00e9", "-o", out},
         "error: This English voice package requires English text; use ASCII letters and standard punctuation\n", 2},
        {{"-p", "Zebra hello yak, zebra!", "-o", out},
         "error: Pronunciation missing for: yak zebra. Add entries with --lexicon FILE; no words were silently "
         "skipped.\n",
         2},
        {{"-p", "hello", "-o", out, "--lexicon", dir_.file("missing.txt")},
         "error: Cannot read pronunciation dictionary: " + dir_.file("missing.txt") + "\n", 2},
        {{"-p", "hello", "-o", out, "--model", "nope"},
         "error: Model pack not found: nope. Use orvo models download nope or supply --model DIRECTORY.\n", 2},
    };
    for (const Case& c : cases) {
        auto r = speak(c.args);
        std::string line;
        // Each argument is cut to 40 characters so the failure labels stay short.
        for (const auto& a : c.args) line += a.substr(0, 40) + " ";
        EXPECT_EQ(r.outcome.status, c.status) << line;
        EXPECT_EQ(r.outcome.err, c.err) << line;
        EXPECT_EQ(r.outcome.out, "") << line;
        // No refusal reaches generation.
        EXPECT_TRUE(r.named("generate").empty()) << line;
    }
    // No refused run created the output file.
    EXPECT_FALSE(fs::exists(out));

    // The model file itself, named with a .wav extension through a link, is refused before synthesis.
    fs::create_symlink(pack_ + "/model.onnx", dir_.file("model-link.wav"));
    auto overwrite = speak({"-p", "hello", "-o", dir_.file("model-link.wav")});
    EXPECT_EQ(overwrite.outcome.status, 2);
    EXPECT_EQ(overwrite.outcome.err, "error: Output cannot overwrite the model\n");
    EXPECT_TRUE(overwrite.calls.empty());
    EXPECT_EQ(test::read_file(pack_ + "/model.onnx"), "m");
}

TEST_F(SpeakCommand, LibraryFailures) {
    const std::string out = dir_.file("out.wav");
    struct Case {
        json script;
        std::string err;
    };
    // A null or throwing engine creation gives the same load message, and a zero sample rate
    // counts as empty audio; every failure exits with status 1.
    const Case cases[] = {
        {{{"tts", "null"}}, "error: Cannot load speech synthesis model\n"},
        {{{"tts", "throw"}}, "error: Cannot load speech synthesis model\n"},
        {{{"audio", "null"}}, "error: Speech synthesis returned no audio\n"},
        {{{"audio", "empty"}}, "error: Speech synthesis returned empty audio\n"},
        {{{"audio", "zero-rate"}}, "error: Speech synthesis returned empty audio\n"},
        {{{"audio", "nan"}}, "error: Speech synthesis returned invalid samples\n"},
        {{{"audio", "silence"}}, "error: Speech synthesis returned silence\n"},
        {{{"write_wave", false}}, "error: Cannot write WAV output\n"},
    };
    for (const Case& c : cases) {
        auto r = speak({"-p", "hello world", "-o", out}, c.script);
        EXPECT_EQ(r.outcome.status, 1) << c.script.dump();
        EXPECT_EQ(r.outcome.err, c.err) << c.script.dump();
        EXPECT_EQ(r.outcome.out, "") << c.script.dump();
        EXPECT_FALSE(fs::exists(out)) << c.script.dump();
        // Every audio the engine returned is released, also on the failure paths.
        const size_t returned = c.script.value("audio", "") == "null" ? 0 : r.named("generate").size();
        EXPECT_EQ(r.named("destroy_audio").size(), returned) << c.script.dump();
    }
}

}  // namespace
}  // namespace orvo::speech

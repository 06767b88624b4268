// The real speech library, as the build installs it beside orvo-speech, up to what can run
// without speech models: the declared interface loads and matches, the WAV writer, and packs
// of dummy files refused with the runtime's messages instead of a crash.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "speech_library.h"
#include "speech_test_util.h"

namespace orvo::speech {
namespace {

namespace fs = std::filesystem;
using test::PackSpec;
using test::TempDir;

class RealLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(test::real_speech_library()))
            GTEST_SKIP() << "the speech library is not installed (scripts/install-deps)";
    }
};

TEST_F(RealLibrary, LoadsAndWritesWave) {
    // load_speech_library resolves the declared interface from the installed file, and the version
    // string pins the exact library release these tests expect.
    const sherpa::Api api = load_speech_library(test::real_speech_library());
    EXPECT_STREQ(api.SherpaOnnxGetVersionStr(), "1.13.4");

    TempDir dir;
    // 1600 samples of a half-amplitude sine, with two samples forced to full scale so that the
    // conversion of both extremes to 16-bit values can be checked.
    std::vector<float> samples(1600);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(static_cast<float>(i) * 0.1f);
    samples[7] = 1.0f;
    samples[8] = -1.0f;
    // The writer returns 1 on success and, as the last check shows, 0 on failure.
    ASSERT_EQ(api.SherpaOnnxWriteWave(samples.data(), static_cast<int32_t>(samples.size()), 22050,
                                      dir.file("out.wav").c_str()),
              1);
    const std::string bytes = test::read_file(dir.file("out.wav"));
    // Mono 16-bit output is a 44-byte header plus two bytes per sample: 44 + 1600 * 2 = 3244
    // bytes.
    ASSERT_EQ(bytes.size(), 44u + samples.size() * 2);
    // memcpy reads raw header fields without assuming alignment; WAV fields are little-endian, and
    // so is the host these comparisons assume.
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto i16 = [&](size_t at) {
        int16_t v;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size counts everything after the first 8 bytes, which are the tag and the size
    // field itself.
    EXPECT_EQ(u32(4), bytes.size() - 8);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    // Offset 24 holds the sample rate, which must be the 22050 passed in and not a default.
    EXPECT_EQ(u32(24), 22050u);
    EXPECT_EQ(bytes.substr(36, 4), "data");
    // The data chunk size is the sample bytes only: 1600 * 2 = 3200.
    EXPECT_EQ(u32(40), samples.size() * 2);
    // +1.0 must map to the largest positive 16-bit value, while -1.0 is only required to reach
    // -32767 or below, so either -32767 or -32768 passes.
    EXPECT_EQ(i16(44 + 7 * 2), 32767);
    EXPECT_LE(i16(44 + 8 * 2), -32767);
    // A folder that does not exist: failure reported, not a crash.
    EXPECT_EQ(api.SherpaOnnxWriteWave(samples.data(), 10, 16000, dir.file("no/such/x.wav").c_str()), 0);
}

// Packs whose files have the right names but no model content, run through the real binary so that
// failures come from the real library.
TEST_F(RealLibrary, DummyPacksAreRefused) {
    TempDir dir;
    PackSpec recognition;
    recognition.roles = {{"encoder", "encoder.onnx"}, {"decoder", "decoder.onnx"}, {"tokens", "tokens.txt"}};
    recognition.contents = {{"encoder.onnx", "not a model"}, {"decoder.onnx", "not a model"}, {"tokens.txt", "a 0\n"}};
    test::write_pack(dir.file("asr"), recognition);
    std::vector<float> tone(16000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.1f * std::sin(static_cast<float>(i) * 0.17f);
    test::write_float_wav(dir.file("a.wav"), tone);
    // HOME points into the temporary directory so the run does not touch the real home directory.
    auto asr = test::run_speech({"transcribe", dir.file("a.wav"), "--model", dir.file("asr"), "--output",
                                 dir.file("out.txt")},
                                {"HOME=" + dir.path()});
    EXPECT_EQ(asr.status, 1);
    // Only the end of stderr is checked, so anything written before the final error line does not
    // affect the result.
    EXPECT_TRUE(asr.err.ends_with("error: Cannot load speech recognition model\n")) << asr.err;
    EXPECT_EQ(asr.out, "");
    // A failed model load must not leave a transcript file behind.
    EXPECT_FALSE(fs::exists(dir.file("out.txt")));

    PackSpec synthesis;
    synthesis.type = "speech-synthesis";
    synthesis.roles = {{"model", "model.onnx"}, {"voices", "voices.bin"}, {"tokens", "tokens.txt"},
                       {"lexicon", "lexicon.txt"}};
    synthesis.contents = {{"model.onnx", "not a model"}, {"voices.bin", "x"}, {"tokens.txt", "a 0\n"},
                          {"lexicon.txt", "hello h e l o\n"}};
    // The pack's voice list: a single voice "v" at index 0.
    synthesis.extra = {{"voices", {{{"id", "v"}, {"index", 0}}}}};
    test::write_pack(dir.file("tts"), synthesis);
    // Without pronunciation-rule data the library refuses the configuration; with (dummy) data
    // it gets as far as reading the model.
    for (bool with_data : {false, true}) {
        // The data files exist only in the second pass; the first pass sees the pack without any
        // espeak-ng-data folder, and both passes must fail with the same message.
        if (with_data)
            for (const char* name : {"phontab", "phonindex", "phondata", "intonations"})
                test::write_file(dir.file("tts/espeak-ng-data/") + name, "x");
        auto tts = test::run_speech({"speak", "--model", dir.file("tts"), "--text", "Hello", "--output",
                                     dir.file("out.wav")},
                                    {"HOME=" + dir.path()});
        // Streaming with_data shows which pass failed.
        EXPECT_EQ(tts.status, 1) << with_data;
        EXPECT_TRUE(tts.err.ends_with("error: Cannot load speech synthesis model\n")) << tts.err;
        EXPECT_FALSE(fs::exists(dir.file("out.wav")));
    }
}

// A runtime installed without its lib/ folder still runs everything but the speech commands.
TEST(SpeechLibraryMissing, OnlySpeechFails) {
    // Copying the binary into an empty directory leaves no lib/ folder beside it, and the expected
    // message shows that this is where the library is looked up.
    TempDir dir;
    fs::copy_file(test::speech_binary(), dir.file("orvo-speech"));
    // Owner read, write and execute are set explicitly so the copy can be run.
    fs::permissions(dir.file("orvo-speech"), fs::perms::owner_all);
    orvo::test::RunSpec calc;
    calc.argv = {dir.file("orvo-speech"), "calculate", "--expression", "6*7"};
    // A command that needs no speech library still succeeds.
    EXPECT_EQ(orvo::test::run_process(calc).out, "6*7 = 42\n");

    PackSpec recognition;
    recognition.roles = {{"encoder", "e"}, {"decoder", "d"}, {"tokens", "t"}};
    recognition.contents = {{"e", "e"}, {"d", "d"}, {"t", "t"}};
    test::write_pack(dir.file("asr"), recognition);
    // The audio content does not matter, because the run stops at loading the library.
    test::write_float_wav(dir.file("a.wav"), std::vector<float>(1600, 0.25f));
    orvo::test::RunSpec asr;
    asr.argv = {dir.file("orvo-speech"), "transcribe", dir.file("a.wav"), "--model", dir.file("asr")};
    auto r = orvo::test::run_process(asr);
    EXPECT_EQ(r.status, 1);
    // The message names the exact path it tried: lib/libsherpa-onnx-c-api.so next to the copied
    // binary.
    EXPECT_EQ(r.err, "error: Speech library missing or unusable: " + dir.file("lib/libsherpa-onnx-c-api.so") + "\n");
}

}  // namespace
}  // namespace orvo::speech

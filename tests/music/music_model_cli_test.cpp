// The music command through the real binary on generated music models: `check`, one-shot
// runs, the JSON-lines service, and the refusals of options, files and models.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "midi_bytes.h"
#include "music/music_command.h"
#include "support/paths.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/tiny_arch.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using test::midi_file;
using test::slurp;
using test::Track;

// These are the "aria" tiny architecture's options with the music vocabulary and a 512-id context.
// The one-shot test expects this 512 back as context_limit.
test::TinyModelOptions music_model_options() {
    test::TinyModelOptions o = test::tiny_arch_options("aria");
    o.vocab = test::TinyVocab::Music;
    o.context_length = 512;
    return o;
}

// The models are written once for the whole suite and shared by every test, so no test may change
// m.gguf, llama.gguf, padded.gguf or in.mid.
class MusicModelCli : public ::testing::Test {
protected:
    // SetUpTestSuite writes four files: the music model, a llama model that is not a music model,
    // a music model with a padded output matrix, and the input phrase.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        test::write_tiny_model(music_model_options(), model());
        test::write_tiny_model(test::tiny_arch_options("llama"), dir_->file("llama.gguf"));
        // An output matrix with one row more than the vocabulary.
        test::TinyModelOptions padded = music_model_options();
        // The default output matrix is left out so that the extra tensor below takes its name.
        // Loading must then find 64 by 17728 F32 weights, one row more than the vocabulary, and
        // refuse it as a vocabulary mismatch.
        padded.omit_tensors = {"output.weight"};
        padded.extra_tensors = [](test::GgufWriter& w) {
            std::vector<float> v((aria_ids + 1) * 64, 0.01f);
            w.tensor_quantized("output.weight", GgufTensorType::F32, {64, aria_ids + 1}, v);
        };
        test::write_tiny_model(padded, dir_->file("padded.gguf"));
        // A short phrase: two piano notes and a drum.
        test::write_test_file(*dir_, "in.mid",
                              test::as_string(midi_file({Track().on(0, 60, 90).on(0, 38, 100, 9).off(120, 38, 9)
                                                             .off(100, 60).on(0, 64, 70).off(300, 64)},
                                                        480)));
    }
    // The pointer is cleared after delete so that nothing later in the process sees a freed
    // directory.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // This is the size of the music vocabulary: check writes exactly this many logits, and id
    // 17727 is the first one outside it.
    static constexpr uint64_t aria_ids = 17727;
    static std::string model() { return dir_->file("m.gguf"); }
    static std::string file(const std::string& name) { return dir_->file(name); }

    // Each run is the binary with "music" first and the shared folder as its working directory.
    // Relative names such as "in.mid", "ids.json" or "a" therefore resolve inside the suite's
    // folder.
    static test::ProcessOutcome run(std::vector<std::string> args, const std::string& input = "") {
        test::RunSpec spec;
        spec.argv = {test::orvo_binary(), "music"};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.input = input;
        spec.cwd = dir_->path();
        // The model's steps take microseconds: on a machine busy with other tests, workers
        // that spin for each step would cost more than the steps themselves.
        spec.env_set = {"ORVO_SPIN=0"};
        return test::run_process(spec);
    }
    static test::TempDir* dir_;
};

test::TempDir* MusicModelCli::dir_ = nullptr;

TEST_F(MusicModelCli, CheckReportsLogitsAndTheGreedyContinuation) {
    // One id is written as a string, which the id reader accepts like a number.
    test::write_test_file(*dir_, "ids.json", "[6, 0, 827, 17227, \"16776\"]");
    // The regex allows 1 to 8 greedy tokens because the continuation may end before 8 (see the
    // size check below).
    auto r = run({"check", model(), "--ids", "ids.json", "--out", "o8.json", "--greedy", "8", "--cpu"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(wrote o8\.json: 5 prompt tokens, [1-8] greedy tokens in [0-9]+\.[0-9]{2} s \(cpu\)\n)")))
        << r.out;
    const std::string text8 = slurp(file("o8.json"));
    ASSERT_NE(text8.back(), '\n');
    auto j8 = nlohmann::json::parse(text8);
    EXPECT_EQ(j8["n"], 5);
    EXPECT_EQ(j8["backend"], "cpu");
    const auto& logits = j8["last_logits"];
    ASSERT_EQ(logits.size(), aria_ids);
    // The strict > keeps the lowest index on ties, so the first greedy id must be the argmax of
    // the logits after the given ids.
    size_t best = 0;
    for (size_t i = 1; i < logits.size(); ++i)
        if (logits[i].get<double>() > logits[best].get<double>()) best = i;
    ASSERT_FALSE(j8["greedy"].empty());
    EXPECT_EQ(j8["greedy"][0], best);
    // Either all 8 greedy ids came, or the last one is id 1, which ends the continuation early.
    EXPECT_TRUE(j8["greedy"].size() == 8 || j8["greedy"].back() == 1);

    // Without --greedy: one run; the logits are the same (still those after the given ids).
    auto r0 = run({"check", "--cpu", model(), "--out", "o0.json", "--ids", "ids.json"});
    ASSERT_EQ(r0.status, 0) << r0.err;
    EXPECT_NE(r0.out.find(": 5 prompt tokens, 0 greedy tokens in "), std::string::npos);
    auto j0 = nlohmann::json::parse(slurp(file("o0.json")));
    EXPECT_EQ(j0["greedy"], nlohmann::json::array());
    // The logits depend only on the given ids, so a run without --greedy writes the same values.
    EXPECT_EQ(j0["last_logits"], logits);
    // Every logit is written so that it reads back as the same f32.
    const std::string first = text8.substr(text8.find("[") + 1, text8.find(",") - text8.find("[") - 1);
    EXPECT_EQ(static_cast<double>(static_cast<float>(std::stod(first))), std::stod(first)) << first;
}

// Each refusal exits 1 with only its message on standard error and nothing on standard output.
// "--ids" with no value after it counts as an unexpected argument rather than a missing option.
TEST_F(MusicModelCli, CheckRefusals) {
    test::write_test_file(*dir_, "empty.json", "[]");
    test::write_test_file(*dir_, "outside.json", "[6, 0, 17727]");
    test::write_test_file(*dir_, "ok.json", "[6, 0]");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"check"}, "error: check needs MODEL.gguf\n"},
        {{"check", model(), "--ids"}, "error: unexpected argument\n"},
        {{"check", model(), "--out", "o.json"}, "error: check needs --ids IDS.json\n"},
        {{"check", model(), "--ids", "ok.json"}, "error: check needs --out OUT.json\n"},
        {{"check", model(), "--greedy", "x", "--ids", "ok.json"}, "error: --greedy needs a whole number\n"},
        {{"check", model(), "--ids", "empty.json", "--out", "o.json"}, "error: IDS.json holds no ids\n"},
        {{"check", model(), "--ids", "outside.json", "--out", "o.json"},
         "error: IDS.json holds an id outside the music vocabulary\n"},
        {{"check", file("nope.gguf"), "--ids", "ok.json", "--out", "o.json", "--cpu"},
         "cannot load " + file("nope.gguf") + ": FileNotFound\n"},
        {{"check", file("llama.gguf"), "--ids", "ok.json", "--out", "o.json", "--cpu"}, "error: VocabMismatch\n"},
        {{"check", file("padded.gguf"), "--ids", "ok.json", "--out", "o.json", "--cpu"}, "error: VocabMismatch\n"},
        {{"check", model(), "--ids", "missing.json", "--out", "o.json"}, "error: FileNotFound\n"},
    };
    for (const Case& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
        EXPECT_EQ(r.out, "");
    }
    // No refused case created o.json, not even those that loaded a model before failing.
    EXPECT_FALSE(fs::exists(file("o.json")));
}

TEST_F(MusicModelCli, SeededOneShotRunsRepeat) {
    // The same seed and options are run twice into different output folders, and every written
    // byte must match.
    auto once = [&](const std::string& out) {
        auto r = run({"--checkpoint", model(), "--input", "in.mid", "--output", out, "--seed", "7", "--cpu",
                      "--tokens", "24"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    };
    auto a = once("a"), b = once("b");
    auto j = nlohmann::json::parse(a.out);
    EXPECT_EQ(j["ok"], true);
    // The reply's output is the given folder joined with full.mid, relative as the folder was
    // given.
    EXPECT_EQ(j["output"], "a/full.mid");
    EXPECT_EQ(j["tokens"], 24);
    EXPECT_EQ(j["context_limit"], 512);
    EXPECT_EQ(j["prompt_tokens"], 11);
    const std::string full = slurp(file("a/full.mid"));
    EXPECT_EQ(full.substr(0, 4), "MThd");
    EXPECT_EQ(full, slurp(file("b/full.mid")));
    EXPECT_EQ(slurp(file("a/prompt.mid")), slurp(file("b/prompt.mid")));
    // The same seed with temperature 0 is the greedy continuation, and so is any other seed.
    auto g1 = run({"--checkpoint", model(), "--input", "in.mid", "--output", "g1", "--temperature", "0", "--cpu",
                   "--tokens", "16"});
    auto g2 = run({"--checkpoint", model(), "--input", "in.mid", "--output", "g2", "--temperature", "0", "--tokens", "16", "--seed",
                   "99", "--cpu"});
    ASSERT_EQ(g1.status, 0);
    ASSERT_EQ(g2.status, 0);
    EXPECT_EQ(slurp(file("g1/full.mid")), slurp(file("g2/full.mid")));
}

TEST_F(MusicModelCli, Service) {
    const std::string valid = R"({"input":"in.mid","output":"svc","tokens":16,"temperature":0})";
    // The two blank lines get no reply. The cut-off object is an invalid request. The 70,000-byte
    // line is answered once as too long, and its bytes past the 65,536-byte limit are then read as
    // a line of their own, which is invalid.
    const std::string input = "\n   \r\n{\"input\":\n" + std::string(70000, ' ') + "x\n" + valid + "\n";
    // The requests name their own input, so the --input given beside --serve does not stop the
    // service.
    auto r = run({"--checkpoint", model(), "--serve", "--cpu", "--input", "ignored.mid"}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], R"({"ok":false,"error":"invalid request"})");
    EXPECT_EQ(lines[1], R"({"ok":false,"error":"request line too long"})");
    EXPECT_EQ(lines[2], R"({"ok":false,"error":"invalid request"})");
    size_t progress = 0;
    // One progress line comes per generated token, numbered from 1 against the total of 16. Their
    // count must equal the reply's generated value.
    for (size_t i = 3; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i], R"({"progress":)" + std::to_string(i - 2) + R"(,"total":16})");
        ++progress;
    }
    auto reply = nlohmann::json::parse(lines.back());
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["generated"], progress);
    EXPECT_TRUE(fs::exists(file("svc/full.mid")));

    // A request whose output cannot be written is answered; the service goes on.
    test::write_test_file(*dir_, "plain", "x");
    // Three requests in a row. Tokens 3 is below the minimum of 16 and is refused before the input
    // is even read. plain/x needs a directory where a plain file stands, so it fails with NotDir.
    // The valid request is still served after both.
    auto f = run({"--checkpoint", model(), "--serve", "--cpu"},
                 R"({"input":"in.mid","output":"in.mid","tokens":3})" "\n" R"({"input":"in.mid","output":"plain/x"})"
                 "\n" + valid + "\n");
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_TRUE(f.out.starts_with("{\"ok\":false,\"error\":\"Invalid tokens or temperature\"}\n"
                                  "{\"ok\":false,\"error\":\"Output could not be written (NotDir)\"}\n"
                                  "{\"progress\":1,\"total\":16}\n"))
        << f.out;
    // The one-shot mode ends with the error instead.
    auto one = run({"--checkpoint", model(), "--cpu", "--input", "in.mid", "--output", "plain/y"});
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.err, "error: NotDir\n");
    EXPECT_EQ(one.out, "");
}

// An unknown word, including an option with its value missing, prints that word followed by the
// full usage text. A bad value names its option. A missing or empty --output counts as not given.
TEST_F(MusicModelCli, Refusals) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string usage(kMusicUsage);
    // Only a lowercase ".safetensors" ending gets the conversion advice; "x.SAFETENSORS" is tried
    // as a model and fails to load.
    const Case cases[] = {
        {{}, "error: --checkpoint MODEL.gguf is required\n"},
        {{"tokens"}, "unknown music option: tokens\n" + usage},
        {{"--checkpoint", model(), "--tokens"}, "unknown music option: --tokens\n" + usage},
        {{"--checkpoint", model(), "loose"}, "unknown music option: loose\n" + usage},
        {{"--checkpoint", model(), "--tokens", "12x"}, "error: --tokens needs a whole number\n"},
        {{"--checkpoint", model(), "--tokens", "4294967296"}, "error: --tokens needs a whole number\n"},
        {{"--checkpoint", model(), "--temperature", "warm"}, "error: --temperature needs a number\n"},
        {{"--checkpoint", model(), "--seed", "-3"}, "error: --seed needs a whole number\n"},
        {{"--input", "in.mid"}, "error: --checkpoint MODEL.gguf is required\n"},
        {{"--checkpoint", ".safetensors", "--serve"},
         "error: convert the checkpoint first: python3 tools/aria_convert.py MODEL.safetensors OUT q8_0\n"},
        {{"--checkpoint", model(), "--input", "in.mid"}, "error: --input and --output are required without --serve\n"},
        {{"--checkpoint", model(), "--input", "in.mid", "--output", ""},
         "error: --input and --output are required without --serve\n"},
        {{"--checkpoint", "x.SAFETENSORS", "--serve", "--cpu"}, "cannot load x.SAFETENSORS: FileNotFound\n"},
        {{"--checkpoint", file("llama.gguf"), "--serve", "--cpu"}, "error: this is not a music model file\n"},
        {{"--checkpoint", file("padded.gguf"), "--serve", "--cpu"},
         "error: the model file's vocabulary does not match the tokenizer\n"},
    };
    for (const Case& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << (c.args.empty() ? "" : c.args.back());
        EXPECT_EQ(r.err, c.err) << (c.args.empty() ? "" : c.args.back());
        EXPECT_EQ(r.out, "");
    }
    // "nan" parses as a temperature; the request then refuses it, exit 0 with the reply.
    auto nan = run({"--checkpoint", model(), "--input", "in.mid", "--output", "n", "--temperature", "nan", "--cpu"});
    EXPECT_EQ(nan.status, 0) << nan.err;
    EXPECT_EQ(nan.out, "{\"ok\":false,\"error\":\"Invalid tokens or temperature\"}\n");
    EXPECT_FALSE(fs::exists(file("n")));
    // Help words never reach the command: the help section of `music` answers them.
    auto help = run({"--checkpoint", model(), "--temperature", "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--checkpoint FILE"), std::string::npos);
}

}  // namespace
}  // namespace orvo

namespace orvo {
namespace {

// Writes the test's music model to $ORVO_MUSIC_MODEL for trying the command by hand
// (not run by default).
TEST(MusicModel, DISABLED_MakeMusicModel) {
    // This runs only when disabled tests are requested, and it needs the variable set to the path
    // to write.
    const char* path = std::getenv("ORVO_MUSIC_MODEL");
    ASSERT_NE(path, nullptr) << "set ORVO_MUSIC_MODEL to the file to write";
    test::write_tiny_model(music_model_options(), path);
}

}  // namespace
}  // namespace orvo

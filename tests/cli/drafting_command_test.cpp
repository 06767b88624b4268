// Speculative decoding and the output history as a user runs them: the built engine on a
// generated gemma4 model with its assistant drafter beside it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/tiny_arch.h"
#include "support/tiny_assistant.h"
#include "support/tiny_model.h"

namespace orvo::test {
namespace {

// A tiny gemma4 target, g4.gguf, with its assistant drafter, g4-assistant.gguf, in the same
// temporary folder; both files go away with the struct's TempDir. The weight type applies to the
// target's options, F32 unless given.
struct Gemma4Pair {
    TempDir dir;
    std::string model;
    explicit Gemma4Pair(GgufTensorType type = GgufTensorType::F32) {
        TinyModelOptions target = tiny_arch_options("gemma4");
        target.weight_type = type;
        model = dir.file("g4.gguf");
        write_tiny_model(target, model);
        write_tiny_assistant(target, {}, dir.file("g4-assistant.gguf"));
    }
};

// Runs the built program with HOME set to the given folder, so that history files land under
// home/.orvo/history rather than in the real home.
ProcessOutcome run_with_home(const std::string& home, std::vector<std::string> args) {
    RunSpec spec;
    spec.argv = {orvo_binary()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env_set = {"HOME=" + home};
    return run_process(spec);
}

// The "[spec ...]" line of a run report, or "" when there is none.
std::string spec_line(const std::string& err) {
    // When the line is the last one and has no newline, find returns npos, and substr then takes
    // the rest of the text.
    const size_t at = err.find("[spec");
    if (at == std::string::npos) return "";
    return err.substr(at, err.find('\n', at) - at);
}

// The same three words repeated four times.
const char* kPrompt = "one two three one two three one two three one two three";

// For greedy decoding and for seeded sampling at temperature 0.9 alike, three runs must print the
// same text: plain decoding with drafting turned off, --spec, and the default flags. Only the
// --spec run's report is checked.
TEST(SpeculativeRun, SameOutputAsPlainDecoding) {
    Gemma4Pair g;
    for (const std::vector<std::string>& sampling :
         {std::vector<std::string>{"--temp", "0"}, std::vector<std::string>{"--temp", "0.9", "--seed", "5"}}) {
        std::vector<std::string> base = {"run", g.model, "-p", kPrompt, "-n", "48", "-t", "2"};
        base.insert(base.end(), sampling.begin(), sampling.end());
        std::vector<std::string> plain = base, spec = base, drafter_only = base;
        plain.insert(plain.end(), {"--no-spec", "--no-draft"});
        spec.push_back("--spec");
        auto p = run_orvo(plain);
        auto s = run_orvo(spec);
        auto d = run_orvo(drafter_only);
        ASSERT_EQ(p.status, 0) << p.err;
        ASSERT_EQ(s.status, 0) << s.err;
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(s.out, p.out) << sampling[1];
        EXPECT_EQ(d.out, p.out) << sampling[1];
        EXPECT_EQ(spec_line(p.err), "") << "no drafting without --spec and without an assistant";
        // Matched against the whole report line; the trailing ".*" before the bracket allows
        // further fields after the accepted count.
        const std::regex shape(
            R"(\[spec \(drafter\): ([0-9]+) verify steps, ([0-9]+) tokens drafted, ([0-9]+) accepted.*\])");
        std::smatch m;
        const std::string line = spec_line(s.err);
        ASSERT_TRUE(std::regex_match(line, m, shape)) << s.err;
        // At least one verify step proves that drafting ran, and accepted tokens can never
        // outnumber drafted ones.
        EXPECT_GT(std::stoul(m[1]), 0u) << line;
        EXPECT_GE(std::stoul(m[2]), std::stoul(m[3])) << line;
        EXPECT_NE(line.find(" ms drafting"), std::string::npos) << line;
    }
}

// Drafting keeps the output on targets whose layers differ: per-layer KV head counts, layers
// whose V is their K, and no per-layer inputs.
TEST(SpeculativeRun, SameOutputOnEveryGemma4Layout) {
    const TinyModelOptions per_layer_kv = tiny_gemma4_per_layer_kv_options();
    const TinyModelOptions no_per_layer = tiny_gemma4_no_per_layer_options();
    // Each layout writes its own target and assistant in a fresh folder; SCOPED_TRACE labels any
    // failure with the layout's name.
    for (const auto& [name, target] : {std::pair{"per-layer KV heads, V from K", per_layer_kv},
                                        std::pair{"no per-layer inputs", no_per_layer}}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string model = dir.file("g4.gguf");
        write_tiny_model(target, model);
        write_tiny_assistant(target, {}, dir.file("g4-assistant.gguf"));
        const std::vector<std::string> base = {"run", model, "-p", kPrompt, "-n", "40", "--temp", "0", "-t", "2"};
        std::vector<std::string> plain = base, spec = base;
        plain.insert(plain.end(), {"--no-spec", "--no-draft"});
        spec.push_back("--spec");
        auto p = run_orvo(plain);
        auto s = run_orvo(spec);
        ASSERT_EQ(p.status, 0) << p.err;
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(s.out, p.out);
        std::smatch m;
        const std::string line = spec_line(s.err);
        // A search rather than a full match, since only the verify-step count is read here.
        ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(([0-9]+) verify steps)"))) << s.err;
        EXPECT_GT(std::stoul(m[1]), 0u) << "the assistant drafted: " << line;
    }
}

// A first run with --history on writes one history file; a second run in the same home must draft
// from it without changing the output; then "history clear" removes it.
TEST(SpeculativeRun, HistoryFileFeedsTheNextRun) {
    Gemma4Pair g;
    TempDir home;
    const std::vector<std::string> args = {"run", g.model, "-p", kPrompt, "-n", "40", "--temp", "0", "--spec",
                                           "--history", "on", "-t", "2"};
    auto first = run_with_home(home.path(), args);
    ASSERT_EQ(first.status, 0) << first.err;

    const std::string dir = home.path() + "/.orvo/history";
    struct stat ds;
    ASSERT_EQ(::stat(dir.c_str(), &ds), 0);
    // The history folder must be readable by its owner only, and the file checked below likewise
    // (0600).
    EXPECT_EQ(ds.st_mode & 0777, 0700u);
    std::string name;
    size_t files = 0;
    auto listing = run_process({{"/bin/ls", dir}});
    // Each newline-ended line of the ls output is one entry; name keeps the last one, which is the
    // only one once the count is checked to be 1.
    for (size_t a = 0, b; a < listing.out.size(); a = b + 1) {
        b = listing.out.find('\n', a);
        name = listing.out.substr(a, b - a);
        ++files;
    }
    ASSERT_EQ(files, 1u) << listing.out;
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{16}\\.bin"))) << name;
    const std::string file = dir + "/" + name;
    struct stat fs;
    ASSERT_EQ(::stat(file.c_str(), &fs), 0);
    EXPECT_EQ(fs.st_mode & 0777, 0600u);
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is a 12-byte header beginning "ORH1", followed by 4-byte token ids; its last four
    // bytes are all 0xFF, the separator that ends a sequence.
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(bytes.substr(0, 4), "ORH1");
    EXPECT_EQ((bytes.size() - 12) % 4, 0u);
    EXPECT_GT(bytes.size(), 12u) << "the first run's output was stored";
    EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string(4, '\xFF')) << "the sequence ends with its separator";

    // The second run drafts from the first one's output; what it accepts must not change it.
    auto second = run_with_home(home.path(), args);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    const std::string line = spec_line(second.err);
    std::smatch m;
    // The history part of the report gives rounds and drafted counts; both must be nonzero to show
    // that the stored output was used.
    ASSERT_TRUE(std::regex_search(line, m, std::regex(", history: ([0-9]+) rounds, ([0-9]+)/([0-9]+) drafted"))) << line;
    EXPECT_GT(std::stoul(m[1]), 0u) << line;
    EXPECT_GT(std::stoul(m[2]), 0u) << line;
    // bytes still holds the file as it was after the first run: with -n 40 that is 12 + 4 * 40 =
    // 172 bytes.
    EXPECT_EQ(bytes.size(), 12u + 4u * 40u) << "39 forwarded ids and the separator (the last token is never forwarded)";

    // Clearing twice: the first clear reports the one file, the second reports 0 and still names
    // the folder.
    auto cleared = run_with_home(home.path(), {"history", "clear"});
    EXPECT_EQ(cleared.status, 0);
    EXPECT_EQ(cleared.out, "removed 1 history file(s) from " + home.path() + "/.orvo/history\n");
    auto again = run_with_home(home.path(), {"history", "clear"});
    EXPECT_EQ(again.out, "removed 0 history file(s) from " + home.path() + "/.orvo/history\n");
}

// With Q4_0 weights, one spec run fills a fresh history; the second spec run drafts from it and
// must print what plain decoding prints, with more than 10 accepted drafts.
TEST(SpeculativeRun, AcceptedHistoryDraftsMatchPlainDecoding) {
    // Accepted drafts (rows past the first of a verify batch) are where a batched forward
    // could drift from one-token forwards: feed the history, then compare with plain decoding.
    // Quantized weights: the int8 products of a batch must match those of one column.
    Gemma4Pair g(GgufTensorType::Q4_0);
    for (const std::vector<std::string>& sampling :
         {std::vector<std::string>{"--temp", "0"}, std::vector<std::string>{"--temp", "0.9", "--seed", "3"}}) {
        TempDir home;
        std::vector<std::string> base = {"run", g.model, "-p", kPrompt, "-n", "60", "-t", "2"};
        base.insert(base.end(), sampling.begin(), sampling.end());
        std::vector<std::string> spec = base, plain = base;
        spec.insert(spec.end(), {"--spec", "--history", "on"});
        plain.insert(plain.end(), {"--no-spec", "--no-draft"});
        ASSERT_EQ(run_with_home(home.path(), spec).status, 0);
        auto s = run_with_home(home.path(), spec);
        auto p = run_with_home(home.path(), plain);
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(s.out, p.out) << sampling[1];
        std::smatch m;
        const std::string line = spec_line(s.err);
        ASSERT_TRUE(std::regex_search(line, m, std::regex(" ([0-9]+) accepted"))) << line;
        EXPECT_GT(std::stoul(m[1]), 10u) << line;
    }
}

// "history" alone and an unknown subcommand print the same usage and exit 0; clear on a home with
// no history folder still succeeds and reports 0 removed.
TEST(HistoryCommand, UsageAndMissingFolder) {
    TempDir home;
    auto usage = run_with_home(home.path(), {"history"});
    EXPECT_EQ(usage.status, 0);
    EXPECT_EQ(usage.out,
              "usage: orvo history clear\nHistory is off unless a command is run with --history on. It keeps only "
              "the model's own\npast outputs, as token ids, in " +
                  home.path() + "/.orvo/history (owner-readable only, size bounded, never uploaded).\n");
    auto other = run_with_home(home.path(), {"history", "list"});
    EXPECT_EQ(other.out, usage.out);
    auto none = run_with_home(home.path(), {"history", "clear"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "removed 0 history file(s) from " + home.path() + "/.orvo/history\n");
}

}  // namespace
}  // namespace orvo::test

// run, chat, bench and ppl as a user runs them: the built engine on generated tiny models.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/background_process.h"
#include "support/paths.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/tiny_arch.h"
#include "support/tiny_assistant.h"
#include "support/tiny_model.h"

namespace orvo::test {
namespace {

// Every call writes to the same name, m.gguf, in the directory, so a second call there replaces
// the earlier model. The JSON and bench checks expect exactly "m.gguf" as the reported model name.
std::string model_path(const TempDir& dir, TinyModelOptions o = {}) {
    const std::string path = dir.file("m.gguf");
    write_tiny_model(o, path);
    return path;
}

// Counts occurrences that do not overlap, because the search resumes past each match. For example,
// count("aaa", "aa") is 1.
size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

// The ids `tokenize` prints ("{ 1, 2, 3 }").
std::vector<uint64_t> parse_ids(const std::string& text) {
    std::vector<uint64_t> ids;
    // Any run of digits counts as an id, so braces, commas and spaces drop out: "{ 1, 2, 3 }"
    // gives three ids. The size of the result is used as the prompt's token count.
    std::regex num("[0-9]+");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), num); it != std::sregex_iterator(); ++it)
        ids.push_back(std::stoull(it->str()));
    return ids;
}

// Sampling with the same seed and temperature must give byte-identical text across processes.
// Greedy decoding must not depend on the thread count.
TEST(RunCommand, SeededSamplingRepeatsAndGreedyIsStable) {
    TempDir dir;
    const std::string m = model_path(dir);
    auto a = run_orvo({"run", m, "-p", "hi", "-n", "20", "--temp", "0.8", "--seed", "7", "-q"});
    auto b = run_orvo({"run", m, "-p", "hi", "-n", "20", "--temp", "0.8", "--seed", "7", "-q"});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_TRUE(a.err.empty()) << "-q writes no timing: " << a.err;
    // Temperature 0 is greedy. The second run forces one thread, so any difference in the output
    // would come from threading.
    auto g1 = run_orvo({"run", m, "-p", "hi", "-n", "20", "--temp", "0"});
    auto g2 = run_orvo({"run", m, "-p", "hi", "-n", "20", "--temp", "0", "-t", "1"});
    ASSERT_EQ(g1.status, 0) << g1.err;
    EXPECT_EQ(g1.out, g2.out);
    // Without -q the timing summary goes to standard error on a line of its own. This is the
    // "\n[prompt N tok @ R t/s | gen ...]" line that print_speed_summary writes.
    EXPECT_NE(g1.err.find("\n[prompt "), std::string::npos) << g1.err;
    EXPECT_NE(g1.err.find(" t/s | "), std::string::npos);
    EXPECT_EQ(g1.err.find("[spec"), std::string::npos) << "no drafting on the CPU without --spec";
}

TEST(RunCommand, JsonResultAndOutputFile) {
    TempDir dir;
    const std::string m = model_path(dir);
    auto j = run_orvo({"run", m, "-p", "hi", "-n", "5", "--temp", "0", "--json", "-q"});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_TRUE(j.err.empty());
    ASSERT_FALSE(j.out.empty());
    EXPECT_EQ(j.out.back(), '\n');
    // The trailing line feed is the only one, so a newline in the reply must appear escaped inside
    // the JSON string.
    EXPECT_EQ(count(j.out, "\n"), 1u) << "one line";
    // The keys must come in this fixed order. The response may hold escapes or any character but a
    // quote or backslash, and with -n 5 the run may end either by length or by a stop token.
    const std::regex shape(
        R"re(\{"model":"m\.gguf","response":"(\\.|[^"\\])*","prompt_tokens":[0-9]+,"completion_tokens":[0-9]+,)re"
        R"re("prefill_tokens_per_second":[0-9.]+,"decode_tokens_per_second":[0-9.]+,"finish_reason":"(length|stop)"\}\n)re");
    EXPECT_TRUE(std::regex_match(j.out, shape)) << j.out;

    const std::string file = dir.file("out.json");
    // With --json and -o together the JSON goes only to the file, and standard output stays empty.
    auto o = run_orvo({"run", m, "-p", "hi", "-n", "5", "--temp", "0", "--json", "-o", file});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out.empty()) << o.out;
    std::string written;
    {
        // Reads the file whole, in chunks of at most 4096 bytes.
        FILE* f = fopen(file.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) written.append(buf, n);
        fclose(f);
    }
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.front(), '{');
    EXPECT_EQ(written.back(), '}') << "no trailing newline in the file";
    // The same generation as the streamed JSON apart from the rates.
    auto strip = [](std::string s) { return std::regex_replace(s, std::regex("_per_second\":[0-9.]+"), ""); };
    // The streamed copy ends in a line feed and the file copy does not, so one is added before
    // comparing.
    EXPECT_EQ(strip(written) + "\n", strip(j.out));

    // Plain -o: the reply alone, nothing on standard output.
    const std::string txt = dir.file("out.txt");
    auto p = run_orvo({"run", m, "-p", "hi", "-n", "5", "--temp", "0", "-o", txt, "-q"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(p.out.empty());
}

TEST(RunCommand, ZeroTokenLimitPrintsNothing) {
    TempDir dir;
    const std::string m = model_path(dir);
    // A limit of 0 is refused by the option checks before anything is generated.
    auto r = run_orvo({"run", m, "-p", "hi", "-n", "0"});
    EXPECT_TRUE(r.out.empty()) << r.out;
    // Status 2 marks a rejected option, as opposed to status 1 for a failure during generation.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: invalid sampling option or token limit\n");
    // A missing prompt prints usage to standard error but still exits with status 0.
    auto np = run_orvo({"run", m});
    EXPECT_EQ(np.status, 0);
    EXPECT_EQ(np.err, "run needs -p <prompt>\n");
}

TEST(RunCommand, PromptFileFarPastTheContextIsRefusedUntokenized) {
    // 16 MB of spaces: one SentencePiece word of 48 MB once the spaces are marked. Tokenized
    // whole before the refusal it cost the engine some 500 MB.
    TempDir dir;
    const std::string m = model_path(dir);
    // 16 << 20 is 16 MiB of spaces, read through --prompt-file.
    const std::string file = write_test_file(dir, "long.txt", std::string(16 << 20, ' '));
    auto r = run_orvo({"run", m, "--prompt-file", file, "-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error: PromptTooLong"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
#ifndef __SANITIZE_ADDRESS__  // a sanitized engine's memory is no measure of the engine's
    // 192 MiB allows twelve times the file size, so tokenizing the whole inflated word would
    // exceed it.
    EXPECT_LT(r.peak_rss_bytes, uint64_t(192) << 20) << "the file is read whole: 16 MB";
#endif
}

// A prompt that fills the context exactly leaves no slot for a reply and is refused. One token
// more of context must be accepted.
TEST(RunCommand, PromptAtTheContextLength) {
    TempDir dir;
    const std::string m = model_path(dir);
    const std::string prompt = "one two three four five six seven";
    auto t = run_orvo({"tokenize", m, "-p", prompt});
    ASSERT_EQ(t.status, 0) << t.err;
    // The count comes from the tokenize command. The check at the end assumes run tokenizes the
    // prompt to the same length.
    const size_t len = parse_ids(t.out).size();
    ASSERT_GT(len, 4u);

    // With -c equal to the prompt length, for example 7 tokens in a 7-token context, the run fails
    // with status 1 before generating anything.
    auto full = run_orvo({"run", m, "-p", prompt, "-c", std::to_string(len), "--temp", "0"});
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("error: PromptTooLong"), std::string::npos) << full.err;

    // With one spare slot, for example 7 prompt tokens and -c 8, at most one completion token
    // fits.
    auto fits = run_orvo({"run", m, "-p", prompt, "-c", std::to_string(len + 1), "--temp", "0", "--json", "-q"});
    ASSERT_EQ(fits.status, 0) << fits.err;
    // Either the single free slot was used and the run ended by length with one token, or a stop
    // token came first and no completion token was counted.
    const bool by_length = fits.out.find("\"finish_reason\":\"length\"") != std::string::npos;
    if (by_length) {
        EXPECT_NE(fits.out.find("\"completion_tokens\":1,"), std::string::npos) << fits.out;
    } else {
        EXPECT_NE(fits.out.find("\"completion_tokens\":0,"), std::string::npos) << fits.out;
    }
    EXPECT_NE(fits.out.find("\"prompt_tokens\":" + std::to_string(len) + ","), std::string::npos) << fits.out;
}

TEST(ChatCommand, ResetAndPrefixReuse) {
    TempDir dir;
    const std::string m = model_path(dir);
    RunSpec spec;
    // The binary is called through RunSpec here so that the chat can be fed standard input.
    spec.argv = {orvo_binary(), "chat", m, "-n", "4", "--temp", "0"};
    spec.input = "hi\n/reset\nhi\n/quit\n";
    auto r = run_process(spec);
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind(..., 0) == 0 checks that the output starts with the banner.
    EXPECT_EQ(r.out.rfind("orvo chat - /reset clears history, /quit exits\n", 0), 0u) << r.out;
    EXPECT_EQ(count(r.out, "\n> "), 4u) << r.out;  // two turns, /reset and /quit
    // Each answered turn writes one statistics line ending in " cached]". Both turns report 0
    // cached, the first because there is no history yet and the second because /reset cleared it.
    EXPECT_EQ(count(r.err, " cached]\n"), 2u) << r.err;
    EXPECT_EQ(count(r.err, ", 0 cached]\n"), 2u) << r.err;

    // There is no /quit here, so the end of input ends the chat, still with status 0.
    spec.input = "hi\nhi again\n";
    auto kept = run_process(spec);
    ASSERT_EQ(kept.status, 0) << kept.err;
    std::smatch mt;
    // Captures the cached-token count from lines such as "[17 tok @ 42.5 t/s, 42 cached]".
    const std::regex stats(R"(\[[0-9]+ tok @ [0-9.]+ t/s, ([0-9]+) cached\])");
    std::vector<uint64_t> cached;
    for (auto it = std::sregex_iterator(kept.err.begin(), kept.err.end(), stats); it != std::sregex_iterator(); ++it)
        cached.push_back(std::stoull((*it)[1]));
    ASSERT_EQ(cached.size(), 2u) << kept.err;
    EXPECT_EQ(cached[0], 0u);
    EXPECT_GT(cached[1], 0u) << "the second turn reuses the first turn's prefix";
}

TEST(ChatCommand, InputEdgesTable) {
    TempDir dir;
    const std::string m = model_path(dir);
    struct Case {
        const char* what;
        std::string input;
        size_t prompts;  // "\n> " written
        size_t turns;    // statistics lines
    };
    // Counted prompts include the first one after the banner and one after each handled line, but
    // none after the end of input. For " \t \r\n\n" that is 1 + 2 = 3. For "hi" with no line feed,
    // the reply still comes, then a prompt, giving 2. Whitespace around /quit is ignored, and the
    // "hi" after it is never read.
    const Case cases[] = {
        {"empty input: banner and one prompt", "", 1, 0},
        {"blank lines only re-prompt", " \t \r\n\n", 3, 0},
        {"/quit between blanks ends the chat", "  /quit\t\nhi\n", 1, 0},
        {"/exit too", "/exit\n", 1, 0},
        {"capital /QUIT is a message", "/QUIT\n/quit\n", 2, 1},
        {"other slash words are messages", "/help\n", 2, 1},
        {"last line without a line feed is answered", "hi", 2, 1},
    };
    // Each case runs in a fresh process, so no history carries over between cases.
    for (const Case& c : cases) {
        RunSpec spec;
        spec.argv = {orvo_binary(), "chat", m, "-n", "2", "--temp", "0"};
        spec.input = c.input;
        auto r = run_process(spec);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.out.rfind("orvo chat - /reset clears history, /quit exits\n", 0), 0u) << c.what;
        EXPECT_EQ(count(r.out, "\n> "), c.prompts) << c.what << ": " << r.out;
        EXPECT_EQ(count(r.err, " cached]\n"), c.turns) << c.what << ": " << r.err;
    }
}

TEST(ChatCommand, FailedTurnIsReportedAndResetRecovers) {
    TempDir dir;
    const std::string m = model_path(dir);
    RunSpec spec;
    // -c 24 is a 24-token context, which is far smaller than the 80 words of the first message.
    spec.argv = {orvo_binary(), "chat", m, "-n", "2", "--temp", "0", "-c", "24"};
    std::string words;
    for (int i = 0; i < 40; ++i) words += "the world ";
    // The long message outgrows the context; it stays in the conversation, so the next line
    // fails too until /reset.
    spec.input = words + "\nhi\n/reset\nhi\n";
    auto r = run_process(spec);
    ASSERT_EQ(r.status, 0) << r.err;
    // The two failures are the long line and the "hi" right after it, since the failed message
    // stays in the history.
    EXPECT_EQ(count(r.err, "\n[error: PromptTooLong]\n"), 2u) << r.err;
    // Only the "hi" after /reset is answered.
    EXPECT_EQ(count(r.err, " cached]\n"), 1u) << r.err;
    // The last error comes before the only statistics line, so the answer follows every failure.
    EXPECT_LT(r.err.rfind("[error: PromptTooLong]"), r.err.find(" cached]")) << r.err;
}

TEST(ChatCommand, LongLineIsReportedAndChatGoesOn) {
    TempDir dir;
    const std::string m = model_path(dir);
    RunSpec spec;
    spec.argv = {orvo_binary(), "chat", m, "-n", "2", "--temp", "0"};
    // A 9000-character line is rejected on its own, and the following "hi" must still get an
    // answer.
    spec.input = std::string(9000, 'x') + "\nhi\n";
    auto r = run_process(spec);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("line too long"), std::string::npos) << r.err;
    EXPECT_EQ(count(r.err, " cached]\n"), 1u) << "the next line is still answered: " << r.err;
}

TEST(BenchCommand, LinesAndProfile) {
    TempDir dir;
    const std::string m = model_path(dir);
    auto r = run_orvo({"bench", m, "--n-prompt", "64", "-n", "32", "--reps", "3", "--profile", "-t", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The header is the first line of output and repeats the chosen threads, prompt length and
    // generation length.
    EXPECT_EQ(r.out.rfind("model: m.gguf  threads: 2  n_prompt: 64  n_gen: 32\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("decode loop: forward "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" tokens\n"), std::string::npos);
    // The $ anchor makes the median/best summary the last line of the output. Each rate has one
    // decimal.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(median: prefill [0-9]+\.[0-9] t/s   decode [0-9]+\.[0-9] t/s   \| best: prefill [0-9]+\.[0-9]  decode [0-9]+\.[0-9]\n$)")))
        << r.out;
    double sum = 0;
    size_t lines = 0;
    // Stage lines are two spaces, a lowercase name, padding and a percentage with one decimal.
    const std::regex stage(R"(  ([a-z_]+) +([0-9]+\.[0-9])%\n)");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), stage); it != std::sregex_iterator(); ++it) {
        sum += std::stod((*it)[2]);
        ++lines;
    }
    // Ten stages, the same ten values that print_stage_profile takes.
    EXPECT_EQ(lines, 10u) << r.out;
    // Each of the ten percentages is rounded to one decimal, so the sum can drift by up to 10 ×
    // 0.05 = 0.5 from 100, which is why the tolerance is 0.6.
    EXPECT_NEAR(sum, 100.0, 0.6);

    auto plain = run_orvo({"bench", m, "--n-prompt", "8", "-n", "4", "--reps", "1"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.find("%\n"), std::string::npos) << "no stage lines without --profile";

    // A repetition count of zero is an option error, so the status is 2.
    auto zero = run_orvo({"bench", m, "--reps", "0"});
    EXPECT_EQ(zero.status, 2);
    EXPECT_NE(zero.err.find("--reps must be at least 1"), std::string::npos) << zero.err;

    // An empty prompt fails with status 1 only after the header is printed, so the header still
    // appears on standard output.
    auto empty = run_orvo({"bench", m, "--n-prompt", "0", "-n", "4"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.out.find("model: m.gguf"), std::string::npos);
    EXPECT_NE(empty.err.find("error: EmptyPrompt"), std::string::npos) << empty.err;
}

TEST(PplCommand, ZeroOutputMatrixAndShortCorpus) {
    TempDir dir;
    TinyModelOptions o;
    // The generated output matrix is dropped and replaced below by an all-zero one of shape n_embd
    // × vocab.
    o.omit_tensors = {"output.weight"};
    const uint64_t n_embd = o.n_embd;
    const uint64_t vocab = tiny_vocab_tokens(o.vocab).size();
    // The lambda captures by value because it runs later, when the model file is written.
    o.extra_tensors = [=](GgufWriter& w) {
        // With all-zero weights every logit is 0, so each prediction is uniform and the perplexity
        // equals the vocabulary size.
        std::vector<float> zeros(n_embd * vocab, 0.0f);
        w.tensor_f32("output.weight", {n_embd, vocab}, zeros);
    };
    const std::string m = model_path(dir, o);
    std::string text;
    for (int i = 0; i < 200; ++i) text += "the quick brown fox jumps over the lazy dog. ";
    const std::string corpus = write_test_file(dir, "corpus.txt", text);
    auto r = run_orvo({"ppl", m, "-f", corpus, "-c", "64", "--chunks", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  ctx: 64  chunks: 2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[1] ppl so far "), std::string::npos);
    EXPECT_NE(r.out.find("[2] ppl so far "), std::string::npos);
    std::smatch mt;
    ASSERT_TRUE(std::regex_search(r.out, mt, std::regex(R"(final perplexity: ([0-9.]+)  \(([0-9]+) tokens scored\))")))
        << r.out;
    EXPECT_NEAR(std::stod(mt[1]), static_cast<double>(vocab), 0.01);
    // Two chunks of context 64 are expected to score 31 tokens each.
    EXPECT_EQ(std::stoull(mt[2]), 2u * 31u);

    // "tiny" is too short for a single 64-token chunk. The run still succeeds with 0 chunks and a
    // nan perplexity.
    const std::string short_corpus = write_test_file(dir, "short.txt", "tiny");
    auto s = run_orvo({"ppl", m, "-f", short_corpus, "-c", "64"});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find("  chunks: 0\n"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("final perplexity: nan  (0 tokens scored)\n"), std::string::npos) << s.out;

    // As with run, a missing -f prints usage and exits with status 0.
    auto nf = run_orvo({"ppl", m});
    EXPECT_EQ(nf.status, 0);
    EXPECT_EQ(nf.err, "ppl needs -f <text file>\n");
}

// The corpus is read up to a bound (lowered to 1 MiB here through ORVO_PPL_FILE_LIMIT): a path
// to something endless, or a file past it, ends with InputFileTooLarge and status 1 without
// reading on (unbounded, these read until memory runs out); pipes and process substitution
// within the bound are read as files are.
TEST(PplCommand, CorpusIsBounded) {
    TempDir dir;
    const std::string m = model_path(dir);
    std::string text;
    for (int i = 0; i < 40; ++i) text += "the quick brown fox jumps over the lazy dog. ";
    write_test_file(dir, "corpus.txt", text);
    // Reading through this link never reaches the end of the file.
    std::filesystem::create_symlink("/dev/zero", dir.file("zero.txt"));
    // The file is one byte past the bound: (1 << 20) + 1 = 1048577 bytes against
    // ORVO_PPL_FILE_LIMIT=1048576. Resizing an empty file keeps the disk cost small.
    std::filesystem::resize_file(write_test_file(dir, "big.txt", ""), (1u << 20) + 1);  // sparse
    struct Case {
        const char* name;
        const char* shell;  // $ORVO is the engine, $M the model
        bool refused;
    };
    const Case cases[] = {
        {"link to /dev/zero", R"(exec "$ORVO" ppl "$M" -f zero.txt)", true},
        {"file past the bound", R"(exec "$ORVO" ppl "$M" -f big.txt)", true},
        // cat's own complaint about the closed pipe is not the engine's.
        {"endless pipe", R"(cat /dev/zero 2>/dev/null | "$ORVO" ppl "$M" -f /dev/stdin)", true},
        {"endless process substitution", R"(exec "$ORVO" ppl "$M" -f <(cat /dev/zero 2>/dev/null))", true},
        {"pipe", R"(cat corpus.txt | "$ORVO" ppl "$M" -f /dev/stdin -c 64 --chunks 1)", false},
        {"process substitution", R"(exec "$ORVO" ppl "$M" -f <(cat corpus.txt) -c 64 --chunks 1)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // bash -c is used so the pipes and <(...) work. Running in the temporary directory makes
        // the relative file names resolve, and the environment supplies the engine, the model and
        // the lowered bound.
        BackgroundProcess ppl({.argv = {"/bin/bash", "-c", c.shell},
                               .cwd = dir.path(),
                               .env_set = {"ORVO=" + orvo_binary(), "M=" + m, "ORVO_PPL_FILE_LIMIT=1048576"}});
        ProcessOutcome r;
        // A case that still runs after 60 s is stopped and recorded as a failure, and the loop
        // goes on to the next case.
        if (!ppl.wait_exit(r, std::chrono::seconds(60))) {
            ppl.stop();
            ADD_FAILURE() << "still reading after 60 s";
            continue;
        }
        // Requires a normal exit rather than death by a signal, so the status compare below is
        // meaningful.
        ASSERT_TRUE(r.exited) << r.err;
        if (c.refused) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "error: InputFileTooLarge\n");
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find("  ctx: 64  chunks: 1\n[1] ppl so far "), std::string::npos) << r.out;
        }
    }
}

TEST(FewcheckCommand, VerifyRowsMatchOneTokenForward) {
    TempDir dir;
    // A gemma4 target with its assistant beside it: the session turns the draft capture on,
    // so the CPU engine can verify batches.
    const TinyModelOptions target = tiny_arch_options("gemma4");
    const std::string m = dir.file("g4.gguf");
    write_tiny_model(target, m);
    write_tiny_assistant(target, {}, dir.file("g4-assistant.gguf"));
    auto r = run_orvo({"fewcheck", m, "-p", "hello"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The pattern matches print_logits_check's line: a batch size n from 2 to 8, a two-digit
    // scientific maximum difference, a count of differing logits and the top logit to three
    // decimals.
    const std::regex line(R"re(n=([2-8]): row 0 vs one-token forward: max \|diff\| ([0-9.]+e-?[0-9]+), ([0-9]+) of ([0-9]+) logits differ \(top logit -?[0-9]+\.[0-9]{3}\)\n)re");
    size_t lines = 0;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it) {
        // The lines must appear in order n = 2, 3, … with none skipped, so seven lines cover 2
        // through 8.
        EXPECT_EQ(std::stoul((*it)[1]), lines + 2);
        // Row 0 of each batch may differ from the one-token forward by less than 1e-3.
        EXPECT_LT(std::stod((*it)[2]), 1e-3) << "row 0 of a batch must agree with a one-token forward";
        ++lines;
    }
    EXPECT_EQ(lines, 7u) << r.out;

    // Without draft capture (a plain model) the CPU cannot verify a batch.
    const std::string plain = model_path(dir);
    auto p = run_orvo({"fewcheck", plain, "-p", "hello"});
    // Batch verification is refused here with status 1.
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.err.find("error: NotSupported"), std::string::npos) << p.err;
    // A missing prompt is a usage message with status 0, as with run.
    auto np = run_orvo({"fewcheck", plain});
    EXPECT_EQ(np.status, 0);
    EXPECT_EQ(np.err, "fewcheck needs -p <prompt>\n");
}

}  // namespace
}  // namespace orvo::test

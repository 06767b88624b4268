/*
 * Checks the report helpers that the generate commands use to turn counts, nanosecond timings and
 * logits into text. Each printing helper writes into a Writer and returns whether the write
 * succeeded, and `capture` collects that text. The exact strings expected here are the same shapes
 * that the command tests match against real engine output: the speed summary, the chat statistics,
 * the bench lines, the stage profile, the perplexity lines and the logits check. The pure helpers
 * are checked on worked numbers: rates, the run JSON, the bench prompt ids, the NLL, the two-digit
 * scientific format and the file name.
 */
#include "cli/gen_reports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace orvo {
namespace {

// Runs f on a Writer that collects into a string, fails the test if f reports a failed write, and
// returns the collected text.
template <typename F>
std::string capture(F&& f) {
    std::string out;
    Writer w(&out);
    EXPECT_TRUE(f(w));
    return out;
}

TEST(GenReports, SpeedSummaryAndRates) {
    // 3 prompt ids in 0.25 s of prefill and 10 generated ids in 2 s, ended by a stop id.
    const double prefill = tokens_per_second(3, 250'000'000);
    const double decode = tokens_per_second(10, 2'000'000'000);
    EXPECT_EQ(capture([&](Writer& w) { return print_speed_summary(w, 3, prefill, 10, decode, "stop"); }),
              "\n[prompt 3 tok @ 12.0 t/s | gen 10 tok @ 5.0 t/s | stop]\n");
    EXPECT_EQ(tokens_per_second(7, 0), 0.0) << "no measured time gives 0, not a division by zero";
    // No tokens gives a rate of 0 even when time was measured.
    EXPECT_EQ(tokens_per_second(0, 5), 0.0);
}

TEST(GenReports, SpecStatisticsTable) {
    struct Case {
        const char* what;
        Generator gen;
        std::string line;
    };
    // Starts from a default Generator and lets fill set only the fields that a case needs.
    auto make = [](auto fill) {
        Generator g;
        fill(g);
        return g;
    };
    Case cases[] = {
        {"nothing happened", Generator{}, "[spec: 0 verify steps, 0 tokens drafted, 0 accepted]\n"},
        {"verify rounds and drafting time", make([](Generator& g) {
             g.verify_rounds = 4;
             g.drafted = 12;
             g.accepted = 9;
             // 12,340,000 ns prints as 12.3 ms, and 9 accepted over 4 verify steps prints as 2.25.
             g.drafting_ns = 12'340'000;
         }),
         "[spec: 4 verify steps, 12 tokens drafted, 9 accepted, 2.25 accepted per verify, 12.3 ms drafting]\n"},
        {"history with one order skipped", make([](Generator& g) {
             g.verify_rounds = 2;
             g.drafted = 5;
             g.accepted = 3;
             g.tie_rechecks = 1;
             g.history_rounds = 2;
             g.history_drafted = 5;
             g.history_accepted = 3;
             g.history_splits = 2;
             g.history_split_wins = 1;
             // Entries with nothing drafted are left out, so only the first and third orders
             // print, as accepted/drafted (2/3 and 1/2). With drafting_ns at 0 there is no
             // drafting-time part.
             g.order_drafted = {3, 0, 2, 0};
             g.order_accepted = {2, 0, 1, 0};
         }),
         "[spec: 2 verify steps, 5 tokens drafted, 3 accepted, 1.50 accepted per verify, 1 near-tie rechecks, "
         "history: 2 rounds, 3/5 drafted tokens accepted, a draft tree would have won 1 of 2 splits, order8 2/3, "
         "order3 1/2]\n"},
    };
    for (Case& c : cases)
        EXPECT_EQ(capture([&](Writer& w) { return print_spec_statistics(w, c.gen); }), c.line) << c.what;
}

TEST(GenReports, RunJson) {
    GenerationResult r;
    r.prompt_tokens = 12;
    r.generated_tokens = 3;
    // finish_length false reports "stop".
    r.finish_length = false;
    // Key order, integral rates without fraction digits, escaping.
    EXPECT_EQ(write_run_json("m.gguf", "a \"b\"\n", r, 0.0, 12.5),
              "{\"model\":\"m.gguf\",\"response\":\"a \\\"b\\\"\\n\",\"prompt_tokens\":12,\"completion_tokens\":3,"
              "\"prefill_tokens_per_second\":0,\"decode_tokens_per_second\":12.5,\"finish_reason\":\"stop\"}");
    // A reply cut inside a character (the raw tail of a generation) stays valid UTF-8.
    r.finish_length = true;
    // "\xE2\x82" is the start of a three-byte UTF-8 sequence cut short. It must come out as the
    // replacement character EF BF BD.
    const std::string j = write_run_json("m", "ok\xE2\x82", r, 1.0, 2.0);
    EXPECT_NE(j.find("\"response\":\"ok\xEF\xBF\xBD\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"finish_reason\":\"length\"}"), std::string::npos);
    // A byte that can never start UTF-8 must not pass through.
    EXPECT_EQ(write_run_json("m", "\xFF", r, 1.0, 2.0).find("\xFF"), std::string::npos);
}

TEST(GenReports, ChatStatsAndImageLine) {
    // No measured time prints 0.0 t/s.
    EXPECT_EQ(capture([](Writer& w) { return print_chat_stats(w, 5, 0, 0); }), "\n[5 tok @ 0.0 t/s, 0 cached]\n");
    // 17 tokens in 400,000,000 ns (0.4 s) is 42.5 t/s.
    EXPECT_EQ(capture([](Writer& w) { return print_chat_stats(w, 17, 400'000'000, 42); }),
              "\n[17 tok @ 42.5 t/s, 42 cached]\n");
    // Milliseconds are rounded to the nearest whole number: 812.6 prints as 813.
    EXPECT_EQ(capture([](Writer& w) { return print_image_encoded(w, 812.6); }), "[image encoded in 813 ms]\n");
}

TEST(GenReports, BenchPromptStaysInsideTheVocabulary) {
    struct Case {
        uint64_t vocab;
        uint32_t lo, hi;  // ids in [lo, hi)
    };
    // For a vocabulary of at least 21000, ids fall in [1000, 21000). Above 1000 and below that,
    // they fall in [1000, vocab). At 1000 or below they fall in [0, vocab), so a vocabulary of 1
    // gives only id 0.
    const Case cases[] = {
        {152064, 1000, 21000}, {21000, 1000, 21000}, {1500, 1000, 1500}, {1001, 1000, 1001},
        {1000, 0, 1000},       {999, 0, 999},        {50, 0, 50},        {1, 0, 1},
    };
    for (const Case& c : cases) {
        const auto ids = bench_prompt(c.vocab, 500);
        ASSERT_EQ(ids.size(), 500u);
        for (uint32_t id : ids) {
            ASSERT_GE(id, c.lo) << "vocab " << c.vocab;
            ASSERT_LT(id, c.hi) << "vocab " << c.vocab;
        }
    }
    // The LCG's first draws (computed by hand from its definition).
    EXPECT_EQ(bench_prompt(32000, 3), (std::vector<uint32_t>{3300, 18626, 13642}));
    EXPECT_EQ(bench_prompt(50, 3), (std::vector<uint32_t>{0, 26, 42}));
    // A count of zero gives an empty prompt.
    EXPECT_TRUE(bench_prompt(32000, 0).empty());
}

TEST(GenReports, BenchLines) {
    EXPECT_EQ(capture([](Writer& w) { return print_bench_header(w, "m.gguf", 8, 64, 32); }),
              "model: m.gguf  threads: 8  n_prompt: 64  n_gen: 32\n");
    // Nanoseconds are truncated to microseconds, not rounded: 123,456,789 ns prints as 123456 us
    // and 9,999 ns as 9 us.
    EXPECT_EQ(capture([](Writer& w) { return print_decode_loop(w, 123'456'789, 9'999, 96); }),
              "decode loop: forward 123456 us, sampler 9 us total over 96 tokens\n");
    // Four values: the median is the third smallest; the best the largest.
    EXPECT_EQ(capture([](Writer& w) { return print_bench_summary(w, {4, 1, 3, 2}, {10.26, 9}); }),
              "median: prefill 3.0 t/s   decode 10.3 t/s   | best: prefill 4.0  decode 10.3\n");
    EXPECT_EQ(capture([](Writer& w) { return print_bench_summary(w, {7}, {8}); }),
              "median: prefill 7.0 t/s   decode 8.0 t/s   | best: prefill 7.0  decode 8.0\n");
    std::string out;
    Writer w(&out);
    // The function reports failure instead of printing when a list is empty.
    EXPECT_FALSE(print_bench_summary(w, {}, {1})) << "an empty list has no median";
}

TEST(GenReports, StageProfile) {
    // Each entry is a share of the 1000 total: 413 gives 41.3% for attn, and a value of 100 gives
    // 10.0%.
    const uint64_t stages[10] = {0, 100, 200, 50, 413, 37, 100, 100, 0, 0};  // total 1000
    const std::string out = capture([&](Writer& w) { return print_stage_profile(w, stages); });
    EXPECT_NE(out.find("  attn" + std::string(8, ' ') + "  41.3%\n"), std::string::npos) << out;
    EXPECT_EQ(out.rfind("  embed", 0), 0u);
    EXPECT_NE(out.find("  norm_quant    10.0%\n"), std::string::npos) << out;
    size_t lines = 0;
    double sum = 0;
    // Each percentage sits in a six-character field before its "%". Parsing those fields sums all
    // ten stages.
    for (size_t p = 0; (p = out.find('%', p)) != std::string::npos; ++p) {
        ++lines;
        sum += std::stod(out.substr(p - 6, 6));
    }
    EXPECT_EQ(lines, 10u);
    EXPECT_NEAR(sum, 100.0, 0.2);
    // An all-zero profile prints 0.0% for each stage rather than dividing by zero.
    const uint64_t zeros[10] = {};
    EXPECT_NE(capture([&](Writer& w) { return print_stage_profile(w, zeros); }).find("   0.0%"), std::string::npos);
}

TEST(GenReports, PerplexityLines) {
    EXPECT_EQ(capture([](Writer& w) { return print_ppl_setup(w, 3000, 512, 5); }), "tokens: 3000  ctx: 512  chunks: 5\n");
    EXPECT_EQ(capture([](Writer& w) { return print_ppl_progress(w, 2, 12.345678); }), "[2] ppl so far 12.3457\n");
    EXPECT_EQ(capture([](Writer& w) { return print_final_perplexity(w, std::nan(""), 0); }),
              "final perplexity: nan  (0 tokens scored)\n");
    // An all-zero logits row is a uniform distribution: the perplexity is the vocabulary size.
    std::vector<float> zeros(256, 0.0f);
    // The NLL of a uniform distribution over 256 values is ln 256, so its exponential is 256.
    EXPECT_NEAR(std::exp(token_nll(zeros, 17)), 256.0, 1e-9);
    std::vector<float> peaked = {0.0f, 100.0f, 0.0f};
    // A logit of 100 against two zeros gives the target a probability of nearly 1, so its NLL is
    // nearly 0.
    EXPECT_NEAR(token_nll(peaked, 1), 0.0, 1e-9);
}

TEST(GenReports, ScientificAndLogitsCheck) {
    struct Case {
        double v;
        const char* text;
    };
    const Case cases[] = {
        {1.53e-5, "1.53e-5"}, {0.0, "0.00e0"},      {2500.0, "2.50e3"}, {-0.001234, "-1.23e-3"},
        {9.999e-5, "1.00e-4"}, {1.0, "1.00e0"},     {std::nan(""), "nan"}, {INFINITY, "inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_sci2(c.v), c.text);
    EXPECT_EQ(capture([](Writer& w) { return print_logits_check(w, 3, 1.53e-5f, 12, 1024, 7.25f); }),
              "n=3: row 0 vs one-token forward: max |diff| 1.53e-5, 12 of 1024 logits differ (top logit 7.250)\n");
}

TEST(GenReports, ModelFileName) {
    EXPECT_EQ(model_file_name("/a/b/m.gguf"), "m.gguf");
    EXPECT_EQ(model_file_name("m.gguf"), "m.gguf");
    // A trailing slash is ignored, so "dir/m/" gives "m".
    EXPECT_EQ(model_file_name("dir/m/"), "m");
}

}  // namespace
}  // namespace orvo

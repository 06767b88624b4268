/*
 * Exercises the run-option parser and its helpers. parse_run_options turns an argument list into a
 * RunOptions or an error, writing any message to a Writer. check_run_options then validates an
 * already parsed result against a command word. parse_uint and parse_f32 define the number
 * grammars that option values go through, and split_commas and parse_int_list split and read comma
 * lists. Every test captures what the error writer received in a string, so exact message text,
 * including an empty one on success, is part of each expectation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>
#include <functional>
#include <string>
#include <vector>

#include "cli/run_options.h"
#include "common/numbers.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace orvo {
namespace {

// One parse outcome: the result together with everything the parser wrote to its error writer, so
// a case can check both the error code and the exact text.
struct Parsed {
    Result<RunOptions> opts;
    std::string messages;
};

// The Writer points at the local sink, and the sink is moved out only after parse_run_options has
// returned, so no message written during the parse is lost.
Parsed parse(std::vector<std::string_view> args) {
    std::string sink;
    Writer err(&sink);
    auto r = parse_run_options(args, err);
    return {std::move(r), std::move(sink)};
}

// Every row of the option table: the option with a value sets exactly its field.
TEST(ParseRunOptions, EveryOptionSetsItsField) {
    // One option row: the arguments that follow the model path and a predicate that inspects only
    // the field those arguments should set.
    struct Case {
        std::vector<std::string_view> args;  // after "m.gguf"
        std::function<bool(const RunOptions&)> check;
    };
    // The two tri-state options use different codes: --gpu-fp16 maps on to 1, off to 2 and auto to
    // 0, while --compact maps on to 1, auto to 2 and off to 0. An unlisted word such as "ON" or
    // "maybe" lands on 0 in both, which is auto for --gpu-fp16 and off for --compact. Numeric
    // values pass through parse_uint, so "+1_000" gives 1000 and "-0" gives 0.
    const Case cases[] = {
        {{"-p", "hi"}, [](const RunOptions& o) { return o.prompt == "hi"; }},
        {{"--prompt", "hi"}, [](const RunOptions& o) { return o.prompt == "hi"; }},
        {{"-n", "7"}, [](const RunOptions& o) { return o.n_predict == 7; }},
        {{"--n-predict", "7"}, [](const RunOptions& o) { return o.n_predict == 7; }},
        {{"--max-tokens", "7"}, [](const RunOptions& o) { return o.n_predict == 7; }},
        {{"-c", "512"}, [](const RunOptions& o) { return o.ctx == 512; }},
        {{"--ctx", "512"}, [](const RunOptions& o) { return o.ctx == 512; }},
        {{"--context-size", "512"}, [](const RunOptions& o) { return o.ctx == 512; }},
        {{"-t", "3"}, [](const RunOptions& o) { return o.threads == 3; }},
        {{"--threads", "3"}, [](const RunOptions& o) { return o.threads == 3; }},
        {{"--temp", "0.25"}, [](const RunOptions& o) { return o.sampler.temperature == 0.25f; }},
        {{"--temperature", "0"}, [](const RunOptions& o) { return o.sampler.temperature == 0.0f; }},
        {{"--top-k", "0"}, [](const RunOptions& o) { return o.sampler.top_k == 0; }},
        {{"--top-p", "0.5"}, [](const RunOptions& o) { return o.sampler.top_p == 0.5f; }},
        {{"--min-p", "0.05"}, [](const RunOptions& o) { return o.sampler.min_p == 0.05f; }},
        {{"--repeat-penalty", "1.3"}, [](const RunOptions& o) { return o.sampler.repeat_penalty == 1.3f; }},
        {{"--seed", "18446744073709551615"}, [](const RunOptions& o) { return o.sampler.seed == UINT64_MAX; }},
        {{"--system", "be terse"}, [](const RunOptions& o) { return o.system == "be terse"; }},
        {{"-f", "c.txt"}, [](const RunOptions& o) { return o.corpus_path == "c.txt"; }},
        {{"--file", "c.txt"}, [](const RunOptions& o) { return o.corpus_path == "c.txt"; }},
        {{"--chunks", "2"}, [](const RunOptions& o) { return o.chunks == 2; }},
        {{"--profile"}, [](const RunOptions& o) { return o.profile; }},
        {{"--no-spec"}, [](const RunOptions& o) { return o.no_spec && !o.spec; }},
        {{"--spec"}, [](const RunOptions& o) { return o.spec && !o.no_spec; }},
        {{"--draft", "d.gguf"}, [](const RunOptions& o) { return o.draft_path == "d.gguf"; }},
        {{"--mmproj", "p.gguf"}, [](const RunOptions& o) { return o.mmproj_path == "p.gguf"; }},
        {{"--vision-cpu"}, [](const RunOptions& o) { return o.vision_cpu; }},
        {{"--link", "a:1,b:2"}, [](const RunOptions& o) { return o.link == "a:1,b:2"; }},
        {{"--link-key", "K"}, [](const RunOptions& o) { return o.link_key == "K"; }},
        {{"--link-key-file", "k.txt"}, [](const RunOptions& o) { return o.link_key_file == "k.txt"; }},
        {{"--link-layers", "12,24"}, [](const RunOptions& o) { return o.link_layers == "12,24"; }},
        {{"--link-fp16"}, [](const RunOptions& o) { return o.link_fp16; }},
        {{"--image", "i.jpg"}, [](const RunOptions& o) { return o.image_path == "i.jpg"; }},
        {{"--no-draft"}, [](const RunOptions& o) { return o.no_draft; }},
        {{"--draft-max", "6"}, [](const RunOptions& o) { return o.draft_max == 6; }},
        {{"--draft-fixed"}, [](const RunOptions& o) { return o.draft_fixed; }},
        {{"--history", "on"}, [](const RunOptions& o) { return o.history; }},
        {{"--history", "on", "--history", "off"}, [](const RunOptions& o) { return !o.history; }},
        {{"--gpu-fp16", "on"}, [](const RunOptions& o) { return o.gpu_fp16 == 1; }},
        {{"--gpu-fp16", "off"}, [](const RunOptions& o) { return o.gpu_fp16 == 2; }},
        {{"--gpu-fp16", "auto"}, [](const RunOptions& o) { return o.gpu_fp16 == 0; }},
        {{"--gpu-fp16", "ON"}, [](const RunOptions& o) { return o.gpu_fp16 == 0; }},  // unlisted word: auto
        {{"--compact", "on"}, [](const RunOptions& o) { return o.compact == 1; }},
        {{"--compact", "auto"}, [](const RunOptions& o) { return o.compact == 2; }},
        {{"--compact", "off"}, [](const RunOptions& o) { return o.compact == 0; }},
        {{"--compact", "maybe"}, [](const RunOptions& o) { return o.compact == 0; }},
        {{"--compact-mask", "255"}, [](const RunOptions& o) { return o.compact_mask == 255; }},
        {{"--prompt-file", "q.txt"}, [](const RunOptions& o) { return o.prompt_file == "q.txt"; }},
        {{"--system-file", "s.txt"}, [](const RunOptions& o) { return o.system_file == "s.txt"; }},
        {{"--output", "r.json"}, [](const RunOptions& o) { return o.output_path == "r.json"; }},
        {{"-o", "r.json"}, [](const RunOptions& o) { return o.output_path == "r.json"; }},
        {{"--json"}, [](const RunOptions& o) { return o.json; }},
        {{"--quiet"}, [](const RunOptions& o) { return o.quiet; }},
        {{"-q"}, [](const RunOptions& o) { return o.quiet; }},
        {{"--no-image-cache"}, [](const RunOptions& o) { return o.no_image_cache; }},
        {{"--gpu"}, [](const RunOptions& o) { return o.gpu; }},
        {{"--gpu", "--cpu"}, [](const RunOptions& o) { return !o.gpu; }},  // later one wins
        {{"--cpu", "--gpu"}, [](const RunOptions& o) { return o.gpu; }},
        {{"--parse-special"}, [](const RunOptions& o) { return o.parse_special; }},
        {{"--no-pack"}, [](const RunOptions& o) { return o.no_pack; }},
        {{"--raw"}, [](const RunOptions& o) { return o.raw; }},
        {{"--host", "0.0.0.0"}, [](const RunOptions& o) { return o.host == "0.0.0.0"; }},
        {{"--port", "65535"}, [](const RunOptions& o) { return o.port == 65535; }},
        {{"--n-prompt", "64"}, [](const RunOptions& o) { return o.n_prompt == 64; }},
        {{"--reps", "1"}, [](const RunOptions& o) { return o.reps == 1; }},
        {{"-n", "1", "-n", "9"}, [](const RunOptions& o) { return o.n_predict == 9; }},  // later one wins
        {{"-p", "-n"}, [](const RunOptions& o) { return o.prompt == "-n" && o.n_predict == 256; }},  // a value may start with "-"
        {{"-n", "+1_000"}, [](const RunOptions& o) { return o.n_predict == 1000; }},
        {{"-t", "-0"}, [](const RunOptions& o) { return o.threads == 0; }},
    };
    // "m.gguf" is put in front of every row, so each case also checks that a trailing option
    // leaves the positional model path in place.
    for (const auto& c : cases) {
        std::vector<std::string_view> args{"m.gguf"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto p = parse(args);
        std::string line;
        // The row is rebuilt as text only so that a failing expectation names the arguments that
        // caused it.
        for (auto a : c.args) line += std::string(a) + " ";
        // ASSERT stops the whole test at the first row that fails to parse, so later rows are not
        // reached until it passes.
        ASSERT_TRUE(p.opts.has_value()) << line << "-> " << p.messages;
        EXPECT_TRUE(c.check(*p.opts)) << line;
        EXPECT_EQ(p.opts->model_path, "m.gguf") << line;
        // A successful parse must write nothing, not even a warning.
        EXPECT_EQ(p.messages, "") << line;
    }
}

// The values RunOptions holds when only a model path is given. Any change to a default shows up
// here.
TEST(ParseRunOptions, Defaults) {
    auto p = parse({"m.gguf"});
    ASSERT_TRUE(p.opts);
    const RunOptions& o = *p.opts;
    EXPECT_EQ(o.sampler.seed, 0u);
    EXPECT_EQ(o.sampler.temperature, 0.7f);
    EXPECT_EQ(o.sampler.top_k, 40u);
    EXPECT_EQ(o.sampler.top_p, 0.9f);
    EXPECT_EQ(o.sampler.min_p, 0.0f);
    EXPECT_EQ(o.sampler.repeat_penalty, 1.1f);
    EXPECT_EQ(o.sampler.repeat_last_n, 64u);
    EXPECT_EQ(o.reps, 3u);
    EXPECT_EQ(o.n_prompt, 128u);
    EXPECT_EQ(o.system, "You are a helpful assistant.");
    EXPECT_EQ(o.n_predict, 256u);
    EXPECT_EQ(o.ctx, 0u);
    EXPECT_EQ(o.threads, 0u);
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.chunks, 8u);
    EXPECT_EQ(o.port, 11436);
    EXPECT_EQ(o.compact_mask, 3);
    EXPECT_EQ(o.compact, 0);
    EXPECT_EQ(o.gpu_fp16, 0);
    EXPECT_FALSE(o.gpu);
    // A null data pointer is how an absent prompt is told apart from an explicit empty one. The
    // validation test below relies on -p "" still counting as a given prompt.
    EXPECT_EQ(o.prompt.data(), nullptr);  // absent, unlike "-p ''"
    EXPECT_TRUE(o.prompt_file.empty());
}

// The model path can be set either positionally or with --model, and the shown cases make the two
// forms order-sensitive.
TEST(ParseRunOptions, ModelPath) {
    auto a = parse({"--model", "a.gguf"});
    ASSERT_TRUE(a.opts);
    EXPECT_EQ(a.opts->model_path, "a.gguf");
    // A positional path, then --model: --model wins.
    auto b = parse({"first.gguf", "--model", "second.gguf"});
    ASSERT_TRUE(b.opts);
    EXPECT_EQ(b.opts->model_path, "second.gguf");
    // --model, then a positional path: the second path is unexpected.
    auto c = parse({"--model", "a.gguf", "b.gguf"});
    ASSERT_FALSE(c.opts);
    EXPECT_EQ(c.opts.error(), EngineError::BadArgs);
    EXPECT_EQ(c.messages, "unexpected argument: b.gguf\n");
}

// Each failing argument list, the error code it must return and the exact text the writer
// received.
TEST(ParseRunOptions, Failures) {
    struct Case {
        std::vector<std::string_view> args;
        EngineError error;
        // Two message styles appear here. Errors in the structure of the arguments have no "error:
        // " prefix, while bad numeric values get "error: bad value for OPT: \"VALUE\"". A thread
        // count above the cap adds a second line.
        const char* message;  // what the error writer received
    };
    const Case cases[] = {
        {{}, EngineError::BadArgs, "missing model path\n"},
        {{"-p", "hello"}, EngineError::BadArgs, "missing model path\n"},
        {{"--model", ""}, EngineError::BadArgs, "missing model path\n"},  // empty counts as absent
        {{"m.gguf", "-n"}, EngineError::BadArgs, "missing value for -n\n"},
        {{"m.gguf", "--prompt"}, EngineError::BadArgs, "missing value for --prompt\n"},
        {{"m.gguf", "--history"}, EngineError::BadArgs, "missing value for --history\n"},
        {{"m.gguf", "--bogus"}, EngineError::BadArgs, "unknown option: --bogus\n"},
        {{"m.gguf", "-"}, EngineError::BadArgs, "unknown option: -\n"},
        {{"m.gguf", "--"}, EngineError::BadArgs, "unknown option: --\n"},
        {{"m.gguf", "--GPU"}, EngineError::BadArgs, "unknown option: --GPU\n"},  // case-sensitive
        {{"m.gguf", "extra"}, EngineError::BadArgs, "unexpected argument: extra\n"},
        {{"m.gguf", "--history", "ON"}, EngineError::BadArgs, "--history takes on or off\n"},
        // A malformed number names the option and the value.
        {{"m.gguf", "-n", "5x"}, EngineError::InvalidCharacter, "error: bad value for -n: \"5x\"\n"},
        {{"m.gguf", "-n", ""}, EngineError::InvalidCharacter, "error: bad value for -n: \"\"\n"},
        {{"m.gguf", "-n", "-5"}, EngineError::InvalidCharacter, "error: bad value for -n: \"-5\"\n"},
        {{"m.gguf", "--max-tokens", "1__0"}, EngineError::InvalidCharacter, "error: bad value for --max-tokens: \"1__0\"\n"},
        {{"m.gguf", "-n", "18446744073709551616"}, EngineError::Overflow,
         "error: bad value for -n: \"18446744073709551616\"\n"},
        {{"m.gguf", "--port", "70000"}, EngineError::Overflow, "error: bad value for --port: \"70000\"\n"},
        {{"m.gguf", "--port", "65536"}, EngineError::Overflow, "error: bad value for --port: \"65536\"\n"},
        {{"m.gguf", "--top-k", "4294967296"}, EngineError::Overflow, "error: bad value for --top-k: \"4294967296\"\n"},
        {{"m.gguf", "--compact-mask", "256"}, EngineError::Overflow, "error: bad value for --compact-mask: \"256\"\n"},
        {{"m.gguf", "--temp", "warm"}, EngineError::InvalidCharacter, "error: bad value for --temp: \"warm\"\n"},
        {{"m.gguf", "--top-p", "0.5.5"}, EngineError::InvalidCharacter, "error: bad value for --top-p: \"0.5.5\"\n"},
        // A thread count past the cap says what the cap is (starting that many threads would
        // take minutes); the cap itself is accepted (see Threads below).
        {{"m.gguf", "-t", "100000"}, EngineError::Overflow,
         "error: bad value for -t: \"100000\"\nthe thread count is at most 1024\n"},
        {{"m.gguf", "--threads", "1025"}, EngineError::Overflow,
         "error: bad value for --threads: \"1025\"\nthe thread count is at most 1024\n"},
        // The first error ends the parse: a later one is not reported.
        {{"m.gguf", "-t", "x", "--bogus"}, EngineError::InvalidCharacter, "error: bad value for -t: \"x\"\n"},
    };
    // Every row must fail. The message is compared whole, so a second, later error would show up
    // as extra text.
    for (const auto& c : cases) {
        std::string line;
        for (auto a : c.args) line += std::string(a) + " ";
        auto p = parse(c.args);
        ASSERT_FALSE(p.opts.has_value()) << line;
        EXPECT_EQ(p.opts.error(), c.error) << line;
        EXPECT_EQ(p.messages, c.message) << line;
    }
}

// parse_uint grammar, as these rows pin it down. It accepts decimal digits only, with at most one
// leading "+" or a "-" in front of a zero value, and underscores only between digits. No
// whitespace is allowed, and the max bound is inclusive. For example, "-0_0" gives 0, "1__0" is
// rejected, and "65535" with max 65535 passes while "65536" overflows.
TEST(ParseUint, Grammar) {
    struct Case {
        const char* text;
        uint64_t max;
        Result<uint64_t> want;
    };
    // The last row shows that the whole text is checked for form before range:
    // "99999999999999999999x" reports InvalidCharacter even though its digits alone would
    // overflow.
    const Case cases[] = {
        {"0", UINT64_MAX, 0},
        {"42", UINT64_MAX, 42},
        {"+5", UINT64_MAX, 5},                      // leading plus
        {"1_000", UINT64_MAX, 1000},                // underscore between digits
        {"1_2_3", UINT64_MAX, 123},
        {"-0", UINT64_MAX, 0},                      // "-" only in front of zero
        {"-0_0", UINT64_MAX, 0},
        {"007", UINT64_MAX, 7},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, fail(EngineError::Overflow)},
        {"99999999999999999999999", UINT64_MAX, fail(EngineError::Overflow)},
        {"65535", 65535, 65535},
        {"65536", 65535, fail(EngineError::Overflow)},
        {"255", 255, 255},
        {"256", 255, fail(EngineError::Overflow)},
        {"", UINT64_MAX, fail(EngineError::InvalidCharacter)},
        {"+", UINT64_MAX, fail(EngineError::InvalidCharacter)},
        {"-", UINT64_MAX, fail(EngineError::InvalidCharacter)},
        {"_1", UINT64_MAX, fail(EngineError::InvalidCharacter)},
        {"1_", UINT64_MAX, fail(EngineError::InvalidCharacter)},
        {"1__0", UINT64_MAX, fail(EngineError::InvalidCharacter)},
        {"+_1", UINT64_MAX, fail(EngineError::InvalidCharacter)},
        {"-1", UINT64_MAX, fail(EngineError::InvalidCharacter)},
        {"++5", UINT64_MAX, fail(EngineError::InvalidCharacter)},
        {"+-0", UINT64_MAX, fail(EngineError::InvalidCharacter)},
        {" 1", UINT64_MAX, fail(EngineError::InvalidCharacter)},
        {"1 ", UINT64_MAX, fail(EngineError::InvalidCharacter)},
        {"5x", UINT64_MAX, fail(EngineError::InvalidCharacter)},
        {"0x10", UINT64_MAX, fail(EngineError::InvalidCharacter)},
        {"1e3", UINT64_MAX, fail(EngineError::InvalidCharacter)},
        {"99999999999999999999x", UINT64_MAX, fail(EngineError::InvalidCharacter)},  // malformed beats overflow
    };
    // The Result values are compared whole, so a case checks both the value on success and the
    // error code on failure.
    for (const auto& c : cases) EXPECT_EQ(parse_uint(c.text, c.max), c.want) << '"' << c.text << '"';
}

// parse_f32 accepts decimal and hexadecimal floats, optional signs, underscores between digits,
// and the inf, infinity and nan spellings in any case. A value beyond the f32 range becomes an
// infinity rather than an error, and check_run_options rejects it later.
TEST(ParseF32, Grammar) {
    struct Case {
        const char* text;
        // NaN never compares equal to itself, so a NaN in this field is a marker that the check
        // switches to std::isnan.
        float want;  // NaN = expect a NaN
    };
    const Case ok[] = {
        {"0", 0.0f},
        {"0.7", 0.7f},
        {"-1", -1.0f},
        {"+2.5", 2.5f},
        {".5", 0.5f},
        {"3.", 3.0f},
        {"1e2", 100.0f},
        {"1E-2", 0.01f},
        {"1_000.5", 1000.5f},         // underscores between digits
        {"0x1p3", 8.0f},              // hexadecimal with binary exponent
        {"0x1.8", 1.5f},
        {"inf", INFINITY},
        {"-Infinity", -INFINITY},
        {"nan", NAN},
        {"NaN", NAN},
        {"1e50", INFINITY},           // beyond f32: an infinity, rejected later by the checks
        {"0.1", 0.1f},                // rounded once, straight to f32
    };
    for (const auto& c : ok) {
        auto v = parse_f32(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(*v)) << c.text;
        } else {
            EXPECT_EQ(*v, c.want) << c.text;
        }
    }
    // Every rejected spelling must fail with InvalidCharacter, including trailing junk such as
    // "1f" or "infx" and a NaN payload like "nan(1)".
    for (const char* bad : {"", "-", "+", ".", "e5", "1e", "1e+", "1_", "_1", "1__0", "1._5", " 1", "1 ", "0x",
                            "0xg", "1.2.3", "nan(1)", "infx", "1f", "abc", "--1"}) {
        auto v = parse_f32(bad);
        EXPECT_FALSE(v.has_value()) << '"' << bad << '"';
        // The error is only read when parsing did fail, so an input that wrongly parses is
        // reported once rather than also touching error() on a value.
        if (!v) {
            EXPECT_EQ(v.error(), EngineError::InvalidCharacter) << bad;
        }
    }
}

// Validation of parsed options against a command word. The ranges these cases fix are: temperature
// finite and at least 0; top-p and min-p between 0 and 1 inclusive; repeat penalty finite and
// above 0; and a token limit of at least 1. --prompt and --prompt-file may not both be given.
// --json, --output and --quiet are only allowed for run. The output path must not be an input
// file.
TEST(CheckRunOptions, ValidationOrderAndMessages) {
    struct Case {
        std::string_view word;
        std::vector<std::string_view> args;
        // An empty message means check_run_options must accept the options and write nothing.
        const char* message;  // empty = accepted
    };
    const char* kSampling = "error: invalid sampling option or token limit\n";
    const char* kPrompt = "error: use either --prompt or --prompt-file\n";
    const char* kRunOnly = "error: --json, --output and --quiet are run options\n";
    const char* kInput = "error: --output names an input file (the model, projector or draft)\n";
    const Case cases[] = {
        {"run", {"m.gguf"}, ""},
        {"run", {"m.gguf", "--temp", "0", "--top-p", "0", "--min-p", "1", "--top-k", "0"}, ""},  // edges accepted
        {"run", {"m.gguf", "--top-p", "1", "--min-p", "0"}, ""},
        {"run", {"m.gguf", "--temp", "-1"}, kSampling},
        {"run", {"m.gguf", "--temp", "nan"}, kSampling},
        {"run", {"m.gguf", "--temp", "inf"}, kSampling},
        {"run", {"m.gguf", "--top-p", "1.01"}, kSampling},
        {"run", {"m.gguf", "--top-p", "-0.1"}, kSampling},
        {"run", {"m.gguf", "--min-p", "2"}, kSampling},
        {"run", {"m.gguf", "--min-p", "nan"}, kSampling},
        {"run", {"m.gguf", "--repeat-penalty", "0"}, kSampling},
        {"run", {"m.gguf", "--repeat-penalty", "inf"}, kSampling},
        {"run", {"m.gguf", "-n", "0"}, kSampling},
        {"run", {"m.gguf", "-p", "a", "--prompt-file", "f"}, kPrompt},
        {"run", {"m.gguf", "-p", "", "--prompt-file", "f"}, kPrompt},  // an empty prompt is given
        {"run", {"m.gguf", "--prompt-file", "f"}, ""},
        {"chat", {"m.gguf", "--json"}, kRunOnly},
        {"serve", {"m.gguf", "-q"}, kRunOnly},
        {"bench", {"m.gguf", "-o", "x"}, kRunOnly},
        {"run", {"m.gguf", "--json", "-q", "-o", "r.json"}, ""},
        // The output file must not be an input file: writing it would replace the model.
        {"run", {"m.gguf", "-o", "m.gguf"}, kInput},
        {"run", {"m.gguf", "--mmproj", "p.gguf", "-o", "p.gguf"}, kInput},
        {"run", {"m.gguf", "--draft", "d.gguf", "--output", "d.gguf"}, kInput},
        {"run", {"m.gguf", "-o", "m.gguf.txt"}, ""},
        // Checks run in order: sampling before prompt before run-only.
        {"chat", {"m.gguf", "-n", "0", "-p", "a", "--prompt-file", "f", "--json"}, kSampling},
        {"chat", {"m.gguf", "-p", "a", "--prompt-file", "f", "--json"}, kPrompt},
    };
    // Every row must first parse cleanly, so a failure here comes from check_run_options alone.
    // Its messages go into a separate sink.
    for (const auto& c : cases) {
        std::string line = std::string(c.word) + " ";
        for (auto a : c.args) line += std::string(a) + " ";
        auto p = parse(c.args);
        ASSERT_TRUE(p.opts.has_value()) << line;
        std::string sink;
        Writer err(&sink);
        Status s = check_run_options(*p.opts, c.word, err);
        // Acceptance and an empty message must agree: an accepted row writes nothing, and a
        // rejected row writes exactly its message.
        EXPECT_EQ(s.has_value(), std::string_view(c.message).empty()) << line;
        if (!s) {
            // Every validation failure uses the same code, BadArgs. Only the text tells the checks
            // apart.
            EXPECT_EQ(s.error(), EngineError::BadArgs) << line;
        }
        EXPECT_EQ(sink, c.message) << line;
    }
}

// The output path is rejected when it reaches the model through a symlink, a hard link or a "./"
// detour. A plain string comparison of the two paths would miss all three.
TEST(CheckRunOptions, OutputThatIsTheModelUnderAnotherName) {
    test::TempDir dir;
    test::write_test_file(dir, "m.gguf", "GGUF");
    // The symlink target is the relative name "m.gguf", which resolves against the link's own
    // directory, so the link points at the model file.
    ASSERT_EQ(::symlink("m.gguf", dir.file("link.gguf").c_str()), 0);
    ASSERT_EQ(::link(dir.file("m.gguf").c_str(), dir.file("hard.gguf").c_str()), 0);
    const std::string model = dir.file("m.gguf");
    for (const std::string& out : {dir.file("link.gguf"), dir.file("hard.gguf"), dir.path() + "/./m.gguf"}) {
        auto p = parse({model, "-o", out});
        ASSERT_TRUE(p.opts.has_value());
        std::string sink;
        Writer err(&sink);
        EXPECT_FALSE(check_run_options(*p.opts, "run", err)) << out;
        EXPECT_EQ(sink, "error: --output names an input file (the model, projector or draft)\n") << out;
    }
}

// kMaxThreads itself is accepted, while 1025 fails with Overflow in the failure table, so the cap
// is inclusive.
TEST(ParseRunOptions, ThreadCountUpToTheCap) {
    auto p = parse({"m.gguf", "-t", "1024"});
    ASSERT_TRUE(p.opts.has_value()) << p.messages;
    EXPECT_EQ(p.opts->threads, kMaxThreads);
}

// split_commas splits on commas, trims only spaces from each piece and drops pieces left empty.
// For example, "  a:1 ,   , b:2,,c:3  ," gives three pieces, and a leading tab is kept.
TEST(SplitCommas, TrimsAndDropsEmptyPieces) {
    auto v = split_commas("  a:1 ,   , b:2,,c:3  ,");
    EXPECT_EQ(v, (std::vector<std::string_view>{"a:1", "b:2", "c:3"}));
    EXPECT_TRUE(split_commas("").empty());
    EXPECT_TRUE(split_commas(" , ,").empty());
    EXPECT_EQ(split_commas("\tx"), (std::vector<std::string_view>{"\tx"}));  // only spaces are trimmed
}

// Each piece of the list is read as an unsigned number with the parse_uint errors: spaces around a
// piece are dropped ("12, 24"), an empty list yields an empty vector, and one bad piece fails the
// whole list with that piece's error.
TEST(ParseIntList, ParsesEveryPiece) {
    EXPECT_EQ(parse_int_list("12, 24"), (Result<std::vector<uint64_t>>{std::vector<uint64_t>{12, 24}}));
    EXPECT_EQ(parse_int_list(""), (Result<std::vector<uint64_t>>{std::vector<uint64_t>{}}));
    EXPECT_EQ(parse_int_list("12,2a"), (Result<std::vector<uint64_t>>{fail(EngineError::InvalidCharacter)}));
    EXPECT_EQ(parse_int_list("1,18446744073709551616"), (Result<std::vector<uint64_t>>{fail(EngineError::Overflow)}));
}

}  // namespace
}  // namespace orvo

// The command line: option parsing, the typed readers and the error convention (message on
// standard error, exit status 2 for invalid arguments, 1 for other failures).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"
#include "speech_test_util.h"

namespace orvo::speech {
namespace {

using test::run_speech;

// Puts a program name and a command word before the arguments and starts parsing at index 2, so
// {"a.wav"} becomes three arguments of which only a.wav is read as input.
RuntimeOptions parse(std::vector<const char*> args) {
    args.insert(args.begin(), {"orvo-speech", "word"});
    return parse_runtime_options(static_cast<int>(args.size()), args.data(), 2);
}

TEST(Options, Parsing) {
    // Trace: -m one then --model two leaves two; out is the value of -o, so the empty string after
    // it is a positional; --text takes the next word, --json, as its value, and -p later replaces
    // that value with -h.
    RuntimeOptions o = parse({"a.wav", "-m", "one", "--model", "two", "--json", "-o", "out", "", "--text", "--json",
                              "-t", "3", "-p", "-h"});
    EXPECT_EQ(o.values.at("--model"), "two");  // a repeat keeps the last value; -m is --model
    EXPECT_EQ(o.values.at("--output"), "out");
    EXPECT_EQ(o.values.at("--text"), "-h");    // -p is --text; its value is data, never a flag
    EXPECT_EQ(o.values.at("--threads"), "3");
    // Flags form a set, and only the first --json is a flag here because the second one was
    // consumed as the value of --text.
    EXPECT_EQ(o.flags, (std::set<std::string>{"--json"}));
    EXPECT_EQ(o.positionals, (std::vector<std::string>{"a.wav", ""}));
}

TEST(Options, TypedReaders) {
    struct Case {
        const char* text;  // nullptr = option absent
        bool ok;
        int32_t value;
    };
    // The range is 1 to 64 with default 4: an empty value gives the default just as an absent one
    // does, and a leading space or plus sign is accepted, while a trailing space, hex, a minus
    // sign, 0, 65 or an overflowing number is refused.
    const Case ints[] = {
        {nullptr, true, 4}, {"", true, 4},     {"1", true, 1},     {"64", true, 64},  {" 8", true, 8},
        {"+8", true, 8},    {"0", false, 0},   {"65", false, 0},   {"4x", false, 0},  {"abc", false, 0},
        {"8 ", false, 0},   {"0x8", false, 0}, {"-1", false, 0},   {"99999999999", false, 0},
    };
    for (const Case& c : ints) {
        RuntimeOptions o;
        // For the absent case the key is never set, so the reader must fall back to the default.
        if (c.text) o.values["--threads"] = c.text;
        if (c.ok) {
            EXPECT_EQ(get_int_option(o, "--threads", 4, 1, 64), c.value) << c.text;
        } else {
            // A refusal must be an invalid_argument whose message names the option; returning any
            // value counts as a failure.
            try {
                (void)get_int_option(o, "--threads", 4, 1, 64);
                ADD_FAILURE() << c.text;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Invalid value for --threads");
            }
        }
    }
    struct DoubleCase {
        const char* text;
        bool ok;
        double value;
    };
    // The range 0.5 to 2.0 includes both ends; exponent and hexadecimal float forms parse, while
    // values just outside the range, nan, inf, a decimal comma and words are refused.
    const DoubleCase doubles[] = {
        {"", true, 1.0},     {"2.0", true, 2.0},   {"0.5", true, 0.5},   {"2e0", true, 2.0},
        {"0x1p0", true, 1.0}, {"2.01", false, 0},  {"0.49", false, 0},   {"nan", false, 0},
        {"inf", false, 0},   {"1,5", false, 0},    {"fast", false, 0},
    };
    for (const DoubleCase& c : doubles) {
        RuntimeOptions o;
        o.values["--speed"] = c.text;
        if (c.ok)
            EXPECT_EQ(get_double_option(o, "--speed", 1.0, 0.5, 2.0), c.value) << c.text;
        else
            EXPECT_THROW((void)get_double_option(o, "--speed", 1.0, 0.5, 2.0), std::invalid_argument) << c.text;
    }
}

TEST(Options, Trim) {
    // Space, tab, carriage return and line feed are stripped from both ends only; the inner space
    // stays.
    EXPECT_EQ(trim(" \t\r\n a b \n"), "a b");
    EXPECT_EQ(trim(" \t\r\n"), "");
    EXPECT_EQ(trim("\va\f"), "\va\f");  // only the four characters
}

TEST(Options, ErrorsAndStatuses) {
    test::TempDir dir;
    // 65537 bytes is one more than 64 KiB, which is 65536, so the same size is over the limit both
    // as a file and as an inline request.
    test::write_file(dir.file("big.json"), std::string(65537, ' '));
    struct Case {
        std::vector<std::string> args;
        std::string err;  // whole standard error
        int status;
    };
    // An oversize inline request is an invalid argument, status 2, but an oversize or unreadable
    // input file and an unwritable output path are other failures, status 1; a folder given as
    // input cannot be read as a file.
    const Case cases[] = {
        {{}, "error: Use orvo transcribe, orvo speak or orvo models\n", 2},
        {{"bogus"}, "error: Unknown runtime command\n", 2},
        {{"bogus", "--nope"}, "error: Unknown option: --nope\n", 2},  // options are parsed before the word
        {{"transcribe", "a.wav", "--threads"}, "error: Missing value for --threads\n", 2},
        {{"transcribe", "a.wav", "-t"}, "error: Missing value for --threads\n", 2},
        {{"speak", "--text=hi"}, "error: Unknown option: --text=hi\n", 2},
        {{"models", "--"}, "error: Unknown option: --\n", 2},
        {{"models", "-"}, "error: Unknown option: -\n", 2},
        {{"calculate", "--expression", "1", "-5"}, "error: Unknown option: -5\n", 2},
        {{"models", "list", "--text", "x"}, "error: Option does not apply to this command: --text\n", 2},
        // value options are reported before flags, each in name order
        {{"models", "list", "--list-voices", "--voice", "v", "--speed", "1"},
         "error: Option does not apply to this command: --speed\n", 2},
        {{"calculate", "--expression", "1", "--model", "m"}, "error: Option does not apply to this command: --model\n", 2},
        {{"calculate"}, "error: Choose exactly one calculation input\n", 2},
        {{"calculate", "--expression", "1", "--input", "f"}, "error: Choose exactly one calculation input\n", 2},
        {{"calculate", "x", "--expression", "1"}, "error: Use --expression, --request-json or --input\n", 2},
        {{"calculate", "--expression", ""}, "error: Expression must contain 1 to 4096 characters\n", 2},
        {{"calculate", "--expression", "1/0"}, "error: Division by zero\n", 2},
        {{"calculate", "--request-json", std::string(65537, ' ')}, "error: Calculation input exceeds 64 KiB\n", 2},
        {{"calculate", "--input", dir.file("big.json")}, "error: Input file exceeds size limit\n", 1},
        {{"calculate", "--input", dir.file("none.json")}, "error: Cannot read file: " + dir.file("none.json") + "\n", 1},
        {{"calculate", "--input", dir.path()}, "error: Cannot read file: " + dir.path() + "\n", 1},
        {{"calculate", "--expression", "1", "--output", dir.file("no/such/x")},
         "error: Cannot write output: " + dir.file("no/such/x") + "\n", 1},
    };
    for (const Case& c : cases) {
        auto r = run_speech(c.args);
        std::string line;
        // Each word is cut to 30 characters so the 65537-character request does not flood the
        // failure message.
        for (const auto& a : c.args) line += a.substr(0, 30) + " ";
        EXPECT_TRUE(r.exited) << line;
        EXPECT_EQ(r.status, c.status) << line;
        EXPECT_EQ(r.err, c.err) << line;
        // No error case prints anything on standard output, not even when --output was given.
        EXPECT_EQ(r.out, "") << line;
    }
}

TEST(Options, LibraryErrorsExitWithStatus1) {
    // Content after the JSON document and a request that is not JSON: the JSON library's message.
    for (const char* text : {R"({"tool":"expression","expression":"1"} x)", "nope", ""}) {
        // The three texts are trailing content after a valid document, a word that is not JSON,
        // and an empty request.
        auto r = run_speech({"calculate", "--request-json", text});
        EXPECT_EQ(r.status, 1) << text;
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_NE(r.err.find("parse"), std::string::npos) << r.err;
        // Exactly one newline: the library's message arrives as a single line after the error
        // prefix.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(Options, HelpWordsAreAcceptedAndIgnored) {
    // Both help words are dropped, and with a models folder that does not exist the list is simply
    // empty.
    auto r = run_speech({"models", "list", "--help", "-h", "--models-dir", "/nonexistent"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No speech model packs installed. Use orvo models catalog.\n");
    // As the value of an option "-h" is data: here an expression that the evaluator refuses.
    auto data = run_speech({"calculate", "--expression", "-h"});
    EXPECT_EQ(data.status, 2);
    EXPECT_EQ(data.err, "error: Expected a number or supported maths function\n");
}

}  // namespace
}  // namespace orvo::speech

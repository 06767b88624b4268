// The maths engine: the expression language, the two instrument calculators, the result
// document and the `calculate` front.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

#include "calculation.h"
#include "expression.h"
#include "numbers.h"
#include "options.h"
#include "speech_test_util.h"

namespace orvo::speech {
namespace {

using nlohmann::json;
using test::run_speech;

// Wraps `inner` in `pairs` matching parentheses, e.g. nested(2, "1") is "((1))"; nested(63, "1")
// is the deepest accepted and nested(64, "1") the first refused.
std::string nested(int pairs, const std::string& inner) {
    return std::string(pairs, '(') + inner + std::string(pairs, ')');
}

// Builds a sum of `count` ones joined by "+", e.g. ones(3) is "1+1+1" and evaluates to 3; 512
// terms fit the complexity budget and 513 do not.
std::string ones(int count) {
    std::string s = "1";
    for (int i = 1; i < count; ++i) s += "+1";
    return s;
}

// The error text of run_calculation, or "" when it succeeds.
std::string calculation_error(const json& request) {
    // Only std::invalid_argument is caught, so any other exception (such as a JSON type error)
    // still escapes to the test. An empty result means success, which lets refusal tables list
    // accepted requests with "".
    try {
        (void)run_calculation(request);
        return "";
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

// Every result is compared exactly, and must also be stored as a floating-point JSON number even
// when it is whole, such as 7.
TEST(Expression, ValuesAndSummaries) {
    struct Case {
        std::string text;
        double value;
        std::string summary;  // "" = text + " = " + the value at 15 digits is not checked
    };
    // Summaries print the value to 15 significant digits, so 1e15+0.3 (1000000000000000.3) rounds
    // to "1e+15", and the sqrt(2) digits 1.41421356237310 lose their trailing zero. The text
    // before " = " is the expression exactly as given, spacing included.
    const Case cases[] = {
        {"1 + 2 * 3", 7, "1 + 2 * 3 = 7"},
        {"8/2/2", 2, ""},                 // left-associative division
        {"5-2-1", 2, ""},                 // left-associative subtraction
        {"2^3^2", 512, "2^3^2 = 512"},    // right-associative power
        {"-2^2", -4, "-2^2 = -4"},        // power binds tighter than a leading minus
        {"2^-1", 0.5, ""},
        {"2^-2", 0.25, ""},
        {"sqrt(2)", 1.4142135623730951, "sqrt(2) = 1.4142135623731"},
        {"  sqrt( 2 )  ", 1.4142135623730951, "  sqrt( 2 )   = 1.4142135623731"},  // own spacing kept
        {"pow(2, 10)", 1024, ""},
        {"min(3, -1)", -1, ""},
        {"max(3, -1)", 3, ""},
        {"log(e)", 1, ""},
        {"ln(e)", 1, ""},
        {"log10(1000)", 3, ""},
        {"sin(pi/2)", 1, ""},
        {"abs(-2.5)", 2.5, ""},
        {"exp(0)", 1, ""},
        {"0x10", 16, "0x10 = 16"},        // hexadecimal as strtod reads it
        {"0x1p3", 8, ""},
        {"1e3", 1000, ""},
        {".5", 0.5, ""},
        {"++1", 1, ""},
        {"--1", 1, ""},
        {"1+1   ", 2, ""},                // trailing white space is fine
        {"\t1\n+\v2\f*\r3", 7, ""},       // every POSIX space character
        {"1/3", 1.0 / 3, "1/3 = 0.333333333333333"},
        {"1e15+0.3", 1e15 + 0.3, "1e15+0.3 = 1e+15"},
        {nested(63, "1"), 1, ""},         // 64 primaries: the deepest allowed
        {ones(512), 512, ""},             // the whole budget
    };
    // Each case is streamed into its assertions so a failure names the expression that caused it.
    for (const Case& c : cases) {
        json result;
        // ASSERT rather than EXPECT: if the call throws, `result` stays empty and the checks below
        // would only add noise.
        ASSERT_NO_THROW(result = run_calculation({{"tool", "expression"}, {"expression", c.text}})) << c.text;
        EXPECT_EQ(result["result"].get<double>(), c.value) << c.text;
        EXPECT_TRUE(result["result"].is_number_float()) << c.text;
        if (!c.summary.empty()) {
            EXPECT_EQ(result["summary"], c.summary) << c.text;
        }
    }
}

// The error text must match exactly, so a changed wording fails here as well as a changed outcome.
TEST(Expression, Refusals) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Zero is refused whatever its sign, as "1/-0" shows, and an underflow such as 1e-400 counts
    // as out of range just like an overflow. The "1\0" case is built with an explicit length so
    // the NUL byte really is part of the text.
    const Case cases[] = {
        {"1/0", "Division by zero"},
        {"1/-0", "Division by zero"},
        {"1/(1-1)", "Division by zero"},
        {"sqrt(-1)", "Calculation is outside the finite real-number domain"},
        {"ln(0)", "Calculation is outside the finite real-number domain"},
        {"10^400", "Calculation is outside the finite real-number domain"},
        {"1e308*10", "Calculation is outside the finite real-number domain"},
        {"1e308+1e308", "Calculation is outside the finite real-number domain"},
        {"1e999", "Number is outside the supported range"},
        {"1e-400", "Number is outside the supported range"},  // underflow
        {".", "Number is outside the supported range"},
        {"Sqrt(4)", "Unsupported maths function"},  // names are case-sensitive
        {"min(3)", "Unsupported maths function"},
        {"sqrt(4, 2)", "Unsupported two-argument function"},
        {"foo", "Expected a number or supported maths function"},
        {"1+", "Expected a number or supported maths function"},
        {"1+   ", "Expected a number or supported maths function"},
        {"sin 1", "Expected a number or supported maths function"},
        {"*2", "Expected a number or supported maths function"},
        {"(1", "Missing closing parenthesis"},
        {"sqrt(4", "Invalid function arguments"},
        {"pow(2, 3", "Invalid function arguments"},
        {"pow(2, 3, 4)", "Invalid function arguments"},
        {"1+1)", "Unexpected expression token"},
        {"2pi", "Unexpected expression token"},  // no implicit multiplication
        {"pi(2)", "Unexpected expression token"},
        {"1 2", "Unexpected expression token"},
        {nested(64, "1"), "Expression nesting limit exceeded"},
        {nested(2000, "1"), "Expression nesting limit exceeded"},  // refused long before the stack runs out
        {ones(513), "Expression complexity limit exceeded"},
        {std::string(600, '-') + "1", "Expression complexity limit exceeded"},
        {std::string(600, '+') + "1", "Expression complexity limit exceeded"},
        {"", "Expression must contain 1 to 4096 characters"},
        {std::string(4097, ' '), "Expression must contain 1 to 4096 characters"},
        {std::string("1\0", 2), "Unexpected expression token"},
        {"1 \xc3\xa9", "Unexpected expression token"},
    };
    // The message shows only the first 40 characters, because some cases are thousands of
    // characters long.
    for (const Case& c : cases)
        EXPECT_EQ(calculation_error({{"tool", "expression"}, {"expression", c.text}}), c.error) << c.text.substr(0, 40);
}

// Runs ExpressionParser directly instead of run_calculation, so the values and stop positions are
// visible even for texts that run_calculation refuses as "Unexpected expression token".
TEST(Expression, StopsWherePrimaryEnds) {
    // The evaluator leaves what follows a complete primary to its caller.
    for (auto [text, value, position] : {std::tuple{"2pi", 2.0, 1}, {"pi(2)", M_PI, 2}, {"e(1)", M_E, 1}}) {
        // "2pi" stops after "2" at position 1, "pi(2)" after "pi" at position 2, and "e(1)" after
        // "e" at position 1.
        ExpressionParser parser{text};
        EXPECT_EQ(parser.parse_sum(), value) << text;
        EXPECT_EQ(parser.position, static_cast<uint64_t>(position)) << text;
    }
}

// Starts from two valid requests and changes one field at a time, so each case isolates a single
// check.
TEST(Calculation, RequestChecks) {
    struct Case {
        json request;
        std::string error;
    };
    const json fluorescence = {{"tool", "fluorescence_snr"},      {"signal_electrons", 1000},
                               {"background_electrons", 200},     {"read_noise_electrons_rms", 2},
                               {"reference_exposure_ms", 100},    {"exposures_ms", {50, 100}}};
    const json camera = {{"tool", "camera_array_throughput"},
                         {"cameras", 4},
                         {"width_pixels", 1920},
                         {"height_pixels", 1080},
                         {"bits_per_pixel", 12},
                         {"frames_per_second", 30},
                         {"link_gigabits_per_second", 10},
                         {"overhead_percent", 5},
                         {"packing", "packed"}};
    // `base` is taken by value, so the constant requests above stay intact and calls can be
    // nested, as in with(with(...)).
    auto with = [](json base, const std::string& key, json value) {
        base[key] = std::move(value);
        return base;
    };
    auto without = [](json base, const std::string& key) {
        base.erase(key);
        return base;
    };
    // nlohmann::json objects keep their keys sorted, so "alpha" is met before "zeta" and is the
    // one reported. 70000.5 fails the range check rather than the integer check, which fixes the
    // order in which the two checks run. The last case expects "" because an enormous but finite
    // camera load must succeed.
    const Case cases[] = {
        {json::array(), "A supported calculation tool is required"},
        {json{{"tool", 3}}, "A supported calculation tool is required"},
        {json::object(), "A supported calculation tool is required"},
        {json{{"tool", "integral"}}, "Unsupported calculation tool"},
        {json{{"tool", "expression"}}, "Expression must be text"},
        {json{{"tool", "expression"}, {"expression", 2}}, "Expression must be text"},
        {json{{"tool", "expression"}, {"expression", "1"}, {"note", "x"}}, "Unknown calculation field: note"},
        // the first unknown field in key order, before any input is read
        {json{{"tool", "expression"}, {"zeta", 1}, {"alpha", 1}}, "Unknown calculation field: alpha"},
        {with(fluorescence, "note", 1), "Unknown calculation field: note"},
        {without(fluorescence, "signal_electrons"), "Missing input: signal_electrons"},
        {with(fluorescence, "signal_electrons", "1000"), "Input must be numeric: signal_electrons"},
        {with(fluorescence, "signal_electrons", nullptr), "Input must be numeric: signal_electrons"},
        {with(fluorescence, "signal_electrons", true), "Input must be numeric: signal_electrons"},
        {with(fluorescence, "signal_electrons", -1), "Input outside supported range: signal_electrons"},
        {with(fluorescence, "signal_electrons", 2e15), "Input outside supported range: signal_electrons"},
        {with(fluorescence, "reference_exposure_ms", 0), "Input outside supported range: reference_exposure_ms"},
        {with(fluorescence, "readout_ms", -1), "Input outside supported range: readout_ms"},
        {without(fluorescence, "exposures_ms"), "Provide between 1 and 32 exposure times in milliseconds"},
        {with(fluorescence, "exposures_ms", json::array()), "Provide between 1 and 32 exposure times in milliseconds"},
        {with(fluorescence, "exposures_ms", std::vector<int>(33, 1)),
         "Provide between 1 and 32 exposure times in milliseconds"},
        {with(fluorescence, "exposures_ms", 50), "Provide between 1 and 32 exposure times in milliseconds"},
        {with(fluorescence, "minimum_snr", 5), "Provide both minimum_snr and minimum_fps, or neither"},
        {with(fluorescence, "minimum_fps", 5), "Provide both minimum_snr and minimum_fps, or neither"},
        {with(with(fluorescence, "minimum_snr", 5), "minimum_fps", 2e12), "Input outside supported range: minimum_fps"},
        {with(fluorescence, "exposures_ms", {50, "100"}), "Exposure times must be numeric milliseconds"},
        {with(fluorescence, "exposures_ms", {0}), "Exposure time outside supported range"},
        {with(fluorescence, "exposures_ms", {-5}), "Exposure time outside supported range"},
        {with(fluorescence, "exposures_ms", {2e9}), "Exposure time outside supported range"},
        {with(with(with(fluorescence, "signal_electrons", 0), "background_electrons", 0), "read_noise_electrons_rms", 0),
         "SNR is undefined when total noise variance is zero"},
        {with(camera, "note", 1), "Unknown calculation field: note"},
        {without(camera, "packing"), "This calculator requires explicitly packed pixel data"},
        {with(camera, "packing", "unpacked"), "This calculator requires explicitly packed pixel data"},
        {with(camera, "cameras", 2.5), "Input must be an integer: cameras"},
        {with(camera, "cameras", 0), "Input outside supported range: cameras"},
        {with(camera, "cameras", 70000.5), "Input outside supported range: cameras"},  // range before integrality
        {without(camera, "frames_per_second"), "Missing input: frames_per_second"},
        {with(camera, "overhead_percent", 100), "Input outside supported range: overhead_percent"},
        {with(with(with(with(camera, "cameras", 65536), "width_pixels", 10000000), "height_pixels", 10000000),
              "frames_per_second", 1e9),
         ""},  // huge but finite
    };
    // The whole request is dumped on failure, since several cases differ only in one nested field.
    for (const Case& c : cases) EXPECT_EQ(calculation_error(c.request), c.error) << c.request.dump();
    // A "packing" of the wrong JSON type is the JSON library's type error, not a refusal.
    EXPECT_THROW((void)run_calculation(with(camera, "packing", 1)), json::type_error);
}

// Signal and background scale with exposure relative to the 100 ms reference. At 50 ms: S = 1000 x
// 50/100 = 500, B = 100, variance = 500 + 100 + 2^2 = 604, and SNR = 500 / sqrt(604) = 20.345 at
// 20 fps. At 100 ms: variance 1204, SNR 28.82, 10 fps.
TEST(Calculation, FluorescenceExample) {
    const json request = {{"tool", "fluorescence_snr"},   {"signal_electrons", 1000},
                          {"background_electrons", 200},  {"read_noise_electrons_rms", 2},
                          {"reference_exposure_ms", 100}, {"exposures_ms", {50, 100}}};
    const json r = run_calculation(request);
    EXPECT_EQ(r["summary"],
              "Fluorescence exposure comparison\nSNR = S / sqrt(S + B + read_noise^2)\n"
              "50 ms: S=500, B=100 electrons; SNR=20.345; 20 fps\n"
              "100 ms: S=1000, B=200 electrons; SNR=28.82; 10 fps\n");
    ASSERT_EQ(r["results"].size(), 2u);
    const json& first = r["results"][0];
    EXPECT_EQ(first["exposure_ms"], 50.0);
    EXPECT_TRUE(first["exposure_ms"].is_number_float());
    EXPECT_EQ(first["signal_electrons"], 500.0);
    EXPECT_EQ(first["background_electrons"], 100.0);
    EXPECT_EQ(first["noise_variance_electrons_squared"], 604.0);
    EXPECT_NEAR(first["snr"].get<double>(), 20.345, 1e-3);
    EXPECT_EQ(first["maximum_fps"], 20.0);
    // Without the two minima, neither a per-exposure verdict nor a top-level qualifying list is
    // written.
    EXPECT_FALSE(first.contains("meets_both_constraints"));
    EXPECT_EQ(r["results"][1]["noise_variance_electrons_squared"], 1204.0);
    EXPECT_NEAR(r["results"][1]["snr"].get<double>(), 28.82, 1e-2);
    EXPECT_FALSE(r.contains("qualifying_exposures_ms"));
    // The request is echoed back unchanged under "inputs".
    EXPECT_EQ(r["inputs"], request);
    EXPECT_EQ(r["assumptions"].size(), 3u);

    // With both minima: 100 ms meets SNR 25 but only 10 fps; 50 ms meets 20 fps but SNR 20.3.
    json minima = request;
    // With SNR >= 20 and fps >= 15, 50 ms passes (SNR 20.345, 20 fps), while 100 ms fails on speed
    // (SNR 28.82 but only 10 fps).
    minima["minimum_snr"] = 20;
    minima["minimum_fps"] = 15;
    minima["readout_ms"] = 0;
    const json m = run_calculation(minima);
    // Qualifying exposures are listed as floating-point milliseconds.
    EXPECT_EQ(m["qualifying_exposures_ms"], json({50.0}));
    EXPECT_EQ(m["results"][0]["meets_both_constraints"], true);
    EXPECT_EQ(m["results"][1]["meets_both_constraints"], false);
    // The constraint line is appended after the last exposure line and has no line feed of its
    // own.
    EXPECT_TRUE(m["summary"].get<std::string>().ends_with(
        "10 fps\nMeeting SNR >= 20 and fps >= 15: 50 ms."));
    // No exposure reaches SNR 100. The list is still present, but empty, and the summary says so
    // instead of naming exposures.
    minima["minimum_snr"] = 100;
    const json none = run_calculation(minima);
    EXPECT_EQ(none["qualifying_exposures_ms"], json::array());
    EXPECT_TRUE(none["summary"].get<std::string>().ends_with(": none of the supplied exposures."));
}

// Per frame: 1920 x 1080 x 12 / 8 = 3,110,400 bytes; times 4 cameras times 30 fps gives
// 373,248,000 B/s. The link carries 10e9 / 8 x 0.95 = 1,187,500,000 B/s usable.
TEST(Calculation, CameraArrayExample) {
    const json request = {{"tool", "camera_array_throughput"},
                          {"cameras", 4},
                          {"width_pixels", 1920},
                          {"height_pixels", 1080},
                          {"bits_per_pixel", 12},
                          {"frames_per_second", 30},
                          {"link_gigabits_per_second", 10},
                          {"overhead_percent", 5},
                          {"packing", "packed"}};
    const json r = run_calculation(request);
    const json& f = r["results"];
    EXPECT_EQ(f["bytes_per_camera_frame"], 3110400.0);
    EXPECT_TRUE(f["bytes_per_camera_frame"].is_number_float());
    EXPECT_EQ(f["aggregate_bytes_per_second"], 373248000.0);
    EXPECT_EQ(f["aggregate_decimal_gigabytes_per_second"], 0.373248);
    EXPECT_EQ(f["usable_link_bytes_per_second"], 1187500000.0);
    EXPECT_EQ(f["usable_link_decimal_gigabytes_per_second"], 1.1875);
    EXPECT_EQ(f["raw_stream_fits"], true);
    // When the raw stream fits, the ratio reads 1 rather than the aggregate/usable value of about
    // 0.314.
    EXPECT_EQ(f["minimum_lossless_compression_ratio"], 1.0);
    EXPECT_EQ(r["summary"],
              "Microcamera-array throughput\n"
              "Raw: 4 x ceil(1920 x 1080 x 12 / 8) x 30 = 0.373248 GB/s\n"
              "Usable link: 10 / 8 x (1 - 5/100) = 1.1875 GB/s\n"
              "Raw streaming fits: yes\n"
              "Minimum compression: 1:1. Whether lossless compression achieves this depends on the images.");

    // A link too slow: the ratio is aggregate / usable.
    json slow = request;
    // At 1 Gb/s the usable rate is 125,000,000 x 0.95 = 118,750,000 B/s, so the required ratio is
    // 373,248,000 / 118,750,000, about 3.143141.
    slow["link_gigabits_per_second"] = 1;
    const json s = run_calculation(slow);
    EXPECT_EQ(s["results"]["raw_stream_fits"], false);
    EXPECT_DOUBLE_EQ(s["results"]["minimum_lossless_compression_ratio"].get<double>(), 373248000.0 / 118750000.0);
    EXPECT_NE(s["summary"].get<std::string>().find("Raw streaming fits: no\nMinimum compression: 3.143141:1."),
              std::string::npos);
}

// The expected texts follow printf %g: trailing zeros are dropped, the exponent has at least two
// digits, the sign of -0 is kept, and 20.3447 at 5 digits rounds to 20.345.
TEST(Calculation, FormatNumberIsPrintfG) {
    struct Case {
        double value;
        int digits;
        const char* text;
    };
    const Case cases[] = {
        {1.4142135623730951, 15, "1.4142135623731"}, {7, 15, "7"},       {0.5, 6, "0.5"},
        {1e-5, 6, "1e-05"},                          {1e20, 6, "1e+20"}, {123456789, 6, "1.23457e+08"},
        {-0.0, 6, "-0"},                             {20.3447, 5, "20.345"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_number(c.value, c.digits), c.text) << c.value;
}

// run_speech runs the command-line program and captures its exit status, standard output and
// standard error.
TEST(Calculate, CommandLineOutputs) {
    test::TempDir dir;
    auto plain = run_speech({"calculate", "--expression", "1+1"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, "1+1 = 2\n");
    EXPECT_EQ(plain.err, "");

    // JSON: keys in ascending order, 2-space indentation, a final line feed.
    const std::string want =
        "{\n"
        "  \"assumptions\": [\n"
        "    \"Finite real-valued floating-point arithmetic; trigonometric arguments are radians.\"\n"
        "  ],\n"
        "  \"engine\": \"deterministic-native-maths\",\n"
        "  \"inputs\": {\n"
        "    \"expression\": \"1+1\",\n"
        "    \"tool\": \"expression\"\n"
        "  },\n"
        "  \"ok\": true,\n"
        "  \"result\": 2.0,\n"
        "  \"schema_version\": 1,\n"
        "  \"summary\": \"1+1 = 2\",\n"
        "  \"tool\": \"expression\"\n"
        "}\n";
    // The result 2 appears as 2.0 because the value is stored as a float, matching the expression
    // tests above.
    auto as_json = run_speech({"calculate", "--expression", "1+1", "--json"});
    EXPECT_EQ(as_json.status, 0);
    EXPECT_EQ(as_json.out, want);

    // --output: nothing on standard output, the same bytes in the file (an old file is truncated).
    test::write_file(dir.file("result.json"), std::string(5000, 'x'));
    auto to_file = run_speech({"calculate", "--json", "--expression", "1+1", "--output", dir.file("result.json")});
    EXPECT_EQ(to_file.status, 0);
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(test::read_file(dir.file("result.json")), want);
    // --quiet together with --output still writes the plain summary line to the file.
    auto plain_file = run_speech({"calculate", "--expression", "1+1", "--output", dir.file("plain.txt"), "--quiet"});
    EXPECT_EQ(plain_file.status, 0);
    EXPECT_EQ(test::read_file(dir.file("plain.txt")), "1+1 = 2\n");

    // The request from a file and as text give the same result.
    const std::string request = R"({"tool":"expression","expression":"2^10"})";
    test::write_file(dir.file("request.json"), request);
    auto from_file = run_speech({"calculate", "--input", dir.file("request.json")});
    auto from_text = run_speech({"calculate", "--request-json", request});
    EXPECT_EQ(from_file.out, "2^10 = 1024\n");
    EXPECT_EQ(from_text.out, from_file.out);

    // The fluorescence summary ends with its own line feed, then the one of the plain output.
    auto tool = run_speech({"calculate", "--request-json",
                            R"({"tool":"fluorescence_snr","signal_electrons":1000,"background_electrons":200,)"
                            R"("read_noise_electrons_rms":2,"reference_exposure_ms":100,"exposures_ms":[50]})"});
    EXPECT_EQ(tool.status, 0);
    EXPECT_TRUE(tool.out.ends_with("20 fps\n\n")) << tool.out;
}

// Numbers are read and written the C way even when the process runs in a locale whose decimal
// separator is a comma (a library may switch the locale behind the runtime's back).
TEST(Calculate, CommaLocaleChangesNothing) {
    test::TempDir dir;
    orvo::test::RunSpec spec;
    // Builds a de_DE locale into the temporary directory, so the test does not depend on locales
    // installed on the host. If that cannot be done, the test is skipped.
    spec.argv = {"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", dir.file("de_DE.UTF-8")};
    if (orvo::test::run_process(spec).status != 0) GTEST_SKIP() << "localedef cannot build de_DE here";
    ::setenv("LOCPATH", dir.path().c_str(), 1);
    const bool switched = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    ::unsetenv("LOCPATH");
    if (!switched) GTEST_SKIP() << "de_DE locale unavailable";
    // Confirms the comma decimal point is really active; otherwise the checks below would prove
    // nothing.
    ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");

    // Every number is parsed and printed while the comma locale is in force. Only the results are
    // checked later.
    const json r = run_calculation({{"tool", "expression"}, {"expression", "1.5 * 2.25"}});
    const std::string summary = r["summary"];
    const std::string dumped = r.dump();
    RuntimeOptions options;
    options.values["--speed"] = "1.25";
    // Under a comma-decimal strtod, "1.25" would stop at the dot and read as 1; the expected 1.25
    // shows the option parser does not depend on the locale.
    const double speed = get_double_option(options, "--speed", 1, 0.5, 2);
    const std::string formatted = format_number(0.5, 6);
    // The C locale is restored before any check runs, so later tests use it whatever the checks
    // below find.
    std::setlocale(LC_ALL, "C");

    EXPECT_EQ(summary, "1.5 * 2.25 = 3.375");
    // The serialised JSON must use a dot as the decimal separator too, not just the summary.
    EXPECT_NE(dumped.find("\"result\":3.375"), std::string::npos);
    EXPECT_EQ(speed, 1.25);
    EXPECT_EQ(formatted, "0.5");
}

}  // namespace
}  // namespace orvo::speech

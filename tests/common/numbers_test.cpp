/*
 * Covers three helpers: the unsigned-number parser with its grammar and optional upper cap,
 * shortest round-trip formatting of doubles and floats in fixed notation, and the error table's
 * names and numeric codes. Every case table pairs an input with the exact expected output, so a
 * change in grammar, rounding or code numbering fails with the offending text in the message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "common/error.h"
#include "common/numbers.h"

namespace orvo {
namespace {

// Without a cap argument the parser accepts up to UINT64_MAX and rejects one more; signs other
// than a single plus, spaces, stray letters and underscores not set between two digits all fail.
TEST(ParseUnsigned, Grammar) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"+5", true, 5},                          // leading plus counts as its digits
        {"1_000", true, 1000},                    // underscore between digits
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},       // overflow
        {"", false, 0},
        {"+", false, 0},
        {"_1", false, 0},
        {"1_", false, 0},
        {"1__0", false, 0},
        {"-1", false, 0},
        {" 1", false, 0},
        {"5x", false, 0},
        {"++5", false, 0},
    };
    for (const auto& c : cases) {
        auto v = parse_unsigned(c.text);
        EXPECT_EQ(v.has_value(), c.ok) << c.text;
        // The value is compared only when the case expects success and the parse succeeded, so an
        // unexpected failure never dereferences an empty result.
        if (c.ok && v) {
            EXPECT_EQ(*v, c.value) << c.text;
        }
    }
    // The cap is inclusive: with UINT32_MAX as cap, 4294967295 parses and 4294967296 does not.
    EXPECT_FALSE(parse_unsigned("4294967296", UINT32_MAX).has_value());
    EXPECT_EQ(parse_unsigned("4294967295", UINT32_MAX).value(), UINT32_MAX);
}

// The shortest significant digits that read back to the value, written without an exponent;
// every text parses back to the same number of its width.
TEST(FormatShortest, FixedNotationNeverExponent) {
    struct Case {
        double v;
        const char* text;
    };
    const Case doubles[] = {
        {1e-6, "0.000001"}, {2.0, "2"}, {0.1, "0.1"}, {-0.5, "-0.5"}, {0.0, "0"}, {-0.0, "-0"},
        {123.456, "123.456"}, {1e21, "1000000000000000000000"},
        {1e23, "100000000000000000000000"},  // exactly 99999999999999991611392
        {NAN, "nan"}, {INFINITY, "inf"}, {-INFINITY, "-inf"},
    };
    for (const Case& c : doubles) {
        EXPECT_EQ(format_shortest(c.v), c.text) << c.text;
        // NaN is never equal to itself, so its round trip cannot be checked by equality and is
        // skipped.
        if (!std::isnan(c.v)) {
            EXPECT_EQ(std::strtod(format_shortest(c.v).c_str(), nullptr), c.v) << c.text;
        }
    }
    struct Case32 {
        float v;
        const char* text;
    };
    // 16777217 is 2^24 + 1, which a float cannot hold; it is stored as 16777216, so that is the
    // text expected.
    const Case32 floats[] = {
        {0.1f, "0.1"}, {1e11f, "100000000000"},  // exactly 99999997952
        {16777217.0f, "16777216"}, {3.4028235e38f, "340282350000000000000000000000000000000"},
        {1e-45f, "0.000000000000000000000000000000000000000000001"}, {-2.5e-3f, "-0.0025"}, {10000.0f, "10000"},
    };
    for (const Case32& c : floats) {
        EXPECT_EQ(format_shortest_f32(c.v), c.text) << c.text;
        EXPECT_EQ(std::strtof(format_shortest_f32(c.v).c_str(), nullptr), c.v) << c.text;
    }
    // The smallest denormal: 323 zeros after the point, then its one digit.
    EXPECT_EQ(format_shortest(5e-324), "0." + std::string(323, '0') + "5");
    // format_fixed keeps the given number of digits after the point, here one.
    EXPECT_EQ(format_fixed(2.345, 1), "2.3");
}

// The numeric codes are pinned, so renumbering the enum fails here; error_from_name writes the
// matching code into its out argument and returns false for an unknown name.
TEST(ErrorTable, NamesAndFixedCodes) {
    EXPECT_EQ(error_name(EngineError::OutOfMemory), "OutOfMemory");
    EXPECT_EQ(static_cast<int>(EngineError::OutOfMemory), 26);
    EXPECT_EQ(static_cast<int>(EngineError::MissingTensor), 73);
    EXPECT_EQ(static_cast<int>(EngineError::CudaError), 85);
    EngineError e{};
    ASSERT_TRUE(error_from_name("BadNormTensor", e));
    EXPECT_EQ(static_cast<int>(e), 89);
    EXPECT_FALSE(error_from_name("NoSuchError", e));
}

}  // namespace
}  // namespace orvo

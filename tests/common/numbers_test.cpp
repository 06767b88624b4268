#include <gtest/gtest.h>

#include <cmath>

#include "common/error.h"
#include "common/numbers.h"

namespace orvo {
namespace {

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
        if (c.ok && v) {
            EXPECT_EQ(*v, c.value) << c.text;
        }
    }
    EXPECT_FALSE(parse_unsigned("4294967296", UINT32_MAX).has_value());
    EXPECT_EQ(parse_unsigned("4294967295", UINT32_MAX).value(), UINT32_MAX);
}

TEST(FormatShortest, FixedNotationNeverExponent) {
    EXPECT_EQ(format_shortest(1e-6), "0.000001");
    EXPECT_EQ(format_shortest(2.0), "2");
    EXPECT_EQ(format_shortest(0.1), "0.1");
    EXPECT_EQ(format_shortest(1e21), "1000000000000000000000");
    EXPECT_EQ(format_shortest(NAN), "nan");
    EXPECT_EQ(format_shortest(-INFINITY), "-inf");
    EXPECT_EQ(format_shortest_f32(0.1f), "0.1");
    EXPECT_EQ(format_fixed(2.345, 1), "2.3");
}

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

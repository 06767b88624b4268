// Number forms and reader limits of the pack configuration reader (the key rules are
// exercised through the command's table).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "radiograph/pack_json.h"

namespace orvo {
namespace {

// Each row pairs a number text with what parse_whole_number must return: decimal, exponent and
// many-digit spellings that come to a whole number, both sides of the uint64_t limit, and texts
// that break JSON number syntax. The value rows are listed first and the error rows after them.
TEST(PackJson, WholeNumbers) {
    struct Row {
        std::string text;
        Result<uint64_t> expect;
    };
    // A 1 followed by these thousand zeros, then e-1000, is exactly 1, so this row passes only if
    // the exponent is applied to the digits exactly and not through a rounded floating value.
    const std::string zeros(1000, '0');
    const Row rows[] = {
        {"640", 640},
        {"640.0", 640},
        {"6.4e2", 640},
        {"6.4E+2", 640},
        {"64000e-2", 640},
        {"0.000064e7", 640},
        {"1" + zeros + "e-1000", 1},  // many digits, exact
        {"0", 0},
        {"-0", 0},
        {"-0.0e5", 0},
        {"0e999999999999999999999", 0},
        {"18446744073709551615", UINT64_MAX},
        {"1.8446744073709551615e19", UINT64_MAX},  // a double would round this to 2^64
        {"18446744073709551616", fail(EngineError::Overflow)},
        {"1e20", fail(EngineError::Overflow)},
        {"1e999999999999999999999", fail(EngineError::Overflow)},
        {"-640", fail(EngineError::Overflow)},
        {"640.5", fail(EngineError::InvalidNumber)},
        {"-0.5", fail(EngineError::InvalidNumber)},
        {"1e-400", fail(EngineError::InvalidNumber)},
        {"", fail(EngineError::InvalidCharacter)},
        {"+1", fail(EngineError::InvalidCharacter)},
        {"01", fail(EngineError::InvalidCharacter)},
        {"1.", fail(EngineError::InvalidCharacter)},
        {" 1", fail(EngineError::InvalidCharacter)},
        {"0x10", fail(EngineError::InvalidCharacter)},
        {"1_000", fail(EngineError::InvalidCharacter)},
    };
    for (const Row& r : rows) {
        // The row text is cut to 40 characters so the thousand-digit row stays readable in failure
        // output.
        SCOPED_TRACE(r.text.substr(0, 40));
        auto v = parse_whole_number(r.text);
        // Presence is asserted first, so the dereference of *v and *r.expect, or the v.error()
        // call, below only happens on the side both results share.
        ASSERT_EQ(v.has_value(), r.expect.has_value());
        if (v) EXPECT_EQ(*v, *r.expect);
        else EXPECT_EQ(error_name(v.error()), error_name(r.expect.error()));
    }
}

// 16777217 is 2^24 + 1, halfway between the neighbouring f32 values 16777216 and 16777218, so a
// single correct rounding gives the even one, 16777216. Values past the f32 range become infinity
// of their sign, values far below it become zero, and the spellings nan, inf and .5, which are not
// JSON numbers, are refused.
TEST(PackJson, FloatsRoundOnceToF32) {
    EXPECT_EQ(std::bit_cast<uint32_t>(*parse_json_f32("0.1")), std::bit_cast<uint32_t>(0.1f));
    EXPECT_EQ(*parse_json_f32("16777217"), 16777216.0f);  // a tie rounds to even
    EXPECT_EQ(*parse_json_f32("1e39"), INFINITY);
    EXPECT_EQ(*parse_json_f32("-1e39"), -INFINITY);
    EXPECT_EQ(*parse_json_f32("1e-60"), 0.0f);
    EXPECT_EQ(parse_json_f32("nan").error(), EngineError::InvalidCharacter);
    EXPECT_EQ(parse_json_f32("inf").error(), EngineError::InvalidCharacter);
    EXPECT_EQ(parse_json_f32(".5").error(), EngineError::InvalidCharacter);
}

// An unknown value nested far deeper than any configuration needs is skipped without
// recursion; a known value is read whatever comes around it.
TEST(PackJson, DeepUnknownValueIsSkipped) {
    // The reader stores the value through the field's pointer, so n only changes if the field is
    // read.
    uint64_t n = 0;
    ConfigField fields[] = {{"n", ConfigFieldKind::Whole, &n, true}};
    // The brackets are balanced, 100,000 deep, so the unknown value is valid JSON and only its
    // depth is being tested.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    ASSERT_TRUE(read_pack_config("{\"x\": " + deep + ", \"n\": 7}", fields));
    EXPECT_EQ(n, 7u);
    // The same one-field table is then checked against rejections: a repeated key, an absent key,
    // an object where a number belongs, a second value after the object, and an invalid UTF-8 byte
    // inside a string.
    EXPECT_EQ(read_pack_config("{\"n\": 7, \"n\": 7}", fields).error(), EngineError::DuplicateField);
    EXPECT_EQ(read_pack_config("{}", fields).error(), EngineError::MissingField);
    EXPECT_EQ(read_pack_config("{\"n\": {}}", fields).error(), EngineError::UnexpectedToken);
    EXPECT_EQ(read_pack_config("{\"n\": 7} {}", fields).error(), EngineError::SyntaxError);
    EXPECT_EQ(read_pack_config("{\"n\": \"7\xff\"}", fields).error(), EngineError::SyntaxError);  // not UTF-8
}

}  // namespace
}  // namespace orvo

// The command's JSON: number and string forms, and the strict readers of request lines and id
// lists.
#include <gtest/gtest.h>

#include <cmath>

#include "music/music_json.h"

namespace orvo {
namespace {

// Each case checks exact text. Whole values print with no decimal point, tiny and huge ones in
// plain digits rather than exponent form, and 0.1f shows the full decimal expansion it has once
// widened to double. NaN and infinities become quoted strings, since JSON has no number for them.
TEST(MusicJson, Numbers) {
    const std::pair<double, const char*> cases[] = {
        {2.0, "2"},       {0.5, "0.5"},       {1.235, "1.235"},    {1e-7, "0.0000001"}, {-0.25, "-0.25"},
        {1e21, "1000000000000000000000"},     {0.1f, "0.10000000149011612"}, {std::nan(""), "\"nan\""},
        {-INFINITY, "\"-inf\""},
    };
    // Every value goes into a fresh string, so the comparison sees only that value's encoding.
    for (auto [v, want] : cases) {
        std::string out;
        append_json_double(out, v);
        EXPECT_EQ(out, want) << v;
    }
}

// Valid UTF-8 stays a JSON string, with quote, backslash and control bytes escaped and 0x7F left
// raw. Any invalid sequence (a stray 0xFF, an encoded surrogate, an overlong form) turns the whole
// text into an array of its byte values.
TEST(MusicJson, Text) {
    const std::pair<std::string, std::string> cases[] = {
        {"dir/full.mid", R"("dir/full.mid")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\t\x01\x7f", "\"\\n\\t\\u0001\x7f\""},
        {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
        {"bad\xFF", "[98,97,100,255]"},
        {"\xED\xA0\x80", "[237,160,128]"},  // a surrogate is not UTF-8
        {"\xC0\xAF", "[192,175]"},          // nor an overlong form
    };
    for (const auto& [text, want] : cases) {
        std::string out;
        append_json_text(out, text);
        EXPECT_EQ(out, want);
    }
}

// Tokens may come as an integer, an integral decimal, an exponent form or a numeric string, up to
// 4294967295. Null counts as absent. Unknown keys are skipped whatever they hold, but a repeated
// top-level key, a non-string or empty path, or any text after the object refuses the line.
TEST(MusicJson, RequestLines) {
    struct Case {
        const char* line;
        bool ok;
        std::optional<uint32_t> tokens;
        std::optional<float> temperature;
    };
    const Case cases[] = {
        {R"({"input":"a.mid","output":"o"})", true, {}, {}},
        {R"({"output":"o","input":"a.mid","tokens":null,"temperature":null})", true, {}, {}},
        {R"({"input":"a.mid","output":"o","tokens":"200","temperature":"0.5"})", true, 200, 0.5f},
        {R"({"input":"a.mid","output":"o","tokens":192.0,"temperature":1})", true, 192, 1.0f},
        {R"({"input":"a.mid","output":"o","tokens":1.92e2})", true, 192, {}},
        {R"({"input":"a.mid","output":"o","tokens":5000})", true, 5000, {}},
        {R"({"input":"a.mid","output":"o","tokens":4294967295})", true, 4294967295u, {}},
        {R"({"input":"a.mid","output":"o","seed":[1,{"a":{"a":2,"a":3}}]})", true, {}, {}},
        {R"({"input":"\u0061.mid","output":"o","temperature":0.95})", true, {}, 0.95f},
        {R"({"input":"a.mid","output":"o","tokens":200.5})", false, {}, {}},
        {R"({"input":"a.mid","output":"o","tokens":-1})", false, {}, {}},
        {R"({"input":"a.mid","output":"o","tokens":4294967296})", false, {}, {}},
        {R"({"input":"a.mid","output":"o","tokens":"12a"})", false, {}, {}},
        {R"({"input":"a.mid","output":"o","tokens":true})", false, {}, {}},
        {R"({"input":"a.mid","output":"o","temperature":"warm"})", false, {}, {}},
        {R"({"input":"a.mid"})", false, {}, {}},
        {R"({"input":"a.mid","output":""})", false, {}, {}},
        {R"({"input":"a.mid","input":"b.mid","output":"o"})", false, {}, {}},
        {R"({"input":"a.mid","output":"o","seed":1,"seed":2})", false, {}, {}},
        {R"({"input":7,"output":"o"})", false, {}, {}},
        {R"({"input":["a"],"output":"o"})", false, {}, {}},
        {R"({"input":"a.mid","output":"o"} {})", false, {}, {}},
        {R"({"input":"a.mid","output":"o"} x)", false, {}, {}},
        {R"(["a.mid","o"])", false, {}, {}},
        {R"("text")", false, {}, {}},
        {R"({"input":"a.mid","output":"o")", false, {}, {}},
    };
    for (const Case& c : cases) {
        auto r = parse_music_request(c.line);
        ASSERT_EQ(r.has_value(), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(r->input, "a.mid") << c.line;
        EXPECT_EQ(r->output, "o") << c.line;
        EXPECT_EQ(r->tokens, c.tokens) << c.line;
        EXPECT_EQ(r->temperature, c.temperature) << c.line;
    }
}

TEST(MusicJson, IdLists) {
    // An empty array is a valid, empty list, not a failure.
    EXPECT_EQ(*parse_id_list("[]"), std::vector<uint32_t>{});
    // Ids take the same number forms as the request's tokens. Anything that is not a whole number
    // in the uint32 range, a nested value, or text after the array refuses the whole list.
    EXPECT_EQ(*parse_id_list(R"([0, "17", 3.0, 4e0, 4294967295])"), (std::vector<uint32_t>{0, 17, 3, 4, 4294967295u}));
    for (const char* bad : {"", "{}", "[1.5]", "[-1]", "[[1]]", "[null]", "[1] [2]", "[\"x\"]", "[4294967296]", "7"})
        EXPECT_FALSE(parse_id_list(bad).has_value()) << bad;
}

}  // namespace
}  // namespace orvo

// Request bodies read in one linear pass: what is built, what is skipped, the nesting limit,
// repeated keys, and bodies whose size once cost quadratic time, sent to a real server.
#include <gtest/gtest.h>

#include <string>

#include "server/app_body.h"
#include "server/chat_request.h"
#include "server/json_body.h"
#include "server_fixture.h"

namespace orvo {
namespace {

using json = nlohmann::json;

// Keeps "a" whole-scalar and "obj" with its member "b"; skips the rest.
uint8_t small_shape(const void*, uint8_t parent, std::string_view key, bool element) {
    if (parent == 2) return key == "a" ? kScalarValue : key == "obj" ? 3 : kSkippedValue;
    if (parent == 3) return key == "b" ? kScalarValue : kSkippedValue;
    return kSkippedValue;
}

TEST(JsonBody, BuildsOnlyWhatIsKept) {
    const JsonBodyShape shape{.root = 2, .child = small_shape};
    struct Case {
        const char* text;
        const char* kept;  // the built value, or "" for invalid
    } cases[] = {
        {R"({"a":1,"obj":{"b":"x","c":[1,2]},"z":{"y":[{}]}})", R"({"a":1,"obj":{"b":"x"}})"},
        // A member kept as a scalar that holds a container is built empty.
        {R"({"a":[1,2,{"q":3}],"obj":{"b":{"big":[1]}}})", R"({"a":[],"obj":{"b":{}}})"},
        {R"(  {"a":null}  )", R"({"a":null})"},
        {R"([1,2])", "[]"},  // a top level that is not an object is built as it is (empty)
        {R"({"a":1} x)", ""},                 // anything after the value
        {R"({"a":1,"a":2})", ""},             // repeated kept key
        {R"({"z":{"y":1,"y":2}})", ""},       // repeated key in a skipped object
        {R"({"a":"\ud800"})", ""},            // invalid escape
        {"", ""},
    };
    for (const auto& c : cases) {
        json got = read_json_body(c.text, shape);
        if (*c.kept == 0) {
            EXPECT_TRUE(got.is_discarded()) << c.text;
        } else {
            EXPECT_EQ(got, json::parse(c.kept)) << c.text;
        }
    }
    // Repeated keys outside the kept members may be allowed.
    const JsonBodyShape lenient{.root = 2, .child = small_shape, .repeated_keys_anywhere = false};
    EXPECT_EQ(read_json_body(R"({"z":1,"z":2,"a":3})", lenient), json::parse(R"({"a":3})"));
    EXPECT_TRUE(read_json_body(R"({"a":1,"a":2})", lenient).is_discarded());
}

TEST(JsonBody, NestingLimit) {
    const JsonBodyShape shape{.root = 2, .child = small_shape};
    auto nested = [](int levels) {  // the object counts as one level
        return R"({"z":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_FALSE(read_json_body(nested(kMaxJsonDepth), shape).is_discarded());
    EXPECT_TRUE(read_json_body(nested(kMaxJsonDepth + 1), shape).is_discarded());
    EXPECT_TRUE(read_json_body(nested(200000), shape).is_discarded());
}

TEST(JsonBody, AppBodiesKeepTheirNamedMembers) {
    ApiBody b;
    ASSERT_TRUE(b.parse(R"({"name":"m.gguf","other":{"name":1,"name":2},"junk":[{},{}]})", {"name", "ctx"}));
    std::optional<std::string> name;
    EXPECT_TRUE(b.get_string("name", name));
    EXPECT_EQ(name, "m.gguf");
    EXPECT_FALSE(b.parse(R"({"name":"a.gguf","name":"b.gguf"})", {"name"}));
    EXPECT_TRUE(b.parse(R"({"x":1,"x":2})", {"name"}));  // other members: skipped whatever they hold
    EXPECT_FALSE(b.parse(R"([{"name":"a.gguf"}])", {"name"}));
}

// Bodies of many small values answer at once (they once took time that grew with the square of
// their count: minutes for these sizes, so the client's wait ran out).
TEST(JsonBody, ManySmallValuesAnswerPromptly) {
    test::FakeBackend backend;
    test::TestServer server(&backend);
    std::string empties = R"({"messages":[{"role":"user","content":"hi"}],"x":[)";
    for (int i = 0; i < 500000; ++i) empties += i ? ",{}" : "{}";
    empties += "]}";
    std::string messages = R"({"messages":[)";
    for (int i = 0; i < 100000; ++i) messages += std::string(i ? "," : "") + R"({"role":"user","content":"hi"})";
    messages += "]}";
    struct Case {
        const std::string& body;
        int status;  // 100,000 messages are more than the scripted model's context
    } cases[] = {{empties, 200}, {messages, 400}};
    for (const auto& c : cases) {
        auto r = test::request_once(server.port(), test::post_chat(c.body), false, 30'000);
        ASSERT_TRUE(r) << "no answer for a body of " << c.body.size() << " bytes";
        EXPECT_EQ(r->status, c.status) << r->body;
    }
    // The app's bodies too (the parser alone: the app's routes have a 64 KiB limit).
    std::string app = R"({"name":"m.gguf","x":[)";
    for (int i = 0; i < 500000; ++i) app += i ? ",{}" : "{}";
    app += "]}";
    ApiBody b;
    EXPECT_TRUE(b.parse(app, {"name"}));
}

}  // namespace
}  // namespace orvo

// Chat request bodies and image data URIs.
#include <gtest/gtest.h>

#include "server/chat_request.h"

namespace orvo {
namespace {

// Parses a minimal body and checks the defaults filled in for every omitted field: 512 tokens,
// temperature 0.7, top_p 0.9, top_k 40, no seed and no streaming.
TEST(ChatRequestParse, ValidBodies) {
    auto r = parse_chat_request(R"({"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->max_tokens, 512u);
    EXPECT_FLOAT_EQ(r->temperature, 0.7f);
    EXPECT_FLOAT_EQ(r->top_p, 0.9f);
    EXPECT_EQ(r->top_k, 40u);
    EXPECT_FALSE(r->seed);
    EXPECT_FALSE(r->stream);
    ASSERT_EQ(r->messages.size(), 1u);
    EXPECT_EQ(r->messages[0].role, "user");
    // Content is held as a JSON value rather than as text, so the string is read back through get;
    // when content is missing or null the pointer is null instead.
    EXPECT_EQ(r->messages[0].content->get<std::string>(), "hi");

    // Each case pairs a body with the max_tokens it must yield, and what names the case in the
    // failure output.
    struct Case {
        const char* body;
        uint64_t max_tokens;
        const char* what;
    } numbers[] = {
        {R"({"messages":[],"max_tokens":"16"})", 16, "a string holding a number"},
        {R"({"messages":[],"max_tokens":16.0})", 16, "whole number with a fraction"},
        {R"({"messages":[],"max_tokens":1e3})", 1000, "whole number with an exponent"},
        {R"({"messages":[],"max_tokens":"2E2"})", 200, "string with an exponent"},
        {R"({"messages":[],"max_tokens":-0})", 0, "literal -0"},
        {R"({"messages":[],"max_tokens":null})", 512, "null means absent"},
        {R"({"messages":[],"max_tokens":18446744073709551615})", UINT64_MAX, "largest u64"},
    };
    // Every case here parses. A number is accepted when its value is whole, however it is spelled:
    // 16.0, 1e3 and the string "2E2" all reduce to integers, while null counts as absent and keeps
    // the 512 default.
    for (const auto& c : numbers) {
        auto p = parse_chat_request(c.body);
        ASSERT_TRUE(p) << c.what;
        EXPECT_EQ(p->max_tokens, c.max_tokens) << c.what;
    }

    // A body with every known field plus an unknown nested one. The unknown key is skipped without
    // error, a numeric string is accepted for temperature, and top_k takes the full u32 range up
    // to 4294967295.
    auto full = parse_chat_request(
        R"({"model":"x","messages":[{"role":"user","name":"n","content":[1]}],"temperature":"0.25","top_p":1,)"
        R"("top_k":4294967295,"seed":7,"stream":true,"unknown":{"deep":[1,2,{"a":null}]}})");
    ASSERT_TRUE(full);
    EXPECT_FLOAT_EQ(full->temperature, 0.25f);
    EXPECT_FLOAT_EQ(full->top_p, 1.0f);
    EXPECT_EQ(full->top_k, 4294967295u);
    EXPECT_EQ(full->seed, 7u);
    EXPECT_TRUE(full->stream);

    // A missing content key and an explicit null content both leave the message's content pointer
    // null, and any role string is kept, even one that is not a known role.
    auto no_content = parse_chat_request(R"({"messages":[{"role":"user"},{"role":"x","content":null}]})");
    ASSERT_TRUE(no_content);
    EXPECT_EQ(no_content->messages[0].content, nullptr);
    EXPECT_EQ(no_content->messages[1].content, nullptr);

    auto negative_temperature = parse_chat_request(R"({"messages":[],"temperature":-1.5})");
    ASSERT_TRUE(negative_temperature);  // reaches the sampler as given
    EXPECT_FLOAT_EQ(negative_temperature->temperature, -1.5f);
}

// Every body here must be refused: empty input, wrong types, repeated keys at any depth (even
// inside a skipped value), numbers that are not whole or out of range, trailing text and invalid
// UTF-8.
TEST(ChatRequestParse, InvalidBodies) {
    const char* cases[] = {
        "",                                                                  // Content-Length 0
        "not json",                                                          //
        "[]",                                                                // not an object
        R"({"model":"x"})",                                                  // no messages
        R"({"messages":null})",                                              // null messages
        R"({"messages":{}})",                                                // not an array
        R"({"messages":[{"content":"hi"}]})",                                // no role
        R"({"messages":[{"role":5}]})",                                      // role not a string
        R"({"messages":["hi"]})",                                            // element not an object
        R"({"messages":[],"messages":[]})",                                  // repeated key
        R"({"messages":[{"role":"user","role":"user"}]})",                   // repeated inner key
        R"({"messages":[],"x":{"a":1,"a":2}})",                              // repeated key in skipped value
        R"({"messages":[],"max_tokens":16.5})",                              // fraction
        R"({"messages":[],"max_tokens":-1})",                                // negative
        R"({"messages":[],"max_tokens":"16 "})",                             // string with a space
        R"({"messages":[],"max_tokens":"0x10"})",                            // not a JSON number
        R"({"messages":[],"max_tokens":18446744073709551616})",              // past u64
        R"({"messages":[],"top_k":4294967296})",                             // past u32
        R"({"messages":[],"temperature":"warm"})",                           //
        R"({"messages":[],"temperature":true})",                             //
        R"({"messages":[],"stream":"true"})",                                // stream must be a bool
        R"({"messages":[],"model":5})",                                      // model must be text
        R"({"messages":[]} trailing)",                                       // text after the object
        "{\"messages\":[{\"role\":\"user\",\"content\":\"\xFF\"}]}",         // invalid UTF-8
    };
    // Only a falsy result is checked; no particular error code is asserted for these bodies.
    for (const char* body : cases) EXPECT_FALSE(parse_chat_request(body)) << body;

    // 200000 nested brackets inside an unknown key's value. The outer object is otherwise valid,
    // so the refusal can only come from the nesting itself.
    std::string deep = R"({"messages":[],"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    EXPECT_FALSE(parse_chat_request(deep)) << "deep nesting";
}

// CR LF inside the base64 text is dropped before decoding, so "aGVs\r\nbG8=" yields "hello".
TEST(DataUri, DecodesAndRefuses) {
    auto ok = decode_data_uri("data:image/png;base64,aGVs\r\nbG8=");
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(ok->begin(), ok->end()), "hello");
    // An empty media type with an empty payload is valid and yields zero bytes.
    auto empty = decode_data_uri("data:;base64,");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // Two padding characters after two data characters leave exactly one decoded byte.
    auto two_pad = decode_data_uri("data:x;base64,QQ==");
    ASSERT_TRUE(two_pad);
    EXPECT_EQ(std::string(two_pad->begin(), two_pad->end()), "A");

    // Each refused URI comes with its exact error. Anything that does not start with the lowercase
    // "data:" scheme gets OnlyDataUris. A data URI with a bad structure or bad base64 gets
    // BadDataUri.
    struct Case {
        const char* uri;
        EngineError error;
    } bad[] = {
        {"https://example.invalid/cat.jpg", EngineError::OnlyDataUris},
        {"DATA:image/png;base64,QQ==", EngineError::OnlyDataUris},
        {"data", EngineError::OnlyDataUris},
        {"data:image/png,QQ==", EngineError::BadDataUri},        // no ;base64
        {"data:image/png;base64", EngineError::BadDataUri},      // no comma
        {"data:;base64,QQ=", EngineError::BadDataUri},           // length not a multiple of 4
        {"data:;base64,Q\tQ==", EngineError::BadDataUri},        // tabs are not dropped
        {"data:;base64,Q===", EngineError::BadDataUri},          // three padding bytes
        {"data:;base64,QQ==QQ==", EngineError::BadDataUri},      // padding in the middle
        {"data:;base64,QQ*=", EngineError::BadDataUri},          // outside the alphabet
    };
    // ASSERT_FALSE rather than EXPECT_FALSE, so r.error() is read only on a failed result.
    for (const auto& c : bad) {
        auto r = decode_data_uri(c.uri);
        ASSERT_FALSE(r) << c.uri;
        EXPECT_EQ(r.error(), c.error) << c.uri;
    }
}

}  // namespace
}  // namespace orvo

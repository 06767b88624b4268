// The reply writers' bytes: JSON string escaping, the whole-reply document, the event
// stream's events and chunk framing (over a socket pair).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "common/net.h"
#include "server/chat_writers.h"
#include "server/json_text.h"

namespace orvo {
namespace {

// Wraps append_json_string in a fresh string, so each case compares the writer's whole output, the
// quotes it adds included.
std::string json_string(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

// An invalid byte is replaced by U+FFFD (EF BF BD). A truncated sequence gives one replacement for
// all its bytes. Bytes that cannot form a valid sequence give one each: the overlong C0 AF gives
// two, the surrogate ED A0 80 three, and F4 90 80 80 four.
TEST(JsonString, EscapesAndReplacesInvalidUtf8) {
    struct Case {
        std::string in, out;
        const char* what;
    } cases[] = {
        {"plain", "\"plain\"", "unchanged ASCII"},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "quote and backslash"},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"", "short escapes in the general writer"},
        {std::string("\x1b\x01\x00", 3), "\"\\u001b\\u0001\\u0000\"", "other control bytes"},
        {"/\x7f", "\"/\x7f\"", "slash and DEL copied"},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "valid non-ASCII copied"},
        {"hi\xFF", "\"hi\xEF\xBF\xBD\"", "invalid byte -> U+FFFD"},
        {"\xE2\x82", "\"\xEF\xBF\xBD\"", "truncated sequence -> one U+FFFD"},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", "overlong form, byte by byte"},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "surrogate"},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "above U+10FFFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.what;
}

// The id is the fixed "chatcmpl-orvo". The model's quote is escaped, \b in the content stays a
// short escape, and the invalid FF becomes U+FFFD; usage keeps the prompt, completion, total
// order.
TEST(ChatCompletion, WholeReplyDocument) {
    ChatCompletionReply r{.created = 1700000000, .model = "m\"x.gguf", .content = "a\bb\xFF", .finish_reason = "length",
                          .usage = {3, 2, 5}};
    EXPECT_EQ(write_chat_completion(r),
              "{\"id\":\"chatcmpl-orvo\",\"object\":\"chat.completion\",\"created\":1700000000,\"model\":\"m\\\"x.gguf\","
              "\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"a\\bb\xEF\xBF\xBD\"},"
              "\"finish_reason\":\"length\"}],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2,\"total_tokens\":5}}");
}

// Runs writers against one end of a socket pair and returns what the other end received.
class StreamBytes : public ::testing::Test {
protected:
    // The writers write to fds_[0] and received() reads fds_[1], so both ends belong to the
    // fixture and TearDown closes both.
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
    void TearDown() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // Shutting down the writing end makes the reader see end of stream once everything is read.
    // The 2000 ms receive timeout ends the loop if that never comes; a read error (no value) or
    // zero bytes stops it.
    std::string received() {
        std::string out;
        ::shutdown(fds_[0], SHUT_WR);  // the reader then stops at the end of what was written
        (void)set_socket_timeouts(fds_[1], 2000, 0);
        char buf[65536];
        for (;;) {
            auto n = receive_some(fds_[1], buf, sizeof buf);
            if (!n || *n == 0) break;
            out.append(buf, *n);
        }
        return out;
    }
    int fds_[2];
};

// Each event goes out as its own chunk. Its size is eight lowercase hex digits, and
// events.finish() adds the closing zero-size chunk.
TEST_F(StreamBytes, EventsAreChunksWithEightHexDigitSizes) {
    HttpStream stream(fds_[0]);
    char buffer[kEventBufferSize];
    EventStream events(stream, buffer);
    ChatStreamContext ctx = make_stream_context(events, 42, "m.gguf");
    ASSERT_TRUE(write_chunk_event(ctx, {.role = "assistant", .content = ""}, std::nullopt, std::nullopt));
    ASSERT_TRUE(write_content_chunk(ctx, "Hi \"x\"\n\x1b\b"));
    // An empty delta with a finish reason is written with role and content both null, followed by
    // the usage object.
    ASSERT_TRUE(write_chunk_event(ctx, {}, "stop", Usage{4, 2, 6}));
    ASSERT_TRUE(write_stream_bytes(ctx, "data: [DONE]\n\n"));
    ASSERT_TRUE(events.finish());

    std::string role =
        "data: {\"id\":\"chatcmpl-orvo\",\"object\":\"chat.completion.chunk\",\"created\":42,\"model\":\"m.gguf\","
        "\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},\"finish_reason\":null}]}\n\n";
    std::string content =
        "data: {\"id\":\"chatcmpl-orvo\",\"object\":\"chat.completion.chunk\",\"created\":42,\"model\":\"m.gguf\","
        "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi \\\"x\\\"\\n\\u001b\\u0008\"},\"finish_reason\":null}]}\n\n";
    std::string final_event =
        "data: {\"id\":\"chatcmpl-orvo\",\"object\":\"chat.completion.chunk\",\"created\":42,\"model\":\"m.gguf\","
        "\"choices\":[{\"index\":0,\"delta\":{\"role\":null,\"content\":null},\"finish_reason\":\"stop\"}],"
        "\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":2,\"total_tokens\":6}}\n\n";
    // Builds the expected framing, e.g. the 14-byte "data: [DONE]\n\n" becomes "0000000e\r\n", the
    // data, then "\r\n".
    auto chunk = [](const std::string& s) {
        char size[16];
        std::snprintf(size, sizeof size, "%08zx\r\n", s.size());
        return size + s + "\r\n";
    };
    EXPECT_EQ(received(), chunk(role) + chunk(content) + chunk(final_event) + chunk("data: [DONE]\n\n") + "0\r\n\r\n");
}

// The 5000 content bytes alone exceed the event buffer, so the event must be split across chunks.
TEST_F(StreamBytes, LargeEventSpansSeveralChunksAndModelNameIsEscaped) {
    HttpStream stream(fds_[0]);
    char buffer[kEventBufferSize];
    EventStream events(stream, buffer);
    ChatStreamContext ctx = make_stream_context(events, -5, "a\"b");
    std::string text(5000, 'x');
    text += "\xFF";
    ASSERT_TRUE(write_content_chunk(ctx, text));
    std::string got = received();
    // First chunk is the full 4096-byte buffer, the rest follows in a second chunk.
    ASSERT_EQ(got.substr(0, 10), "00001000\r\n");
    std::string body;
    // Decodes the chunked framing: the hex size up to CRLF, that many data bytes, then the
    // trailing CRLF. A zero-size chunk adds nothing.
    for (size_t pos = 0; pos < got.size();) {
        size_t nl = got.find("\r\n", pos);
        size_t n = std::stoul(got.substr(pos, nl - pos), nullptr, 16);
        body += got.substr(nl + 2, n);
        pos = nl + 2 + n + 2;
    }
    // A negative created time is written as a signed number, and the model name gets the same
    // escaping as content.
    EXPECT_NE(body.find("\"created\":-5,\"model\":\"a\\\"b\""), std::string::npos);
    EXPECT_NE(body.find(std::string(5000, 'x') + "\xEF\xBF\xBD\"}"), std::string::npos);
}

TEST_F(StreamBytes, WriteToVanishedPeerFails) {
    ::close(fds_[1]);
    // The peer end is replaced by an unconnected socket, so TearDown still closes a valid
    // descriptor while fds_[0] has no reader.
    fds_[1] = ::socket(AF_UNIX, SOCK_STREAM, 0);
    HttpStream stream(fds_[0]);
    char buffer[kEventBufferSize];
    EventStream events(stream, buffer);
    ChatStreamContext ctx = make_stream_context(events, 1, "m");
    auto s = write_content_chunk(ctx, "hello");
    ASSERT_FALSE(s);
    // The failed send must surface as WriteFailed, the error the stream context reports to its
    // caller.
    EXPECT_EQ(s.error(), EngineError::WriteFailed);
}

}  // namespace
}  // namespace orvo

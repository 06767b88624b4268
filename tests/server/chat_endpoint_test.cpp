// POST /v1/chat/completions over real sockets with a scripted backend: the reply table,
// whole and streamed replies, message building, sampling settings and generation errors.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "server/chat.h"
#include "server_fixture.h"

namespace orvo {
namespace {

using test::FakeBackend;
using test::post_chat;
using test::RawClient;
using test::request_once;
using test::TestServer;
using test::eventually;

// The smallest valid chat body, one user turn "hi"; later tests reuse it, and its size fills the
// Content-Length that the cross-origin requests announce.
constexpr std::string_view kHi = R"({"messages":[{"role":"user","content":"hi"}]})";

// Builds the exact error body the server is expected to send. The message is pasted in without
// escaping, so every expected message in these tables is written without quotes or backslashes.
std::string error_json(std::string_view message) { return "{\"error\":{\"message\":\"" + std::string(message) + "\"}}"; }

// Each malformed request gets a 400 with a JSON error. A GET /health sent behind it on the same
// connection shows the connection survives the refusal.
TEST(ChatEndpoint, ReplyTable) {
    FakeBackend backend;
    TestServer server(&backend);
    // Shared reply for bodies that fail to parse into the expected shape: an empty body, truncated
    // JSON, a fractional max_tokens of 16.5, a duplicated "messages" key, and a message without a
    // role.
    const std::string invalid = error_json("invalid JSON body (messages must be [{role, content: string}])");
    struct Case {
        std::string request;
        int status;
        std::string body;
    } cases[] = {
        {"POST /v1/chat/completions HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400,
         error_json("content-length required")},
        {"POST /v1/chat/completions HTTP/1.1\r\n\r\n", 400, error_json("content-length required")},
        {post_chat(""), 400, invalid},
        {post_chat("{"), 400, invalid},
        {post_chat(R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":16.5})"), 400, invalid},
        {post_chat(R"({"messages":[],"messages":[]})"), 400, invalid},
        {post_chat(R"({"messages":[{"content":"hi"}]})"), 400, invalid},
        {post_chat(R"({"messages":[]})"), 400, error_json("messages is empty")},
        {post_chat(R"({"messages":[{"role":"user","content":5}]})"), 400,
         error_json("message content must be a string or an array of parts")},
        {post_chat(R"({"messages":[{"role":"user","content":{"a":1}}]})"), 400,
         error_json("message content must be a string or an array of parts")},
        {post_chat(R"({"messages":[{"role":"user","content":["x"]}]})"), 400, error_json("invalid message content part")},
        {post_chat(R"({"messages":[{"role":"user","content":[{"type":"audio"}]}]})"), 400,
         error_json("invalid message content part")},
        {post_chat(R"({"messages":[{"role":"user","content":[{"type":"text","text":1}]}]})"), 400,
         error_json("invalid message content part")},
        // Without image input, any image part gets that reply first, even one without a URL.
        {post_chat(R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"uri":"x"}}]}]})"), 400,
         error_json("this model does not take image input (load a Gemma 3 / MedGemma model together with its mmproj file)")},
        {post_chat(R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":"https://x/y.png"}]}]})"), 400,
         error_json("this model does not take image input (load a Gemma 3 / MedGemma model together with its mmproj file)")},
        {post_chat(R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:,x"}}]}]})"), 400,
         error_json("this model does not take image input (load a Gemma 3 / MedGemma model together with its mmproj file)")},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        // The request and a health check go out in one write. The health reply can only be a 200
        // if the server consumed exactly the refused request's bytes first, including the chunked
        // body in the first case.
        ASSERT_TRUE(client.send(c.request + std::string("GET /health HTTP/1.1\r\n\r\n")));
        auto r = client.read_reply();
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->status, c.status) << c.request;
        EXPECT_EQ(r->body, c.body) << c.request;
        EXPECT_EQ(r->header("content-type"), "application/json");
        auto next = client.read_reply();  // the connection stays usable after every error reply
        ASSERT_TRUE(next) << c.request;
        EXPECT_EQ(next->status, 200);
    }
    // No refused request reached the backend.
    EXPECT_EQ(backend.generations.load(), 0);

    // A server with no backend and an empty model name answers chat requests with 503.
    TestServer unloaded(nullptr, {}, "");
    auto r = request_once(unloaded.port(), post_chat(kHi));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    // 34 is the length of "HTTP/1.1 503 Service Unavailable" plus its CRLF, so the reason phrase
    // is checked exactly.
    EXPECT_EQ(r->head.substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n");
    EXPECT_EQ(r->body, error_json("no model is loaded"));
}

// respond_error keeps a message of 232 characters and replaces one of 233 with "bad request". The
// kept body is 21 bytes before the message, 232 of it and 3 after, exactly 256 bytes; one
// character more makes 257.
TEST(ChatEndpoint, RespondErrorFallsBackForLongTexts) {
    FakeBackend backend;
    struct Hook {
        // Every path reaches this hook: "/short" gets the 232-character message, anything else
        // gets 233.
        static RouteResult handle(void*, HttpRequest& req, std::string_view path) {
            auto s = respond_error(req, path == "/short" ? std::string(232, 'a') : std::string(233, 'a'));
            // Turns the Status into a RouteResult, with a value-initialized EngineError when
            // respond_error succeeded.
            return {s ? EngineError{} : s.error(), true};
        }
    };
    // The hook is installed with a null context pointer, which handle ignores.
    TestServer server(&backend, {}, "m", RouteHook{nullptr, &Hook::handle, true});
    auto fits = request_once(server.port(), "GET /short HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->body, error_json(std::string(232, 'a')));
    auto too_long = request_once(server.port(), "GET /long HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(too_long);
    EXPECT_EQ(too_long->body, error_json("bad request"));
}

// A body of exactly 64 MiB (67108864 bytes) is served, and one announced a single byte longer is
// refused.
TEST(ChatEndpoint, BodyLimitIs64MiB) {
    FakeBackend backend;
    // A huge context keeps the 64 MiB prompt from tripping the "prompt is too long" check that a
    // small context triggers in the error table below.
    backend.context = 1ull << 30;
    TestServer server(&backend);
    const std::string prefix = R"({"messages":[{"role":"user","content":")";
    const std::string suffix = R"("}]})";
    // The prefix is 39 bytes and the suffix 4, so the text is 67108864 - 43 = 67108821 bytes and
    // the whole body is exactly 64 MiB.
    const size_t text = (64u << 20) - prefix.size() - suffix.size();
    const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\nContent-Length: ";
    {
        // The request is built in place: every extra 64 MiB copy costs seconds of page faults on
        // a busy machine (more under AddressSanitizer), enough to run past the client's wait.
        std::string request = head + std::to_string(64u << 20) + "\r\n\r\n";
        // One reservation up front lets the three appends fill the buffer without reallocating and
        // copying.
        request.reserve(request.size() + (64u << 20));
        request += prefix;
        request.append(text, 'x');
        request += suffix;
        // A much longer wait than the refusal case below gets, since the server must read and
        // process the whole 64 MiB body.
        RawClient c(server.port(), "127.0.0.1", 120'000);
        ASSERT_TRUE(c.send(request));
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // The fake renders "0:You are a helpful assistant.\n1:" (33 bytes), then the text, then
        // "\n", giving 34 bytes beyond the text.
        EXPECT_EQ(backend.last_prompt_text.size(), text + 34u);
    }
    // One byte more is refused by its length alone: answered at once, nothing of it read, and
    // the connection closes (a client that announced a body it cannot send must not hold it).
    const std::string over =
        head + std::to_string((64u << 20) + 1) + "\r\n\r\n" + prefix + std::string(100 - prefix.size(), 'x');
    // Only 100 body bytes are sent of the 67108865 announced, so a reply can only arrive if the
    // server judges by the header alone.
    RawClient c(server.port(), "127.0.0.1", 10'000);
    ASSERT_TRUE(c.send(over));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_EQ(r->body, error_json("request too large"));
    // The server closes without waiting for the announced bytes that never come.
    EXPECT_TRUE(c.closed_by_server());
}

// Any web page can make a browser POST to the server: one from another origin is refused, and
// so is a body not declared as JSON (a page can send text/plain without asking first). Same-
// origin pages and clients that send no Origin are served.
TEST(ChatEndpoint, CrossSiteRequestsAreRefused) {
    FakeBackend backend;
    TestServer server(&backend);
    // Same-origin headers must carry the server's own port, so the allowed origins are built from
    // it.
    const std::string port = std::to_string(server.port());
    const std::string kOrigin = error_json("cross-origin request refused");
    const std::string kType = error_json("content-type must be application/json");
    // Builds a complete chat POST with a Host header, the case's extra headers, and kHi as the
    // body.
    auto chat = [](std::string_view headers) {
        return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) +
               "Content-Length: " + std::to_string(kHi.size()) + "\r\n\r\n" + std::string(kHi);
    };
    const std::string json = "Content-Type: application/json\r\n";
    struct Case {
        std::string headers;
        int status;
        // Error rows name their expected body, and every refusal below also closes the connection.
        std::string body;  // empty: the chat reply
    } cases[] = {
        {json, 200, ""},
        {"Content-Type: application/json; charset=utf-8\r\n", 200, ""},
        {"content-type: Application/JSON\r\n", 200, ""},
        {json + "Origin: http://127.0.0.1:" + port + "\r\n", 200, ""},
        {json + "Origin: http://localhost:" + port + "\r\n", 200, ""},
        {json + "Origin: http://LOCALHOST:" + port + "\r\n", 200, ""},
        {json + "Origin: http://[::1]:" + port + "\r\n", 200, ""},
        {json + "Origin: https://evil.example\r\n", 403, kOrigin},
        {json + "Origin: null\r\n", 403, kOrigin},
        {json + "Origin: http://127.0.0.1\r\n", 403, kOrigin},
        {json + "Origin: http://127.0.0.1:1" + port + "\r\n", 403, kOrigin},
        {json + "Origin: https://127.0.0.1:" + port + "\r\n", 403, kOrigin},
        {json + "Origin: http://127.0.0.1.evil.example:" + port + "\r\n", 403, kOrigin},
        {json + "Origin: http://localhost:" + port + "@evil.example\r\n", 403, kOrigin},
        {"Content-Type: text/plain\r\n", 415, kType},
        {"Content-Type: application/jsonx\r\n", 415, kType},
        {"Content-Type: application/x-www-form-urlencoded\r\n", 415, kType},
        {"", 415, kType},
    };
    // Each case gets a fresh connection, because a refusal closes it.
    for (const Case& c : cases) {
        RawClient client(server.port());
        ASSERT_TRUE(client.send(chat(c.headers)));
        auto r = client.read_reply();
        ASSERT_TRUE(r) << c.headers;
        EXPECT_EQ(r->status, c.status) << c.headers;
        // Successful rows are checked together through the generation count after the loop.
        if (c.status == 200) continue;
        EXPECT_EQ(r->body, c.body) << c.headers;
        EXPECT_EQ(r->header("connection"), "close") << c.headers;  // the body is never read
    }
    // Seven rows expect 200: three accepted content types and four same-origin hosts. Each of them
    // ran one generation.
    EXPECT_EQ(backend.generations.load(), 7);
    // Reading routes stay open to any page (they start nothing).
    auto health = request_once(server.port(), "GET /health HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n");
    // A hostile Origin on a GET is still answered with 200.
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// A client that asks "Expect: 100-continue" for a body over the limit gets the refusal at once
// instead of an invitation to send it; within the limit it is invited as before.
TEST(ChatEndpoint, OversizedBodyIsRefusedBeforeContinue) {
    FakeBackend backend;
    TestServer server(&backend);
    // 67108865 is one byte over the 64 MiB limit.
    const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 67108865\r\n\r\n";
    // Only the head is sent, with no body, so the wait proves the refusal does not depend on the
    // body arriving.
    RawClient c(server.port(), "127.0.0.1", 5'000);
    ASSERT_TRUE(c.send(head));
    auto r = c.read_reply();
    ASSERT_TRUE(r) << "no answer before the body";
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_EQ(r->body, error_json("request too large"));
    EXPECT_TRUE(c.closed_by_server());
}

// Announcing a large body costs the server memory only as the bytes arrive: 30 connections
// that announce 64 MiB each and send a few bytes leave the process's memory about as it was.
TEST(ChatEndpoint, AnnouncedBodiesCostMemoryOnlyAsTheyArrive) {
    // Resident memory in bytes: the second field of /proc/self/statm is the number of resident
    // pages, multiplied here by the page size.
    auto resident_bytes = [] {
        std::ifstream statm("/proc/self/statm");
        uint64_t size = 0, resident = 0;
        statm >> size >> resident;
        return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    };
    FakeBackend backend;
    TestServer server(&backend);
    const uint64_t before = resident_bytes();
    // Each connection announces a full 64 MiB body and then sends only its opening bytes.
    const std::string head =
        "POST /v1/chat/completions HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 67108864\r\n\r\n{\"messages\":";
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 30; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(clients.back()->send(head));
    }
    // All 30 connections must be held by the server before memory is measured.
    ASSERT_TRUE(eventually([&] { return server.server().active_connections() == 30; }));
    // Each thread now waits in its body read; its buffer must not grow meanwhile.
    uint64_t grown = 0;
    // Passes only if growth stays within 256 MiB for the whole two seconds. Buffers sized from the
    // announced length would take about 30 × 64 = 1920 MiB.
    EXPECT_FALSE(eventually(
        [&] {
            // The min keeps the unsigned subtraction from wrapping when resident memory has
            // dropped below the starting figure.
            grown = resident_bytes() - std::min(before, resident_bytes());
            return grown > (256ull << 20);
        },
        std::chrono::seconds(2)))
        << "30 announced 64 MiB bodies took " << (grown >> 20) << " MiB";
}

// A non-streamed reply is compared byte for byte, so its key order and spacing are fixed.
TEST(ChatEndpoint, WholeReply) {
    FakeBackend backend;
    // The model name given here comes back as the reply's "model" field.
    TestServer server(&backend, {}, "m.gguf");
    auto r = request_once(server.port(), post_chat(kHi));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto j = nlohmann::json::parse(r->body);
    int64_t created = j["created"].get<int64_t>();
    // "created" is a Unix time in seconds, so it must lie within 5 seconds of now.
    EXPECT_NEAR(static_cast<double>(created), static_cast<double>(::time(nullptr)), 5.0);
    EXPECT_EQ(r->body, "{\"id\":\"chatcmpl-orvo\",\"object\":\"chat.completion\",\"created\":" + std::to_string(created) +
                           ",\"model\":\"m.gguf\",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":"
                           "\"Hello, world\"},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":36,"
                           "\"completion_tokens\":3,\"total_tokens\":39}}");
    // With no system message, a default system turn comes first. The fake writes each turn as its
    // role number, a colon and the text.
    EXPECT_EQ(backend.last_prompt_text, "0:You are a helpful assistant.\n1:hi\n");
    {
        std::lock_guard lock(server.state().state_mutex);
        EXPECT_EQ(server.state().last_prompt_tokens, 36u);
        EXPECT_EQ(server.state().last_completion_tokens, 3u);
        // Rates are tokens over time: 3 tokens in 2e-6 s is 1.5e6 per second, and 36 tokens in
        // 1e-6 s is 3.6e7.
        EXPECT_DOUBLE_EQ(server.state().last_decode_tps, 3 / 2e-6);
        EXPECT_DOUBLE_EQ(server.state().last_prefill_tps, 36 / 1e-6);
    }

    // max_tokens given as the string "2" is accepted, unlike 16.5. Two tokens cut the reply to
    // "Hello," and set finish_reason to "length".
    auto limited = request_once(server.port(), post_chat(R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":"2"})"));
    ASSERT_TRUE(limited);
    auto lj = nlohmann::json::parse(limited->body);
    EXPECT_EQ(lj["choices"][0]["message"]["content"], "Hello,");
    EXPECT_EQ(lj["choices"][0]["finish_reason"], "length");
}

TEST(ChatEndpoint, StreamedReply) {
    FakeBackend backend;
    // One piece contains quotes that must be escaped, and one is a lone 0xFF byte that is not
    // valid UTF-8.
    backend.reply_pieces = {"Hel", "lo \"q\"", "\xFF"};
    TestServer server(&backend, {}, "m.gguf");
    auto r = request_once(server.port(), post_chat(R"({"messages":[{"role":"user","content":"hi"}],"stream":true})"));
    ASSERT_TRUE(r);
    // The whole streaming head is compared, so header order and case are fixed.
    EXPECT_EQ(r->head, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n\r\n");
    // One chunk per event, each with an eight-digit size line, then the last chunk.
    ASSERT_EQ(r->chunk_size_lines.size(), 7u);
    // Every chunk except the terminating "0" has a fixed eight-digit size line.
    for (size_t i = 0; i + 1 < r->chunk_size_lines.size(); ++i) EXPECT_EQ(r->chunk_size_lines[i].size(), 8u);
    EXPECT_EQ(r->chunk_size_lines.back(), "0");

    std::vector<std::string> events;
    // Server-sent events end with a blank line; a body not ending in one fails the assert.
    for (size_t pos = 0; pos < r->body.size();) {
        size_t end = r->body.find("\n\n", pos);
        ASSERT_NE(end, std::string::npos);
        events.push_back(r->body.substr(pos, end - pos));
        pos = end + 2;
    }
    // Six events: the role opener, three content pieces, the final event with usage, and [DONE].
    // With the terminating chunk that makes the 7 size lines.
    ASSERT_EQ(events.size(), 6u);
    // substr(6) drops "data: " to read the created time shared by every event.
    auto first = nlohmann::json::parse(events[0].substr(6));
    std::string created = std::to_string(first["created"].get<int64_t>());
    std::string prefix = "data: {\"id\":\"chatcmpl-orvo\",\"object\":\"chat.completion.chunk\",\"created\":" + created +
                         ",\"model\":\"m.gguf\",\"choices\":[{\"index\":0,\"delta\":";
    EXPECT_EQ(events[0], prefix + "{\"role\":\"assistant\",\"content\":\"\"},\"finish_reason\":null}]}");
    EXPECT_EQ(events[1], prefix + "{\"content\":\"Hel\"},\"finish_reason\":null}]}");
    EXPECT_EQ(events[2], prefix + "{\"content\":\"lo \\\"q\\\"\"},\"finish_reason\":null}]}");
    // The 0xFF byte comes out as U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(events[3], prefix + "{\"content\":\"\xEF\xBF\xBD\"},\"finish_reason\":null}]}");
    // The last JSON event nulls role and content, sets "stop", and carries the same usage figures
    // as a whole reply.
    EXPECT_EQ(events[4], prefix +
                             "{\"role\":null,\"content\":null},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":36,"
                             "\"completion_tokens\":3,\"total_tokens\":39}}");
    EXPECT_EQ(events[5], "data: [DONE]");

    // HTTP/1.0 streams carry connection: close and still use chunked coding.
    RawClient c(server.port());
    std::string body = R"({"messages":[{"role":"user","content":"hi"}],"stream":true})";
    // An HTTP/1.0 request, which is answered with chunked coding and then a close.
    ASSERT_TRUE(c.send("POST /v1/chat/completions HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body));
    auto old = c.read_reply();
    ASSERT_TRUE(old);
    // 55 characters cover the status line (17), "connection: close" (19) and the
    // "transfer-encoding: " name (19). The status line is HTTP/1.1 even for a 1.0 request.
    EXPECT_EQ(old->head.substr(0, 55), "HTTP/1.1 200 OK\r\nconnection: close\r\ntransfer-encoding: ");
    EXPECT_TRUE(c.closed_by_server());
}

// Shows how OpenAI-style messages map onto the numbered turns the fake records.
TEST(ChatEndpoint, MessagesBecomeTurns) {
    FakeBackend backend;
    TestServer server(&backend);
    struct Case {
        const char* body;
        const char* prompt;
        const char* what;
    } cases[] = {
        {R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})",
         "0:You are a helpful assistant.\n1:ab\n", "text parts are concatenated"},
        {R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"u"}]})", "0:S\n1:u\n",
         "a leading system turn replaces the default"},
        {R"({"messages":[{"role":"developer","content":"d"},{"role":"tool","content":"t"},{"role":"assistant","content":"a"}]})",
         "0:You are a helpful assistant.\n1:d\n1:t\n2:a\n", "unknown roles are user turns"},
        {R"({"messages":[{"role":"user"},{"role":"User","content":null}]})", "0:You are a helpful assistant.\n1:\n1:\n",
         "absent content is empty"},
    };
    // All cases share one server, and last_prompt_text holds only the latest request's prompt.
    for (const auto& c : cases) {
        auto r = request_once(server.port(), post_chat(c.body));
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, 200) << c.what;
        EXPECT_EQ(backend.last_prompt_text, c.prompt) << c.what;
    }
}

// Values are taken from strings ("12", "0.5"), plain numbers and exponent notation (1e2 becomes
// 100).
TEST(ChatEndpoint, SamplingSettings) {
    FakeBackend backend;
    TestServer server(&backend);
    // Only the success of the request is asserted; the checks read what the fake received.
    ASSERT_TRUE(request_once(server.port(),
                             post_chat(R"({"messages":[{"role":"user","content":"x"}],"seed":"12","temperature":0,)"
                                       R"("top_k":5,"top_p":"0.5","max_tokens":1e2})")));
    EXPECT_EQ(backend.last_sampling.seed, 12u);
    EXPECT_EQ(backend.last_sampling.temperature, 0.0f);
    EXPECT_EQ(backend.last_sampling.top_k, 5u);
    EXPECT_EQ(backend.last_sampling.top_p, 0.5f);
    // Settings the request leaves out keep their defaults: min_p 0, repeat_penalty 1.1,
    // repeat_last_n 64.
    EXPECT_EQ(backend.last_sampling.min_p, 0.0f);
    EXPECT_EQ(backend.last_sampling.repeat_penalty, 1.1f);
    EXPECT_EQ(backend.last_sampling.repeat_last_n, 64u);
    EXPECT_EQ(backend.last_max_tokens, 100u);

    // Without a seed the clock seeds the sampler: two requests differ, top bit clear.
    ASSERT_TRUE(request_once(server.port(), post_chat(kHi)));
    uint64_t a = backend.last_sampling.seed;
    ASSERT_TRUE(request_once(server.port(), post_chat(kHi)));
    uint64_t b = backend.last_sampling.seed;
    EXPECT_NE(a, b);
    // The clock-derived seed has its top bit clear.
    EXPECT_EQ(a >> 63, 0u);
    // Without max_tokens the limit is 512.
    EXPECT_EQ(backend.last_max_tokens, 512u);
}

// Each failure, whether in rendering, in the context check or in generation, maps to a status and
// a fixed message.
TEST(ChatEndpoint, GenerationErrorsGetJsonReplies) {
    const std::string link_lost =
        "the link to a worker machine was lost; the model's later layers are unavailable. Restart the worker and reload "
        "the model.";
    struct Case {
        std::optional<EngineError> render, generate;
        uint64_t context;
        int status;
        std::string message;
    } cases[] = {
        {EngineError::MissingSpecialToken, {}, 4096, 500,
         "the model's vocabulary lacks a special token that its chat template needs"},
        {EngineError::BadImage, {}, 4096, 400, "an image does not fit the model's image input"},
        {{}, {}, 36, 400, "the prompt is too long for the model's context"},
        {{}, EngineError::ContextFull, 4096, 400, "the conversation does not fit the model's context"},
        {{}, EngineError::OutOfMemory, 4096, 500, "generation failed: OutOfMemory"},
        // Image ids on the GPU engine: not the message for a model without a projector.
        {{}, EngineError::ImagesNotSupported, 4096, 400,
         "the GPU engine cannot take image input (ImagesNotSupported); load the model on the CPU to send images"},
        {{}, EngineError::LinkDown, 4096, 502, link_lost},
        {{}, EngineError::EndOfStream, 4096, 502, link_lost},
    };
    // Each case builds its own backend and server, so the recorded figures start empty. kHi
    // renders to 36 prompt tokens, so a context of 36 is already too small.
    for (const auto& c : cases) {
        FakeBackend backend;
        backend.render_error = c.render;
        backend.generate_error = c.generate;
        backend.context = c.context;
        TestServer server(&backend);
        auto r = request_once(server.port(), post_chat(kHi));
        ASSERT_TRUE(r) << c.message;
        EXPECT_EQ(r->status, c.status) << c.message;
        // The engine error's name appears only where the message includes it, as with OutOfMemory.
        EXPECT_EQ(r->body, error_json(c.message));
        // The lock guards state that the server's connection threads write.
        std::lock_guard lock(server.state().state_mutex);
        EXPECT_EQ(server.state().last_prompt_tokens, 0u) << "figures of a failed request are not kept";
    }
}

// Once a stream has started with 200, a failure can only be reported inside it.
TEST(ChatEndpoint, GenerationErrorsInAStreamEndWithAnErrorEvent) {
    const std::string link_lost =
        "the link to a worker machine was lost; the model's later layers are unavailable. Restart the worker and reload "
        "the model.";
    struct Case {
        EngineError error;
        std::string message;
    } cases[] = {
        {EngineError::ContextFull, "the conversation does not fit the model's context"},
        {EngineError::PeerError, link_lost},
    };
    for (const auto& c : cases) {
        FakeBackend backend;
        // The fake fails only after producing some text, so the 200 head and content events are
        // already sent.
        backend.error_after_text = c.error;
        TestServer server(&backend);
        RawClient client(server.port());
        // The health request queued behind the stream checks that the connection is still usable
        // once the stream ends in an error.
        ASSERT_TRUE(client.send(post_chat(R"({"messages":[{"role":"user","content":"hi"}],"stream":true})") +
                                "GET /health HTTP/1.1\r\n\r\n"));
        auto r = client.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // The stream must end with an error event in the same JSON shape as a whole reply,
        // followed by [DONE].
        std::string tail = "data: " + error_json(c.message) + "\n\ndata: [DONE]\n\n";
        ASSERT_GE(r->body.size(), tail.size());
        EXPECT_EQ(r->body.substr(r->body.size() - tail.size()), tail);
        // No "stop" event is sent before the error.
        EXPECT_EQ(r->body.find("finish_reason\":\"stop"), std::string::npos);
        auto next = client.read_reply();  // the stream was ended properly: the connection goes on
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 200);
    }
}

}  // namespace
}  // namespace orvo

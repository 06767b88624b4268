// The HTTP core on real loopback sockets: framing, keep-alive, 100-continue, head limits,
// refused heads, the built-in routes and binding.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace orvo {
namespace {

using test::FakeBackend;
using test::RawClient;
using test::request_once;
using test::TestServer;

// One complete keep-alive request, reused across tests and often sent after another request to
// prove the same connection still serves.
constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

// Checks the exact reply bytes. Header names are lowercase in this fixed order, content-length
// counts the 15-byte JSON body, and no connection header is sent on a kept HTTP/1.1 connection.
TEST(HttpServer, HealthReplyBytes) {
    FakeBackend backend;
    TestServer server(&backend);
    RawClient c(server.port());
    ASSERT_TRUE(c.send(kHealth));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head, "HTTP/1.1 200 OK\r\ncontent-length: 15\r\ncontent-type: application/json\r\n\r\n");
    EXPECT_EQ(r->body, "{\"status\":\"ok\"}");
}

TEST(HttpServer, RoutesMatchMethodAndPathExactly) {
    FakeBackend backend;
    TestServer server(&backend);
    // Every unknown route answers with this JSON error body.
    const std::string not_found = "{\"error\":{\"message\":\"not found\"}}";
    struct Case {
        std::string request;
        int status;
        std::string body;
    } cases[] = {
        {"GET /health?x=1 HTTP/1.1\r\n\r\n", 200, "{\"status\":\"ok\"}"},
        {"GET /Health HTTP/1.1\r\n\r\n", 404, not_found},
        {"POST /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 404, not_found},
        {"GET /v1/chat/completions HTTP/1.1\r\n\r\n", 404, not_found},
        {"DELETE /v1/models HTTP/1.1\r\n\r\n", 404, not_found},
        {"GET / HTTP/1.1\r\n\r\n", 404, not_found},
        {"GET /v1/models HTTP/1.1\r\n\r\n", 200,
         "{\"object\":\"list\",\"data\":[{\"id\":\"tiny.gguf\",\"object\":\"model\",\"owned_by\":\"orvo\"}]}"},
    };
    // Routing matches the method and the path before any query string, exactly and with case kept.
    // "/health?x=1" matches, while "/Health", POST to /health and GET on the chat path all give
    // 404.
    for (const auto& c : cases) {
        auto r = request_once(server.port(), c.request);
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->status, c.status) << c.request;
        EXPECT_EQ(r->body, c.body) << c.request;
    }
    // HEAD gets the 404 head with the body's length but without the body.
    RawClient c(server.port());
    ASSERT_TRUE(c.send("HEAD /health HTTP/1.1\r\n\r\n"));
    // head_request tells the client not to wait for body bytes despite the content-length header.
    auto head = c.read_reply(/*head_request=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 404);
    EXPECT_EQ(head->header("content-length"), std::to_string(not_found.size()));
    ASSERT_TRUE(c.send(kHealth));
    auto next = c.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "{\"status\":\"ok\"}") << "no stray body bytes after the HEAD reply";
}

TEST(HttpServer, ModelListEscapesNameAndIsEmptyWithoutModel) {
    FakeBackend backend;
    {
        // The third argument is the model name that /v1/models lists; its quote and backslash must
        // come back JSON-escaped.
        TestServer server(&backend, {}, "we\"ird\\.gguf");
        auto r = request_once(server.port(), "GET /v1/models HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "{\"object\":\"list\",\"data\":[{\"id\":\"we\\\"ird\\\\.gguf\",\"object\":\"model\",\"owned_by\":\"orvo\"}]}");
    }
    // With no backend and an empty name, the data array of the list is empty.
    TestServer empty(nullptr, {}, "");
    auto r = request_once(empty.port(), "GET /v1/models HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"object\":\"list\",\"data\":[]}");
}

TEST(HttpServer, ConnectionCloseRules) {
    FakeBackend backend;
    TestServer server(&backend);
    {  // HTTP/1.0 without Connection: reply says HTTP/1.1 and connection: close, then closes.
        RawClient c(server.port());
        ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\n\r\n"));
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        // The status line says HTTP/1.1 even to an HTTP/1.0 client, and the close is announced in
        // a header before the socket shuts.
        EXPECT_EQ(r->head, "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 15\r\ncontent-type: application/json\r\n\r\n");
        EXPECT_TRUE(c.closed_by_server());
    }
    {  // HTTP/1.0 asking for keep-alive stays open.
        RawClient c(server.port());
        ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        // header returns an optional; when the connection stays open no connection header is sent
        // at all.
        EXPECT_FALSE(r->header("connection"));
        ASSERT_TRUE(c.send(kHealth));
        EXPECT_TRUE(c.read_reply());
    }
    {  // HTTP/1.1 with Connection: CLOSE (any case).
        RawClient c(server.port());
        // Header names and the close value are both matched without regard to case.
        ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\ncOnNeCtIoN: CLOSE\r\n\r\n"));
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header("connection"), "close");
        EXPECT_TRUE(c.closed_by_server());
    }
}

// Four requests go out in one write, including a chat POST. The replies must come back in request
// order on the one connection, and FakeBackend's reply text identifies the chat reply.
TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
    FakeBackend backend;
    TestServer server(&backend);
    RawClient c(server.port());
    std::string body = R"({"messages":[{"role":"user","content":"hi"}]})";
    ASSERT_TRUE(c.send(std::string(kHealth) + "GET /nope HTTP/1.1\r\n\r\n" + test::post_chat(body) +
                       "GET /v1/models HTTP/1.1\r\n\r\n"));
    auto a = c.read_reply();
    auto b = c.read_reply();
    auto chat = c.read_reply();
    auto d = c.read_reply();
    ASSERT_TRUE(a && b && chat && d);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(b->status, 404);
    EXPECT_EQ(chat->status, 200);
    EXPECT_NE(chat->body.find("Hello, world"), std::string::npos);
    EXPECT_NE(d->body.find("tiny.gguf"), std::string::npos);
}

TEST(HttpServer, ExpectContinue) {
    FakeBackend backend;
    TestServer server(&backend);
    {
        RawClient c(server.port());
        // Even a request without a body gets the interim 100 Continue before its real reply.
        ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nExpect: 100-continue\r\n\r\n"));
        auto interim = c.read_reply();
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue\r\n\r\n");
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    {  // A chat client that waits for the interim reply before sending its body.
        RawClient c(server.port());
        std::string body = R"({"messages":[{"role":"user","content":"hi"}]})";
        std::string req = test::post_chat(body, "Expect: 100-continue\r\n");
        // Sends only the head, so the interim reply has to arrive before any body byte is sent.
        ASSERT_TRUE(c.send(req.substr(0, req.size() - body.size())));
        auto interim = c.read_reply();
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->status, 100);
        ASSERT_TRUE(c.send(body));
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    {  // Any other expectation closes the connection without a reply.
        RawClient c(server.port());
        ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nExpect: something-else\r\n\r\n"));
        // read_reply fails because the server closes without writing anything.
        EXPECT_FALSE(c.read_reply());
    }
}

// A request head padded with one header to exactly `size` bytes.
std::string head_of_size(size_t size) {
    // The pad length is size less the 29-byte start and the 4-byte end, so size must be at least
    // 33 for the subtraction to stay in range.
    std::string start = "GET /health HTTP/1.1\r\nX-Pad: ";
    std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'a') + end;
}

// The limit counts the whole head, including the final blank line: 16384 bytes pass, and 16385
// close the connection.
TEST(HttpServer, HeadLimitIs16384Bytes) {
    FakeBackend backend;
    TestServer server(&backend);
    {
        RawClient c(server.port());
        std::string head = head_of_size(16384);
        ASSERT_EQ(head.size(), 16384u);
        // The next request follows in the same write, which checks that the server splits exactly
        // at the head's end and keeps the surplus bytes for the next request.
        ASSERT_TRUE(c.send(head + std::string(kHealth)));  // the next request follows at once
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(c.read_reply());
    }
    {
        RawClient c(server.port());
        ASSERT_TRUE(c.send(head_of_size(16385)));
        EXPECT_FALSE(c.read_reply());
        // pending() being empty shows that no partial reply bytes arrived before the close.
        EXPECT_TRUE(c.pending().empty());
    }
}

// Each malformed head closes the connection without a reply. The cases are HTTP/2.0 and HTTP/1.2,
// unknown or lowercase methods, a double space, a missing version, an empty header name, a bad or
// repeated Content-Length, gzip or chunked-plus-length transfer encoding, and a Content-Encoding.
TEST(HttpServer, RefusedHeadsCloseWithoutReply) {
    FakeBackend backend;
    TestServer server(&backend);
    const char* heads[] = {
        "GET /health HTTP/2.0\r\n\r\n",
        "GET /health HTTP/1.2\r\n\r\n",
        "BREW /health HTTP/1.1\r\n\r\n",
        "get /health HTTP/1.1\r\n\r\n",
        "GET  /health HTTP/1.1\r\n\r\n",
        "GET /health\r\n\r\n",
        "GET /health HTTP/1.1\r\n: value\r\n\r\n",
        "POST /health HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
        "POST /health HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
        "POST /health HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
        "POST /health HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
        "POST /health HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
        "POST /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
        "POST /health HTTP/1.1\r\nContent-Encoding: br\r\nContent-Length: 0\r\n\r\n",
    };
    for (const char* h : heads) {
        RawClient c(server.port());
        ASSERT_TRUE(c.send(h));
        EXPECT_FALSE(c.read_reply()) << h;
    }
    // A header line without a colon is only a header named by its whole text.
    auto r = request_once(server.port(), "GET /health HTTP/1.1\r\nJustAName\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// Bodies sent to unknown routes are still read past: the Content-Length body, then the chunked
// body with its extension and trailer. The health request after them must therefore parse as a new
// request.
TEST(HttpServer, UnreadBodiesAreDiscardedOnKeptConnections) {
    FakeBackend backend;
    TestServer server(&backend);
    RawClient c(server.port());
    ASSERT_TRUE(c.send("POST /nope HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
                       "POST /nope HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\n" +
                       std::string(kHealth)));
    auto a = c.read_reply();
    auto b = c.read_reply();
    auto h = c.read_reply();
    ASSERT_TRUE(a && b && h);
    EXPECT_EQ(a->status, 404);
    EXPECT_EQ(b->status, 404);
    EXPECT_EQ(h->status, 200);
}

// Port 0 lets the system choose a free port, read back through port(); a second server asking for
// that same port fails with AddressInUse.
TEST(HttpServer, BindRules) {
    FakeBackend backend;
    ServerState state;
    HttpServer first(state, {}, "s");
    ASSERT_TRUE(first.bind("127.0.0.1", 0));
    HttpServer second(state, {}, "s");
    auto s = second.bind("127.0.0.1", first.port());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), EngineError::AddressInUse);

    struct Case {
        const char* host;
        EngineError error;
    } bad[] = {
        {"localhost", EngineError::ParseFailed},  {"127.0.0.01", EngineError::ParseFailed},
        {"256.0.0.1", EngineError::ParseFailed},  {"1.2.3", EngineError::ParseFailed},
        {"1.2.3.4.5", EngineError::ParseFailed},  {"1..2.3", EngineError::ParseFailed},
        {"[::1]", EngineError::ParseFailed},      {"", EngineError::ParseFailed},
        {"fe80::1%lo", EngineError::UnresolvedScope},
    };
    // Only numeric literals are taken. Names, leading-zero octets, out-of-range, missing or extra
    // octets, bracketed IPv6 and empty text give ParseFailed, while a link-local address with a
    // scope suffix gives UnresolvedScope.
    for (const auto& c : bad) {
        HttpServer srv(state, {}, "s");
        auto r = srv.bind(c.host, 0);
        ASSERT_FALSE(r) << c.host;
        EXPECT_EQ(r.error(), c.error) << c.host;
    }
    // The second argument is the port; the IPv4-mapped IPv6 form is accepted, and "::1" yields an
    // AF_INET6 address.
    EXPECT_TRUE(parse_ip_address("0.0.0.0", 1));
    EXPECT_TRUE(parse_ip_address("::ffff:127.0.0.1", 1));
    auto v6 = parse_ip_address("::1", 1);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->family(), AF_INET6);
}

TEST(HttpServer, ServesOnIpv6Loopback) {
    FakeBackend backend;
    ServerState state;
    state.backend = &backend;
    HttpServer server(state, {}, "s");
    // Skipped when binding ::1 fails, so a host without IPv6 loopback does not fail the suite.
    if (!server.bind("::1", 0)) GTEST_SKIP() << "no IPv6 loopback here";
    // serve blocks on its own thread until stop is called, and join waits for it to return before
    // server goes out of scope.
    std::thread t([&] { server.serve(); });
    {
        RawClient c(server.port(), "::1");
        ASSERT_TRUE(c.send(kHealth));
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    server.stop();
    t.join();
}

TEST(HttpServer, RouteHookRunsFirst) {
    FakeBackend backend;
    struct Hook {
        // The hook gets the opaque context and the path without its query. Returning handled true
        // means it answered; an error with handled false closes the connection; a default result
        // declines, and the built-in routes run.
        static RouteResult handle(void* ctx, HttpRequest& req, std::string_view path) {
            auto* calls = static_cast<std::atomic<int>*>(ctx);
            ++*calls;
            if (path == "/health") {
                auto s = send_response(req, "{\"hooked\":true}");
                // A failed send passes its error up with handled still true.
                return {s ? EngineError{} : s.error(), true};
            }
            if (path == "/fail") return {EngineError::NotSupported, false};
            return {};
        }
    };
    std::atomic<int> calls{0};
    TestServer server(&backend, {}, "tiny.gguf", RouteHook{&calls, &Hook::handle, true});
    auto r = request_once(server.port(), "GET /health?q HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"hooked\":true}");
    auto m = request_once(server.port(), "GET /v1/models HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, 200);  // declined: the built-in route answers
    EXPECT_FALSE(request_once(server.port(), "GET /fail HTTP/1.1\r\n\r\n"));
    // Three calls, one per request, show that the hook runs before every route: the answered one,
    // the declined one and the failing one.
    EXPECT_EQ(calls.load(), 3);
}

}  // namespace
}  // namespace orvo

namespace orvo {
namespace {

// A bind failure prints only the error (no banner naming a server that never ran).
TEST(ServeCommand, BindErrorsPrintNoBanner) {
    // holder keeps a port bound, so the third case can hit AddressInUse.
    test::FakeBackend backend;
    ServerState state;
    HttpServer holder(state, {}, "s");
    ASSERT_TRUE(holder.bind("127.0.0.1", 0));
    struct Case {
        const char* host;
        uint16_t port;
        EngineError error;
    } cases[] = {{"localhost", 11436, EngineError::ParseFailed},
                 {"fe80::1%eth0", 11436, EngineError::UnresolvedScope},
                 {"127.0.0.1", holder.port(), EngineError::AddressInUse}};
    // For each bind failure the error is returned and out stays empty: nothing at all reaches the
    // writer.
    for (const auto& c : cases) {
        std::string out;
        Writer w(&out);
        auto s = serve_command(backend, {.host = c.host, .port = c.port, .model_name = "llama.gguf"}, w);
        ASSERT_FALSE(s) << c.host;
        EXPECT_EQ(s.error(), c.error) << c.host;
        EXPECT_EQ(out, "") << c.host;
    }
}

TEST(ServeCommand, ModelNameIsTheLastPathComponent) {
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {{"/models/llama.gguf", "llama.gguf"}, {"llama.gguf", "llama.gguf"}, {"a/b/", "b"},
                 {"a/b//", "b"},                        {"/", ""},                    {"", ""}};
    // The name is the text after the last slash once trailing slashes are dropped: "a/b//" gives
    // "b", and both "/" and "" give an empty name.
    for (const auto& c : cases) EXPECT_EQ(model_name_from_path(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace orvo

namespace orvo {
namespace {

// A reservation takes only the growth beyond what it holds; a growth the budget cannot give
// is refused whole (the reservation keeps what it held), and everything comes back at the end.
TEST(BodyBudget, ReservationsGrowWithinTheLimitAndGiveBack) {
    // A limit of 100 bytes; each reservation starts out holding nothing.
    BodyBudget budget(100);
    {
        BodyReservation a(&budget), b(&budget);
        struct Step {
            BodyReservation* who;
            uint64_t grow_to;
            bool granted;
            uint64_t in_use_after;
        } steps[] = {
            {&a, 40, true, 40},
            {&a, 30, true, 40},    // smaller than held: nothing changes
            {&b, 60, true, 100},   // exactly the limit
            {&b, 61, false, 100},  // one byte over: refused, b keeps its 60
            {&a, 41, false, 100},
        };
        // a grows to 40, then asking for 30 keeps its 40, and b's 60 reaches exactly 100. After
        // that, b's 61 and a's 41 each need one more byte, so both are refused and in_use stays at
        // 100.
        for (const Step& s : steps) {
            EXPECT_EQ(s.who->grow_to(s.grow_to), s.granted) << s.grow_to;
            EXPECT_EQ(budget.in_use(), s.in_use_after) << s.grow_to;
        }
        EXPECT_FALSE(budget.fits(1));
        // Releasing b returns its 60 and leaves a's 40, so fits(60) holds but fits(61) does not.
        b.release();
        EXPECT_TRUE(budget.fits(60));
        EXPECT_FALSE(budget.fits(61));
        EXPECT_EQ(b.held(), 0u);
    }
    // Leaving the scope gives back a's 40 as well, so nothing is held afterwards.
    EXPECT_EQ(budget.in_use(), 0u);
    // A limit lowered under what is held refuses everything until enough comes back.
    BodyReservation c(&budget);
    ASSERT_TRUE(c.grow_to(80));
    budget.set_limit(50);
    EXPECT_FALSE(budget.fits(0));
    EXPECT_FALSE(budget.take(1));
    c.release();
    EXPECT_TRUE(budget.take(50));
    // take and give_back work on the budget directly, without a reservation, so the 50 taken here
    // has to be returned by hand.
    budget.give_back(50);
}

// Large bodies (announced above kSmallBodyBytes) may use the budget only up to the limit less
// the reserve; small ones may use all of it, so large uploads never leave them without room.
TEST(BodyBudget, LargeBodiesLeaveTheReserveToSmallOnes) {
    constexpr uint64_t kMiB = 1u << 20;
    static_assert(kSmallBodyBytes == kMiB);
    // The second argument is the reserve. With a 5 MiB limit and a 1 MiB reserve, large bodies can
    // hold 4 MiB together; fits also treats any size above 1 MiB as large.
    BodyBudget budget(5 * kMiB, kMiB);  // large bodies together: 4 MiB at most
    EXPECT_TRUE(budget.fits(4 * kMiB));
    EXPECT_FALSE(budget.fits(4 * kMiB + 1));
    BodyReservation a(&budget), b(&budget), c(&budget), d(&budget);
    struct Step {
        BodyReservation* who;
        uint64_t grow_to;
        uint64_t body_length;
        bool granted;
        uint64_t in_use_after;
    } steps[] = {
        {&a, 3 * kMiB, 3 * kMiB, true, 3 * kMiB},
        {&b, kMiB + 1, kMiB + 1, false, 3 * kMiB},  // one byte into the reserve
        {&b, kMiB, 2 * kMiB, true, 4 * kMiB},       // up to the reserve exactly
        {&c, kMiB, kMiB, true, 5 * kMiB},           // a small body takes the reserve
        {&d, 1, 1, false, 5 * kMiB},                // the whole limit is spent
    };
    // The second argument to grow_to is the announced body length, and it decides large or small.
    // b announces 2 MiB, so it is large, and its cap of 4 MiB less a's 3 MiB leaves exactly 1 MiB.
    // c is small, so it reaches the full 5 MiB, and d's single byte finds nothing left.
    for (const Step& s : steps) {
        EXPECT_EQ(s.who->grow_to(s.grow_to, s.body_length), s.granted) << s.grow_to << " of " << s.body_length;
        EXPECT_EQ(budget.in_use(), s.in_use_after) << s.grow_to << " of " << s.body_length;
    }
    c.release();
    EXPECT_TRUE(budget.fits(kMiB)) << "a small body fits in the reserve";
    EXPECT_FALSE(budget.fits(kMiB + 1)) << "a large one does not";
    a.release();
    b.release();
    // A reserve larger than the limit leaves large bodies nothing and small ones everything.
    budget.set_reserve(6 * kMiB);
    EXPECT_FALSE(budget.fits(kMiB + 1));
    EXPECT_FALSE(a.grow_to(1, kMiB + 1));
    EXPECT_TRUE(c.grow_to(kMiB, kMiB));
    // Only c's 1 MiB is held, since a, b and c had all been released before.
    EXPECT_EQ(budget.in_use(), kMiB);
}

}  // namespace
}  // namespace orvo

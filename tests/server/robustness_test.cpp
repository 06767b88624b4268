// The server under concurrent, slow, stalled, vanishing and hostile clients (loopback only,
// bounded in count and time). Time-outs are shortened through ServerOptions.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <random>

#include "server_fixture.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using test::FakeBackend;
using test::post_chat;
using test::RawClient;
using test::request_once;
using test::TestServer;
using test::eventually;
using test::TricklingClient;

constexpr uint64_t kMiB = 1u << 20;
constexpr std::string_view kTooSlow = R"({"error":{"message":"the request body arrived too slowly"}})";

// A chat request whose body is `length` bytes of valid JSON.
std::string chat_of_length(size_t length) {
    const std::string prefix = R"({"messages":[{"role":"user","content":")";
    const std::string suffix = R"("}]})";
    std::string body = prefix;
    body.resize(length - suffix.size(), 'x');
    body += suffix;
    return post_chat(body);
}

constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\n\r\n";
constexpr std::string_view kStream = R"({"messages":[{"role":"user","content":"hi"}],"stream":true})";

// /health answers, and a normal chat succeeds. (That /health never waits for a generation is
// shown with a generation held open in SecondChatWaitsForTheFirstWhileHealthAnswers, not by a
// clock: a loaded machine may take any time to schedule a reply.)
void expect_healthy(uint16_t port) {
    auto h = request_once(port, std::string(kHealth));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    auto chat = request_once(port, post_chat(R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":3})"));
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->status, 200);
}

TEST(Robustness, FiftyConcurrentClientsMixingRequests) {
    FakeBackend backend;
    backend.piece_delay = 1ms;
    TestServer server(&backend, {.receive_timeout_ms = 2000, .send_timeout_ms = 2000, .max_connections = 64});
    std::atomic<int> chats_ok{0}, health_ok{0}, garbage_closed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i) {
        clients.emplace_back([&, i] {
            std::mt19937 rng(static_cast<unsigned>(i));
            for (int round = 0; round < 4; ++round) {
                switch ((i + round) % 4) {
                    case 0: {
                        auto r = request_once(server.port(), post_chat(R"({"messages":[{"role":"user","content":"hi"}]})"));
                        if (r && r->status == 200 && r->body.find("Hello, world") != std::string::npos) ++chats_ok;
                        break;
                    }
                    case 1: {
                        auto r = request_once(server.port(), post_chat(kStream));
                        if (r && r->status == 200 && r->body.ends_with("data: [DONE]\n\n")) ++chats_ok;
                        break;
                    }
                    case 2: {
                        RawClient c(server.port());
                        c.send(std::string(kHealth) + std::string(kHealth));
                        if (c.read_reply() && c.read_reply()) ++health_ok;
                        break;
                    }
                    default: {
                        std::string junk(1 + rng() % 3000, '\0');
                        for (char& ch : junk) ch = static_cast<char>(rng());
                        RawClient c(server.port());
                        c.send(junk + "\r\n\r\n");
                        if (!c.read_reply()) ++garbage_closed;
                    }
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(chats_ok.load(), 100);
    EXPECT_EQ(health_ok.load(), 50);
    EXPECT_EQ(garbage_closed.load(), 50);
    EXPECT_EQ(backend.max_active.load(), 1) << "generations ran one at a time";
    expect_healthy(server.port());
}

TEST(Robustness, ClientThatStopsReadingMidStream) {
    FakeBackend backend;
    backend.reply_pieces = {std::string(4000, 'z')};
    backend.pieces_limit = 20000;  // 80 MB of events: far more than the socket buffers hold
    TestServer server(&backend, {.receive_timeout_ms = 5000, .send_timeout_ms = 300, .max_connections = 16});

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string req = post_chat(R"({"messages":[{"role":"user","content":"hi"}],"stream":true,"max_tokens":100000})");
    ASSERT_TRUE(send_all(fd, req.data(), req.size()));
    ASSERT_TRUE(eventually([&] { return backend.active.load() == 1; }));

    // While the stalled stream holds the generation, /health still answers.
    auto h = request_once(server.port(), std::string(kHealth));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    // The send time-out ends the stalled generation and frees the lock for the next chat.
    ASSERT_TRUE(eventually([&] { return backend.active.load() == 0; }));
    EXPECT_TRUE(backend.last_ended_by_sink_error.load());
    backend.pieces_limit = 0;
    backend.reply_pieces = {"ok"};
    expect_healthy(server.port());
    ::close(fd);
}

TEST(Robustness, ClientThatDisconnectsMidStream) {
    FakeBackend backend;
    backend.piece_delay = 2ms;
    backend.pieces_limit = 100000;  // would run for minutes unless the disconnect ends it
    TestServer server(&backend, {.receive_timeout_ms = 5000, .send_timeout_ms = 5000, .max_connections = 16});
    {
        RawClient c(server.port());
        ASSERT_TRUE(c.send(post_chat(R"({"messages":[{"role":"user","content":"hi"}],"stream":true,"max_tokens":100000})")));
        ASSERT_TRUE(eventually([&] { return backend.active.load() == 1; }));
        std::this_thread::sleep_for(20ms);
    }  // closed here
    ASSERT_TRUE(eventually([&] { return backend.active.load() == 0; }, 5s)) << "generation ended at the next write";
    EXPECT_TRUE(backend.last_ended_by_sink_error.load());
    backend.pieces_limit = 0;
    expect_healthy(server.port());
}

// How a client leaves: closing its socket (the server reads the end of the stream) or
// resetting it (SO_LINGER 0: the server reads a reset).
enum class Leave { Close, Reset };
void leave(RawClient& c, Leave how) {
    if (how == Leave::Reset) {
        linger off{1, 0};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
    }
    c.close();
}

// Requests whose clients leave while they wait for the generation lock are not generated once
// they get it: the request after them waits for the one generation before it, not for theirs.
TEST(Robustness, RequestsWhoseClientsLeftWhileQueuedAreNotGenerated) {
    struct Case {
        const char* name;
        std::string_view body;
        Leave how;
    };
    const Case cases[] = {
        {"whole, closed", R"({"messages":[{"role":"user","content":"long"}],"max_tokens":100000})", Leave::Close},
        {"whole, reset", R"({"messages":[{"role":"user","content":"long"}],"max_tokens":100000})", Leave::Reset},
        {"streamed, closed", R"({"messages":[{"role":"user","content":"long"}],"max_tokens":100000,"stream":true})",
         Leave::Close},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend backend;
        backend.pieces_limit = 2000;  // a long reply for each one that would run
        backend.hold = true;          // the first generation stays open until the others are queued
        TestServer server(&backend);
        const std::string first = post_chat(R"({"messages":[{"role":"user","content":"a"}],"max_tokens":1})");
        std::optional<test::HttpReply> first_reply;
        std::thread holder([&] { first_reply = request_once(server.port(), first); });
        ASSERT_TRUE(eventually([&] { return backend.active.load() == 1; }));

        // Queued behind it: their bodies are held until their requests end, so the budget shows
        // when all of them have been read and wait for the lock.
        constexpr int kLeaving = 5;
        const std::string abandoned = post_chat(c.body);
        const size_t body_size = abandoned.size() - abandoned.find("\r\n\r\n") - 4;
        const size_t first_size = first.size() - first.find("\r\n\r\n") - 4;
        std::vector<std::unique_ptr<RawClient>> leaving;
        for (int i = 0; i < kLeaving; ++i) {
            leaving.push_back(std::make_unique<RawClient>(server.port()));
            ASSERT_TRUE(leaving.back()->send(abandoned));
        }
        ASSERT_TRUE(eventually([&] { return server.state().body_budget.in_use() >= first_size + kLeaving * body_size; }))
            << server.state().body_budget.in_use();
        std::this_thread::sleep_for(50ms);  // past reading and parsing: they wait for the lock
        for (auto& l : leaving) leave(*l, c.how);

        backend.hold = false;
        holder.join();
        ASSERT_TRUE(first_reply);
        EXPECT_EQ(first_reply->status, 200);
        auto small = request_once(server.port(), post_chat(R"({"messages":[{"role":"user","content":"b"}],"max_tokens":2})"));
        ASSERT_TRUE(small);
        EXPECT_EQ(small->status, 200);
        ASSERT_TRUE(eventually([&] { return server.server().active_connections() == 0; }));
        EXPECT_EQ(backend.generations.load(), 2) << "only the first request and the small one were generated";
        EXPECT_EQ(backend.tokens.load(), 3u);
    }
}

// A whole reply writes nothing until it is complete; it still notices that its client has left
// within a few tokens, stops, and frees the generation lock for the next request.
TEST(Robustness, WholeReplyStopsSoonAfterItsClientLeaves) {
    for (Leave how : {Leave::Close, Leave::Reset}) {
        SCOPED_TRACE(how == Leave::Close ? "closed" : "reset");
        FakeBackend backend;
        backend.piece_delay = 1ms;
        backend.pieces_limit = 20000;  // some 20 s or more to the end
        TestServer server(&backend);
        {
            RawClient c(server.port());
            ASSERT_TRUE(c.send(post_chat(R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":100000})")));
            ASSERT_TRUE(eventually([&] { return backend.tokens.load() >= 20; }));
            leave(c, how);
        }
        ASSERT_TRUE(eventually([&] { return backend.active.load() == 0; }, 10s)) << backend.tokens.load() << " tokens";
        EXPECT_TRUE(backend.last_ended_by_sink_error.load());
        EXPECT_LT(backend.tokens.load(), 10000u) << "stopped long before the end";
        backend.pieces_limit = 0;
        backend.piece_delay = 0ms;
        expect_healthy(server.port());
    }
}

// A client that stays gets its whole reply, also when it sends its next request while the first
// one is generated (bytes waiting on the connection are a request, not a hang-up).
TEST(Robustness, WholeReplyToAClientThatPipelinesIsComplete) {
    FakeBackend backend;
    backend.reply_pieces = {"x"};
    backend.piece_delay = 1ms;
    backend.pieces_limit = 300;  // several looks at the connection while it is generated
    TestServer server(&backend);
    RawClient c(server.port());
    const std::string chat = post_chat(R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":1000})");
    ASSERT_TRUE(c.send(chat));
    ASSERT_TRUE(eventually([&] { return backend.tokens.load() >= 10; }));
    ASSERT_TRUE(c.send(chat));
    for (int i = 0; i < 2; ++i) {
        auto r = c.read_reply();
        ASSERT_TRUE(r) << "reply " << i;
        EXPECT_EQ(r->status, 200);
        EXPECT_NE(r->body.find("\"content\":\"" + std::string(300, 'x') + "\""), std::string::npos) << r->body;
    }
    EXPECT_EQ(backend.generations.load(), 2);
}

TEST(Robustness, SecondChatWaitsForTheFirstWhileHealthAnswers) {
    FakeBackend backend;
    backend.hold = true;  // the first generation stays open until released below
    TestServer server(&backend);
    std::optional<test::HttpReply> first, second;
    std::thread a([&] { first = request_once(server.port(), post_chat(R"({"messages":[{"role":"user","content":"a"}]})")); });
    ASSERT_TRUE(eventually([&] { return backend.active.load() == 1; }));
    std::thread b([&] { second = request_once(server.port(), post_chat(R"({"messages":[{"role":"user","content":"b"}]})")); });
    // Answered while the first generation holds the lock and the second waits for it.
    for (std::string_view get : {"GET /v1/models HTTP/1.1\r\n\r\n", "GET /health HTTP/1.1\r\n\r\n"}) {
        auto h = request_once(server.port(), std::string(get));
        ASSERT_TRUE(h) << get;
        EXPECT_EQ(h->status, 200) << get;
    }
    EXPECT_EQ(backend.generations.load(), 1);
    EXPECT_EQ(backend.active.load(), 1);
    backend.hold = false;
    a.join();
    b.join();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(backend.max_active.load(), 1);
    EXPECT_EQ(backend.generations.load(), 2);
}

// Requests queued behind a generation hold their bodies; together they may hold no more than
// the server's body budget. One that would pass it is answered 503 with retry-after before
// any of its body is sent, the GETs keep answering, and the bytes come back as requests end.
TEST(Robustness, QueuedBodiesShareOneBudget) {
    FakeBackend backend;
    backend.hold = true;
    backend.context = 1'000'000;  // the large prompts fit
    TestServer server(&backend);
    BodyBudget& budget = server.state().body_budget;
    constexpr size_t kBody = 300'000;
    budget.set_limit(1'000'000);  // three bodies of kBody fit, a fourth does not
    const std::string big =
        post_chat(R"({"messages":[{"role":"user","content":")" + std::string(kBody - 60, 'x') + R"("}],"max_tokens":1})");

    std::optional<test::HttpReply> holder;
    std::thread hold_thread([&] { holder = request_once(server.port(), post_chat(R"({"messages":[{"role":"user","content":"a"}]})")); });
    ASSERT_TRUE(eventually([&] { return backend.active.load() == 1; }));
    std::vector<std::optional<test::HttpReply>> queued(3);
    std::vector<std::thread> queue_threads;
    for (auto& r : queued) queue_threads.emplace_back([&] { r = request_once(server.port(), big); });
    ASSERT_TRUE(eventually([&] { return budget.in_use() >= 3 * (kBody - 60); })) << budget.in_use();

    // Only the head is sent: the answer must come without the body.
    const std::string head = big.substr(0, big.find("\r\n\r\n") + 4);
    for (std::string_view expect : {"", "Expect: 100-continue\r\n"}) {
        RawClient late(server.port());
        std::string h = head;
        h.insert(h.find("Content-Length"), expect);
        ASSERT_TRUE(late.send(h));
        auto refused = late.read_reply();
        ASSERT_TRUE(refused) << expect;
        EXPECT_EQ(refused->status, 503) << expect;
        EXPECT_EQ(refused->header("retry-after"), "5") << expect;
        EXPECT_EQ(refused->header("connection"), "close") << expect;
        EXPECT_NE(refused->body.find("retry later"), std::string::npos) << refused->body;
        EXPECT_TRUE(late.closed_by_server()) << expect;
    }
    for (std::string_view get : {"GET /v1/models HTTP/1.1\r\n\r\n", "GET /health HTTP/1.1\r\n\r\n"}) {
        auto h = request_once(server.port(), std::string(get));
        ASSERT_TRUE(h) << get;
        EXPECT_EQ(h->status, 200) << get;
    }

    backend.hold = false;
    hold_thread.join();
    for (auto& t : queue_threads) t.join();
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->status, 200);
    for (auto& r : queued) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    ASSERT_TRUE(eventually([&] { return budget.in_use() == 0; })) << budget.in_use();
    auto again = request_once(server.port(), big);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

// Idle clients lose their connection after the idle time, and a request head must be whole
// within its time limit however it trickles in (a byte now and then does not keep it open);
// a body stalled past the read time-out is dropped too.
TEST(Robustness, IdleTricklingAndStalledClientsAreDropped) {
    FakeBackend backend;
    TestServer server(&backend, {.receive_timeout_ms = 300,
                                 .send_timeout_ms = 1000,
                                 .max_connections = 16,
                                 .idle_timeout_ms = 300,
                                 .head_timeout_ms = 800});
    RawClient idle(server.port());
    RawClient partial(server.port());
    ASSERT_TRUE(partial.send("GET /health HTTP/1.1\r\nHost:"));
    RawClient short_body(server.port());
    ASSERT_TRUE(short_body.send(
        "POST /v1/chat/completions HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"));
    RawClient trickling(server.port());
    std::atomic<bool> trickle_stop{false};
    std::thread trickler([&] {
        const std::string head = "GET /health HTTP/1.1\r\nX-Padding: " + std::string(200, 'a');
        for (size_t i = 0; i < head.size() && !trickle_stop; ++i) {
            if (!trickling.send(head.substr(i, 1))) break;
            std::this_thread::sleep_for(100ms);  // well inside the idle time, every time
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return server.server().active_connections() == 0; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    trickle_stop = true;
    trickler.join();
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_TRUE(partial.closed_by_server());
    auto too_slow = short_body.read_reply();  // the body's time ran out: 408, then the close
    ASSERT_TRUE(too_slow);
    EXPECT_EQ(too_slow->status, 408);
    EXPECT_EQ(too_slow->body, kTooSlow);
    EXPECT_TRUE(short_body.closed_by_server());
    EXPECT_TRUE(trickling.closed_by_server());
    expect_healthy(server.port());
}

// At the bound, a new client is served at once by closing the connection that has waited
// longest for a request; the number of connection threads never passes the bound.
TEST(Robustness, ConnectionThreadsAreBoundedAndIdleOnesMakeRoom) {
    FakeBackend backend;
    TestServer server(&backend, {.receive_timeout_ms = 10000, .send_timeout_ms = 1000, .max_connections = 4});
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(eventually([&] { return server.server().active_connections() == 4; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.server().active_connections(), 4u) << "nobody is closed while no client waits";

    RawClient fifth(server.port(), "127.0.0.1", 5000);
    ASSERT_TRUE(fifth.send(kHealth));
    auto r = fifth.read_reply();
    ASSERT_TRUE(r) << "served by closing the oldest idle connection";
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(idle[0]->closed_by_server());
    EXPECT_LE(server.server().active_connections(), 4u);
}

// A client that takes a moment to send its request after connecting (a slow network, a busy
// machine) is being served, not idle: at the connection bound it is never closed to make room,
// and the clients queued behind it are served in turn.
TEST(Robustness, ClientsSlowToSendTheirRequestAreNotShed) {
    FakeBackend backend;
    TestServer server(&backend, {.receive_timeout_ms = 10000, .send_timeout_ms = 5000, .max_connections = 2});
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; ++i)
        clients.emplace_back([&] {
            RawClient c(server.port(), "127.0.0.1", 10'000);
            std::this_thread::sleep_for(150ms);
            if (!c.send(kHealth)) return;
            auto r = c.read_reply();
            if (r && r->status == 200) ++ok;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), 6);
}

// When every connection is busy with a request, a new client waits for one to end.
TEST(Robustness, BusyConnectionsAreNotShed) {
    FakeBackend backend;
    backend.piece_delay = 200ms;  // 3 pieces: 600 ms per generation
    TestServer server(&backend, {.receive_timeout_ms = 10000, .send_timeout_ms = 5000, .max_connections = 2});
    std::vector<std::thread> chats;
    std::atomic<int> ok{0};
    for (int i = 0; i < 2; ++i)
        chats.emplace_back([&] {
            auto c = request_once(server.port(), post_chat(R"({"messages":[{"role":"user","content":"hi"}]})"));
            if (c && c->status == 200) ++ok;
        });
    ASSERT_TRUE(eventually([&] { return backend.active.load() == 1; }));
    ASSERT_TRUE(eventually([&] { return server.server().active_connections() == 2; }));
    std::this_thread::sleep_for(200ms);  // the second chat's head is read: it waits for the lock
    auto h = request_once(server.port(), std::string(kHealth), false, 10'000);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    for (auto& t : chats) t.join();
    EXPECT_EQ(ok.load(), 2) << "both chats were served whole";
}

// 300 clients that send nothing or trickle a head byte by byte, against the default limits:
// /health keeps answering throughout.
TEST(Robustness, HealthAnswersThroughThreeHundredSlowClients) {
    FakeBackend backend;
    TestServer server(&backend);
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 300; ++i) {
        slow.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.1", 1000));
        if (i % 2) (void)slow.back()->send("G");
    }
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        for (int round = 0; round < 40 && !stop; ++round) {
            for (size_t i = 1; i < slow.size(); i += 2) (void)slow[i]->send("E");
            std::this_thread::sleep_for(100ms);
        }
    });
    for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto h = request_once(server.port(), std::string(kHealth), false, 5'000);
        ASSERT_TRUE(h) << "round " << i;
        EXPECT_EQ(h->status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_LE(server.server().active_connections(), 256u);
    stop = true;
    trickler.join();
}

// Slow uploads against a small budget (16 MiB, of which large bodies may hold 15 MiB) and a
// short pace. Each upload announces 4 MiB, sends part of it at once and then a byte every
// 100 ms. Meanwhile every small chat request is answered, the uploads are charged only for what
// has arrived, and, once the grace is over, each falls behind the floor and is dropped with
// 408, its bytes given back before the reply. Uploads start one after the other so that which
// of them the budget refuses is fixed.
TEST(Robustness, SlowUploadsNeitherStarveSmallRequestsNorStay) {
    struct Case {
        const char* what;
        size_t fast;            // body bytes of each upload sent at once
        int refused;            // uploads refused (503) because large bodies may not take the reserve
    } cases[] = {
        // Charged by what has arrived: the four hold about 9 MiB, not 4 x 4 MiB.
        {"half and a byte", 2 * kMiB + 1, 0},
        // Three are charged 12 MiB; a fourth would take the small bodies' reserve: refused.
        {"all but 64 KiB", 4 * kMiB - (64 << 10), 1},
    };
    const std::string upload = chat_of_length(4 * kMiB);
    const std::string hi = post_chat(R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":2})");
    auto run = [&](const Case& c) {
        SCOPED_TRACE(c.what);
        FakeBackend backend;
        TestServer server(&backend, {.body_pace = {.grace_ms = 4000, .window_ms = 500, .floor_bytes_per_s = 64 << 10}});
        BodyBudget& budget = server.state().body_budget;
        budget.set_limit(16 * kMiB);
        budget.set_reserve(kMiB);
        std::vector<std::unique_ptr<TricklingClient>> uploads;
        uint64_t held = 0;
        for (int i = 0; i < 4; ++i) {
            uploads.push_back(std::make_unique<TricklingClient>(server.port(), upload, TricklingClient::Pace{.fast = c.fast}));
            if (i >= 4 - c.refused) {
                ASSERT_TRUE(eventually([&] { return uploads.back()->ended(); }));
                continue;
            }
            held += c.fast;
            ASSERT_TRUE(eventually([&] { return budget.in_use() >= held; })) << budget.in_use();
        }
        EXPECT_LE(budget.in_use(), held + (4 - c.refused) * kBodyChargeStep);

        for (int i = 0; i < 8; ++i) {
            auto r = request_once(server.port(), hi);
            ASSERT_TRUE(r) << i;
            EXPECT_EQ(r->status, 200) << i << ": " << r->body;
        }
        for (int i = 0; i < 4 - c.refused; ++i) EXPECT_FALSE(uploads[i]->ended()) << i << " was held meanwhile";

        for (auto& u : uploads) u->join();
        EXPECT_EQ(budget.in_use(), 0u) << "given back before the replies";
        for (int i = 0; i < 4; ++i) {
            const auto& a = uploads[i]->answer();
            ASSERT_TRUE(a) << i;
            EXPECT_TRUE(uploads[i]->closed_after_answer()) << i;
            if (i >= 4 - c.refused) {
                EXPECT_EQ(a->status, 503) << i;
                continue;
            }
            EXPECT_EQ(a->status, 408) << i;
            EXPECT_EQ(a->body, kTooSlow) << i;
        }
        EXPECT_EQ(backend.generations.load(), 8);
    };
    std::vector<std::thread> runs;  // each case on a server of its own, side by side
    for (const Case& c : cases) runs.emplace_back(run, std::cref(c));
    for (auto& t : runs) t.join();
}

// The pace a body must keep, case by case, each on a server of its own: after the grace every
// window must bring the floor's worth of bytes, and the whole body must be in by the grace plus
// its length at the floor rate.
TEST(Robustness, BodiesMustKeepTheirPace) {
    using namespace std::chrono;
    const BodyPace kPace{.grace_ms = 300, .window_ms = 1000, .floor_bytes_per_s = 64 << 10};
    struct Case {
        const char* what;
        BodyPace pace;
        size_t length;
        TricklingClient::Pace send;
        int status;
    } cases[] = {
        {"a burst, then a byte now and then", kPace, kMiB, {.fast = kMiB / 2, .step = 1, .every = 100ms}, 408},
        {"a steady trickle under the floor (20 KiB/s)", kPace, kMiB, {.step = 2048, .every = 100ms}, 408},
        {"steady, ten times the floor, past the grace", kPace, kMiB / 2, {.step = 16 << 10, .every = 25ms}, 200},
        // Without windows only the deadline is left: 300 ms + 64 KiB at 64 KiB/s, while the
        // body needs 1.6 s at 40 KiB/s.
        {"past the whole-body deadline", {.grace_ms = 300, .window_ms = 0, .floor_bytes_per_s = 64 << 10}, 64 << 10,
         {.step = 4096, .every = 100ms}, 408},
        {"the rule off", {.floor_bytes_per_s = 0}, 64 << 10, {.step = 4096, .every = 100ms}, 200},
    };
    auto run = [](const Case& c) {
        SCOPED_TRACE(c.what);
        FakeBackend backend;
        backend.context = 1u << 30;
        TestServer server(&backend, {.body_pace = c.pace});
        TricklingClient client(server.port(), chat_of_length(c.length), c.send);
        client.join();
        const auto& a = client.answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.status);
        if (c.status == 408) {
            EXPECT_EQ(a->body, kTooSlow);
            EXPECT_TRUE(client.closed_after_answer());
        }
        EXPECT_TRUE(eventually([&] { return server.state().body_budget.in_use() == 0; }));
    };
    std::vector<std::thread> runs;  // each case on a server of its own, side by side
    for (const Case& c : cases) runs.emplace_back(run, std::cref(c));
    for (auto& t : runs) t.join();
}

}  // namespace
}  // namespace orvo

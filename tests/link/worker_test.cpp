// The worker's accept loop in process, with short limits: the sixteen handshake places, the
// first-message deadline and the frame cap before authentication.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "link/channel.h"
#include "link/worker.h"
#include "link_fixture.h"
#include "support/tiny_arch.h"

namespace orvo::test {
namespace {

class InProcessWorker {
public:
    explicit InProcessWorker(LinkWorkerLimits limits) {
        write_tiny_model(tiny_arch_options("llama"), dir_.file("m.gguf"));
        auto w = link_worker_open(io_, dir_.file("m.gguf"), *parse_pairing_key(kTestCode), 0, 1, &out_);
        EXPECT_TRUE(w.has_value());
        worker_ = std::move(*w);
        worker_->limits = limits;
        auto l = link_worker_listen("127.0.0.1:0");
        EXPECT_TRUE(l.has_value());
        listener_ = std::move(*l);
        address_ = "127.0.0.1:" + std::to_string(local_port(listener_));
        loop_ = std::thread([this] { link_worker_accept_loop(*worker_, listener_, &stop_); });
    }
    ~InProcessWorker() {
        stop_.store(true);
        shutdown_socket(listener_.fd());
        loop_.join();
        // Session threads hold the worker: wait for them to end.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (worker_->live_sessions.load() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(worker_->live_sessions.load(), 0u);
    }
    LinkWorker& worker() { return *worker_; }
    const std::string& address() const { return address_; }
    Socket raw_connection() {
        auto a = parse_link_address(address_);
        auto s = connect_tcp(*a);
        EXPECT_TRUE(s.has_value());
        return std::move(*s);
    }
    bool wait_handshakes(uint32_t n) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (worker_->in_handshake.load() != n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return worker_->in_handshake.load() == n;
    }

private:
    TempDir dir_;
    IoContext io_;
    std::string out_text_;
    Writer out_{&out_text_};
    std::unique_ptr<LinkWorker> worker_;
    Socket listener_;
    std::string address_;
    std::atomic<bool> stop_{false};
    std::thread loop_;
};

// True when the peer closes `fd` within `ms` (a read returns 0 or fails).
bool closed_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(LinkWorker, SixteenHandshakePlacesAndTheFirstMessageDeadline) {
    LinkWorkerLimits limits;
    limits.first_message_ms = 1500;
    InProcessWorker w(limits);
    std::vector<Socket> idle;
    for (int i = 0; i < 16; ++i) idle.push_back(w.raw_connection());
    ASSERT_TRUE(w.wait_handshakes(16));
    // The seventeenth is closed at once; the sixteen are still held.
    Socket extra = w.raw_connection();
    EXPECT_TRUE(closed_within(extra.fd(), 1000));
    EXPECT_EQ(w.worker().in_handshake.load(), 16u);
    EXPECT_FALSE(closed_within(idle[0].fd(), 0));
    // At the deadline every idle connection is dropped and its place freed.
    for (Socket& s : idle) EXPECT_TRUE(closed_within(s.fd(), 5000));
    ASSERT_TRUE(w.wait_handshakes(0));
    // A real peer gets in again.
    auto c = link_connect(w.address(), *parse_pairing_key(kTestCode), 0);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->send(LinkMessageType::status_query).has_value());
    auto reply = (*c)->recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, LinkMessageType::status_reply);
}

TEST(LinkWorker, BeforeAuthenticationOnlySmallFramesWithinTheDeadline) {
    LinkWorkerLimits limits;
    limits.first_message_ms = 300;
    InProcessWorker w(limits);
    const PairingKey key = *parse_pairing_key(kTestCode);
    struct Case {
        const char* what;
        int payload;  // -1: send nothing
        bool answered;
    } cases[] = {
        {"a status query with a set-up's size", 57, true},
        {"one byte more than the largest first message", 58, false},
        {"a large first frame", 100000, false},
        {"handshake, then silence", -1, false},
    };
    for (const Case& c : cases) {
        auto conn = link_connect(w.address(), key, 0);
        ASSERT_TRUE(conn.has_value()) << c.what;
        LinkConnection& link = **conn;
        if (c.payload >= 0) {
            std::vector<uint8_t> payload(static_cast<size_t>(c.payload), 0);
            (void)link.send(LinkMessageType::status_query, payload);
        }
        link.idle_timeout_ms = 5000;
        auto reply = link.recv();
        EXPECT_EQ(reply.has_value(), c.answered) << c.what;
        if (c.answered) {
            EXPECT_EQ(reply->type, LinkMessageType::status_reply);
            (void)link.send(LinkMessageType::end);
        } else {
            EXPECT_TRUE(reply.error() == EngineError::EndOfStream || reply.error() == EngineError::ReadFailed)
                << c.what << ": " << error_name(reply.error());
        }
    }
    EXPECT_TRUE(w.wait_handshakes(0));
}

}  // namespace
}  // namespace orvo::test

// The worker's accept loop in process, with short limits: the sixteen handshake places, the
// first-message deadline and the frame cap before authentication.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "link/channel.h"
#include "link/worker.h"
#include "in_process_worker.h"
#include "link_fixture.h"
#include "support/tiny_arch.h"

namespace orvo::test {
namespace {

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
    TempDir dir;
    write_tiny_model(tiny_arch_options("llama"), dir.file("m.gguf"));
    InProcessWorker w(dir.file("m.gguf"), limits);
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
    TempDir dir;
    write_tiny_model(tiny_arch_options("llama"), dir.file("m.gguf"));
    InProcessWorker w(dir.file("m.gguf"), limits);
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

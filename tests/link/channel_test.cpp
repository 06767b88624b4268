// The link channel in process: frame sizes and limits, tampering, replay, reordering, types,
// keys, addresses, the emulated delay and the receive limits.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>
#include <vector>

#include "common/io.h"
#include "link/channel.h"
#include "link_fixture.h"

namespace orvo::test {
namespace {

// Two connected Unix stream sockets; a test gives one end to a LinkConnection and reads or writes
// raw bytes on the other, so no network is involved.
struct SocketPair {
    Socket a, b;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = Socket(fds[0]);
        b = Socket(fds[1]);
    }
};

std::unique_ptr<LinkConnection> over(Socket s) { return std::move(*LinkConnection::create(std::move(s), "test")); }

// A 32-byte key with every byte set to v; distinct values give each direction of a session its own
// key.
Key32 filled(uint8_t v) {
    Key32 k;
    k.fill(v);
    return k;
}

// A sender whose frames are read raw (to be inspected, changed and replayed), and a receiver
// fed raw bytes, both keyed as the two ends of one session.
struct Rig {
    SocketPair out_pair, in_pair;
    std::unique_ptr<LinkConnection> sender, receiver;
    Rig() {
        sender = over(std::move(out_pair.a));
        receiver = over(std::move(in_pair.b));
        // The sender's send key filled(1) is the receiver's receive key and the other way round,
        // so frames the sender seals open at the receiver, with both counters starting at zero.
        sender->install_keys(filled(1), filled(2));
        receiver->install_keys(filled(2), filled(1));
    }
    // One sealed frame as it leaves the sender.
    std::vector<uint8_t> frame(LinkMessageType type, std::vector<uint8_t> payload = {}) {
        EXPECT_TRUE(sender->send(type, payload).has_value());
        // A frame is a 4-byte length, then 25 bytes of sealed header and tag, then the sealed
        // payload: for payload {9, 9, 9} that is 4 + 28 = 32 bytes.
        std::vector<uint8_t> bytes(4 + 25 + payload.size());
        size_t got = 0;
        // A stream socket may return fewer bytes than asked, so the loop reads until the whole
        // frame is in; a failed or closed read records a failure and stops.
        while (got < bytes.size()) {
            const ssize_t r = ::recv(out_pair.b.fd(), bytes.data() + got, bytes.size() - got, 0);
            EXPECT_GT(r, 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        return bytes;
    }
    // The bytes only wait in the receiver's socket; they are read on the receiver's next recv.
    void feed(const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(send_all(in_pair.a.fd(), bytes.data(), bytes.size()).has_value());
    }
};

TEST(LinkChannel, FramesCarryTypeAndPayloadInTwoSlices) {
    Rig rig;
    // With no payload, the length is 9 sealed header bytes (8-byte timestamp and type byte, as
    // built by hand in the delay test) plus the 16-byte tag the cipher appends.
    const auto empty = rig.frame(LinkMessageType::end);
    ASSERT_EQ(empty.size(), 29u);  // L = 25
    // The length counts the bytes after the 4-byte field, not the field itself.
    EXPECT_EQ(get_u32(empty.data()), 25u);
    rig.feed(empty);
    auto m = rig.receiver->recv();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, LinkMessageType::end);
    EXPECT_TRUE(m->payload.empty());

    const std::vector<uint8_t> head = {1, 2, 3}, body = {4, 5, 6, 7};
    // Head and body go out as two spans but form one 7-byte payload, which the receiver sees
    // joined in order.
    ASSERT_TRUE(rig.sender->send(LinkMessageType::rows, head, body).has_value());
    std::vector<uint8_t> raw(4 + 25 + 7);
    // MSG_WAITALL makes one recv wait for all 36 bytes, in place of the loop in frame().
    ASSERT_EQ(::recv(rig.out_pair.b.fd(), raw.data(), raw.size(), MSG_WAITALL), ssize_t(raw.size()));
    rig.feed(raw);
    m = rig.receiver->recv();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, LinkMessageType::rows);
    EXPECT_EQ(std::vector<uint8_t>(m->payload.begin(), m->payload.end()), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    // Each send and each successful recv advance a counter by one; two frames went each way.
    EXPECT_EQ(rig.sender->send_counter(), 2u);
    EXPECT_EQ(rig.receiver->recv_counter(), 2u);
}

TEST(LinkChannel, RejectsChangedReplayedReorderedAndMistypedFrames) {
    // The length field is little-endian (f0[0] -= 1 lowers it by one) and authenticated, so a
    // shortened length that is still in range fails authentication, while a length below 25 or
    // above the cap fails as BadFrame before any body is read; f1 fed alone fails because it was
    // sealed under the next counter.
    struct Case {
        const char* what;
        // Builds the bytes fed to the receiver from two consecutive frames of the sender.
        std::vector<uint8_t> (*bytes)(std::vector<uint8_t> f0, std::vector<uint8_t> f1);
        EngineError error;
    } cases[] = {
        {"ciphertext bit", [](auto f0, auto) { f0[4 + 2] ^= 0x40; return f0; }, EngineError::AuthFailed},
        {"tag bit", [](auto f0, auto) { f0.back() ^= 0x80; return f0; }, EngineError::AuthFailed},
        {"length in range", [](auto f0, auto) { f0[0] -= 1; f0.pop_back(); return f0; }, EngineError::AuthFailed},
        {"length 24", [](auto f0, auto) { put_u32(f0.data(), 24); return f0; }, EngineError::BadFrame},
        {"length 64 MiB + 1", [](auto f0, auto) { put_u32(f0.data(), 67108865); return std::vector<uint8_t>(f0.begin(), f0.begin() + 4); }, EngineError::BadFrame},
        {"reordered", [](auto, auto f1) { return f1; }, EngineError::AuthFailed},
        {"cut short", [](auto f0, auto) { f0.resize(f0.size() - 3); return f0; }, EngineError::EndOfStream},
    };
    for (const Case& c : cases) {
        // A fresh Rig per case, so the counters start at zero and no bytes from an earlier case
        // remain in the socket.
        Rig rig;
        auto f0 = rig.frame(LinkMessageType::status_query, {9, 9, 9});
        auto f1 = rig.frame(LinkMessageType::status_query, {8});
        rig.feed(c.bytes(f0, f1));
        // With the writing end closed, a short frame meets end of stream; otherwise recv would
        // keep waiting for the missing bytes.
        rig.in_pair.a.close();  // so a short frame ends instead of waiting
        auto m = rig.receiver->recv();
        ASSERT_FALSE(m.has_value()) << c.what;
        EXPECT_EQ(m.error(), c.error) << c.what;
        // A frame that fails to open must not consume the receive counter.
        if (c.error == EngineError::AuthFailed) {
            EXPECT_EQ(rig.receiver->recv_counter(), 0u) << c.what;
        }
    }
    {  // The same frame twice: the copy fails.
        Rig rig;
        auto f0 = rig.frame(LinkMessageType::status_query);
        rig.feed(f0);
        rig.feed(f0);
        // The first copy opens under counter 0 and moves the counter to 1; the copy was sealed
        // under 0, so it no longer opens.
        EXPECT_TRUE(rig.receiver->recv().has_value());
        auto again = rig.receiver->recv();
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), EngineError::AuthFailed);
    }
    // These frames are sealed under the right key and open; the type is checked only after
    // opening, which is why the counter still reaches 1.
    for (uint8_t type : {0, 9}) {  // authentic, but no such type
        Rig rig;
        rig.feed(rig.frame(static_cast<LinkMessageType>(type)));
        auto m = rig.receiver->recv();
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error(), EngineError::BadFrame);
        EXPECT_EQ(rig.receiver->recv_counter(), 1u);  // the counter has advanced
    }
}

TEST(LinkChannel, PayloadLimit) {
    SocketPair p;
    auto tx = over(std::move(p.a));
    tx->install_keys(filled(3), filled(4));
    // One byte over the payload limit, split over two spans so that the limit applies to their
    // sum.
    std::vector<uint8_t> big(kLinkPayloadMax + 1, 0x5a);
    auto refused = tx->send(LinkMessageType::rows, std::span(big).first(100), std::span(big).subspan(100));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), EngineError::FrameTooLarge);
    // The refused send spends no counter value.
    EXPECT_EQ(tx->send_counter(), 0u);
    // The largest payload goes out whole: 64 MiB after the length field.
    big.pop_back();
    uint64_t received = 0;
    uint8_t length[4] = {};
    // The reader drains the socket in 1 MiB reads while send runs, so the 64 MiB write does not
    // stall on a full socket buffer; it keeps the first 4 bytes wherever the reads split them.
    std::thread reader([&] {
        std::vector<uint8_t> buf(1 << 20);
        for (;;) {
            const ssize_t r = ::recv(p.b.fd(), buf.data(), buf.size(), 0);
            if (r <= 0) break;
            // If the first read returned 2 bytes, the next read's first 2 bytes fill length[2] and
            // length[3].
            for (ssize_t i = 0; i < r && received + i < 4; ++i) length[received + i] = buf[i];
            received += static_cast<uint64_t>(r);
        }
    });
    EXPECT_TRUE(tx->send(LinkMessageType::rows, big).has_value());
    // Destroying the sender closes its socket, so the reader's recv returns 0 and the thread ends.
    tx.reset();
    reader.join();
    // With a payload of kLinkPayloadMax bytes the length field equals kLinkFrameMax, and the
    // stream ends after those bytes plus the 4-byte field.
    EXPECT_EQ(get_u32(length), kLinkFrameMax);
    EXPECT_EQ(received, 4u + kLinkFrameMax);
}

TEST(LinkChannel, ReceiveLimitsAndFrameCap) {
    // Each case sets the bytes that arrive and the frame cap; both timeouts are 50 ms so each wait
    // ends quickly.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;  // what arrives
        uint32_t max_frame;
        EngineError error;
    } cases[] = {
        {"nothing within the idle limit", {}, kLinkFrameMax, EngineError::TimedOut},
        {"a frame that stops after its first byte", {40}, kLinkFrameMax, EngineError::TimedOut},
        {"a frame that stops in its body", {40, 0, 0, 0, 1, 2}, kLinkFrameMax, EngineError::TimedOut},
        {"above the cap, refused before its body", {83, 0, 0, 0}, 82, EngineError::BadFrame},
    };
    for (const Case& c : cases) {
        SocketPair p;
        auto rx = over(std::move(p.b));
        rx->install_keys(filled(1), filled(2));
        rx->idle_timeout_ms = 50;
        rx->transfer_timeout_ms = 50;
        // With a cap of 82, the length 83 is refused from the 4-byte field alone; no body follows,
        // so waiting for one would end in TimedOut, not BadFrame.
        rx->max_frame = c.max_frame;
        if (!c.bytes.empty()) {
            ASSERT_TRUE(send_all(p.a.fd(), c.bytes.data(), c.bytes.size()).has_value());
        }
        auto m = rx->recv();
        ASSERT_FALSE(m.has_value()) << c.what;
        EXPECT_EQ(m.error(), c.error) << c.what;
    }
}

TEST(LinkChannel, EmulatedDelayNeverExceedsTheSetting) {
    Rig rig;
    rig.receiver->delay_ns = 50'000'000;
    rig.feed(rig.frame(LinkMessageType::end));
    // The frame was sealed just before this clock reading, so 45 ms instead of the full 50 ms
    // leaves room for the time between sealing and reading the clock.
    const uint64_t sent = IoContext::monotonic_ns();
    ASSERT_TRUE(rig.receiver->recv().has_value());
    EXPECT_GE(IoContext::monotonic_ns() - sent, 45'000'000u);  // sealed just before `sent`

    // A sender clock far in the future cannot hold the receiver longer than the delay.
    SocketPair p;
    auto rx = over(std::move(p.b));
    rx->install_keys(filled(7), filled(8));
    rx->delay_ns = 20'000'000;
    // The frame is sealed by hand under the receiver's receive key filled(8), with a
    // value-initialized nonce for the first frame, the length field as additional data and the
    // 9-byte header as the only plaintext.
    Aead aead;
    uint8_t head[9];
    // 3,600,000,000,000 ns puts the sender's stamp one hour ahead of the receiver's clock.
    put_u64(head, IoContext::monotonic_ns() + 3'600'000'000'000ull);
    head[8] = static_cast<uint8_t>(LinkMessageType::end);
    std::vector<uint8_t> frame(4 + 25);
    put_u32(frame.data(), 25);
    aead.seal(filled(8), {}, {frame.data(), 4}, {{head, 9}}, frame.data() + 4);
    ASSERT_TRUE(send_all(p.a.fd(), frame.data(), frame.size()).has_value());
    const uint64_t start = IoContext::monotonic_ns();
    ASSERT_TRUE(rx->recv().has_value());
    // Obeying an hour-ahead stamp as it is would hold recv for an hour; staying under 2 s shows
    // the wait is bounded by the 20 ms delay.
    EXPECT_LT(IoContext::monotonic_ns() - start, 2'000'000'000u);
}

TEST(LinkChannel, Addresses) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"127.0.0.1:11900", true}, {"[::1]:11900", true}, {"0.0.0.0:0", true}, {"10.1.2.3:65535", true},
        {"localhost:11900", false}, {"127.0.0.1", false}, {"127.0.0.1:", false}, {"127.0.0.1:65536", false},
        {"127.0.0.01:1", false}, {"[::1]", false}, {"[fe80::1%eth0]:1", false}, {":11900", false},
        {"127.0.0.1:+1", false}, {"", false},
    };
    for (const Case& c : cases) {
        // Rejected inputs include a host name, a missing or out-of-range port, a leading zero in
        // an octet, an IPv6 zone, a missing host, a signed port and the empty string.
        auto a = parse_link_address(c.text);
        EXPECT_EQ(a.has_value(), c.ok) << c.text;
        // error() is read only after an expected failure; an unexpected success is already
        // reported by the line above.
        if (!c.ok && !a) {
            EXPECT_EQ(a.error(), EngineError::BadAddress) << c.text;
        }
    }
}

// A responder on a real loopback socket, and initiators with the same or another key.
TEST(LinkChannel, HandshakeOverTcp) {
    // Port 0 lets the system pick a free port, which local_port then reads back to build the
    // address.
    auto addr = parse_ip_address("127.0.0.1", 0);
    auto listener = listen_tcp(*addr, 4);
    ASSERT_TRUE(listener.has_value());
    const std::string where = "127.0.0.1:" + std::to_string(local_port(*listener));
    const PairingKey key = *parse_pairing_key(kTestCode), other = *parse_pairing_key(kOtherCode);

    // Runs on its own thread: it accepts one connection, completes the responder side and records
    // the first frame's type (payload dropped) or its error, replying ready only when that frame
    // opened.
    auto serve_one = [&](Result<LinkMessage>* first, bool* answered) {
        auto s = accept_tcp(*listener);
        ASSERT_TRUE(s.has_value());
        auto c = over(std::move(*s));
        ASSERT_TRUE(c->respond_handshake(key).has_value());
        auto m = c->recv();
        *first = m.has_value() ? Result<LinkMessage>(LinkMessage{m->type, {}}) : Result<LinkMessage>(fail(m.error()));
        if (m) *answered = c->send(LinkMessageType::ready).has_value();
    };
    for (const PairingKey* k : {&key, &other}) {
        Result<LinkMessage> first = fail(EngineError::Unexpected);
        bool answered = false;
        std::thread responder(serve_one, &first, &answered);
        auto c = link_connect(where, *k, 0);
        ASSERT_TRUE(c.has_value());  // no key confirmation: a wrong key completes the handshake
        ASSERT_TRUE((*c)->send(LinkMessageType::status_query).has_value());
        auto reply = (*c)->recv();
        // Joining first makes the thread's writes to first and answered visible to the checks
        // below.
        responder.join();
        if (k == &key) {
            ASSERT_TRUE(first.has_value());
            EXPECT_EQ(first->type, LinkMessageType::status_query);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->type, LinkMessageType::ready);
        } else {
            // With the other key the two ends derive different session keys, so the responder's
            // first recv fails authentication and it never replies.
            ASSERT_FALSE(first.has_value());
            EXPECT_EQ(first.error(), EngineError::AuthFailed);
            EXPECT_FALSE(reply.has_value());
        }
    }
    // Nobody listening: CannotConnect. A listener that never answers the hello: PeerRejected.
    const std::string closed = "127.0.0.1:" + std::to_string(free_port());
    auto refused = link_connect(closed, key, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), EngineError::CannotConnect);
    LinkTimeouts quick;
    // The third connection only waits in the listener's backlog and no hello reply ever comes, so
    // after 100 ms link_connect fails with PeerRejected, not CannotConnect.
    quick.handshake_ms = 100;
    auto silent = link_connect(where, key, 0, quick);  // queued in the backlog, never accepted
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error(), EngineError::PeerRejected);
}

}  // namespace
}  // namespace orvo::test

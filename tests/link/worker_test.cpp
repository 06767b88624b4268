// The worker's accept loop in process, with short limits: the sixteen handshake places, the
// first-message deadline and the frame cap before authentication.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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

// Sixteen places, four from one source address. Connections for whom no place can be made
// (here nothing is old enough to be closed for them) wait instead of being closed, and take
// the places that the first-message deadline frees.
TEST(LinkWorker, SixteenHandshakePlacesFourPerSourceAndTheFirstMessageDeadline) {
    LinkWorkerLimits limits;
    limits.first_message_ms = 1500;
    limits.handshake.min_age_ms = 600000;
    TempDir dir;
    write_tiny_model(tiny_arch_options("llama"), dir.file("m.gguf"));
    InProcessWorker w(dir.file("m.gguf"), limits);
    std::vector<Socket> idle;
    for (int source = 2; source <= 5; ++source)
        for (int i = 0; i < 4; ++i) idle.push_back(w.raw_connection_from("127.0.0." + std::to_string(source)));
    ASSERT_TRUE(w.wait_handshakes(16));
    // A fifth from a source that holds four, and a seventeenth: both wait, the sixteen stay.
    Socket fifth = w.raw_connection_from("127.0.0.2");
    Socket seventeenth = w.raw_connection_from("127.0.0.6");
    ASSERT_TRUE(fifth.valid() && seventeenth.valid());
    EXPECT_FALSE(closed_within(fifth.fd(), 300));
    EXPECT_FALSE(closed_within(seventeenth.fd(), 0));
    EXPECT_EQ(w.worker().handshakes.count(), 16u);
    EXPECT_FALSE(closed_within(idle[0].fd(), 0));
    // At the deadline every idle connection is dropped and its place freed; the two waiting
    // then get places and meet the same deadline.
    for (Socket& s : idle) EXPECT_TRUE(closed_within(s.fd(), 5000));
    EXPECT_TRUE(closed_within(fifth.fd(), 5000));
    EXPECT_TRUE(closed_within(seventeenth.fd(), 5000));
    ASSERT_TRUE(w.wait_handshakes(0));
    EXPECT_EQ(w.worker().handshakes.closed_to_make_room(), 0u);
    // A real peer gets in again.
    auto c = link_connect(w.address(), *parse_pairing_key(kTestCode), 0);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->send(LinkMessageType::status_query).has_value());
    auto reply = (*c)->recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, LinkMessageType::status_reply);
}

// Idle keyless connections, one per entry of `sources`, each opened again from its source as
// soon as the worker drops it (or refuses it), until the flood is stopped. Connections are
// opened without waiting for the worker, as a flood would.
class Flood {
public:
    Flood(std::string address, std::vector<std::string> sources) : address_(std::move(address)), sources_(std::move(sources)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Flood() {
        stop_.store(true);
        thread_.join();
    }
    uint64_t renewed() const { return renewed_.load(); }
    // Waits (up to 10 s) until the worker has dropped at least one connection and it has been
    // opened again.
    bool wait_renewed() const {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (renewed() <= sources_.size() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return renewed() > sources_.size();
    }

private:
    // Connections opened at a time, a millisecond apart: the listen backlog (128) is the
    // kernel's, and a burst that overflows it would delay the key holder's connect by the
    // kernel's second before it sends its SYN again, whatever the worker does.
    static constexpr size_t kOpenedAtOnce = 32;

    void run() {
        std::vector<Socket> held(sources_.size());
        while (!stop_.load()) {
            std::vector<pollfd> fds;
            size_t opened = 0;
            bool more = false;
            for (size_t i = 0; i < held.size(); ++i) {
                if (!held[i].valid()) {
                    if (opened < kOpenedAtOnce) {
                        held[i] = start_connect(sources_[i]);
                        opened += held[i].valid();
                    }
                    more = more || !held[i].valid();
                }
                fds.push_back({held[i].fd(), POLLIN, 0});  // poll passes over -1
            }
            renewed_ += opened;
            if (opened != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (::poll(fds.data(), fds.size(), more ? 0 : 20) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents != 0) held[i].close();  // the worker closed it (it never sends)
        }
    }
    Socket start_connect(const std::string& source) const {
        Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        auto from = parse_ip_address(source, 0);
        auto dest = parse_link_address(address_);
        if (!s.valid() || !from || !dest) return {};
        if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&from->storage), from->length) != 0) return {};
        if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&dest->storage), dest->length) != 0 &&
            errno != EINPROGRESS)
            return {};
        return s;
    }
    std::string address_;
    std::vector<std::string> sources_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> renewed_{0};
    std::thread thread_;
};

// The key holder's status query: connects with `key`, asks for the status and expects the
// reply, waiting at most `idle_ms` for each answer.
void expect_status_reply(const std::string& address, const PairingKey& key, uint32_t idle_ms, const std::string& what) {
    auto conn = link_connect(address, key, 0);
    ASSERT_TRUE(conn.has_value()) << what << ": " << error_name(conn.error());
    (*conn)->idle_timeout_ms = idle_ms;
    ASSERT_TRUE((*conn)->send(LinkMessageType::status_query).has_value()) << what;
    auto reply = (*conn)->recv();
    ASSERT_TRUE(reply.has_value()) << what << ": " << error_name(reply.error());
    EXPECT_EQ(reply->type, LinkMessageType::status_reply) << what;
    (void)(*conn)->send(LinkMessageType::end);
}

// While idle keyless connections keep every place they can get, renewed as soon as they are
// dropped, the key holder still gets its status answered: connections that have waited make
// room, and one source holds at most four places, whether the flood shares the key holder's
// address, comes from another one or from many.
TEST(LinkWorker, KeyHolderGetsThroughAFloodOfIdleConnections) {
    TempDir dir;
    write_tiny_model(tiny_arch_options("llama"), dir.file("m.gguf"));
    const PairingKey key = *parse_pairing_key(kTestCode);
    std::vector<std::string> many;
    for (int i = 1; i <= 20; ++i) many.push_back("127.0.1." + std::to_string(i));
    struct Case {
        const char* what;
        std::vector<std::string> sources;
        uint32_t places_taken;  // by the flood alone
    } cases[] = {
        {"from the key holder's own address", std::vector<std::string>(20, "127.0.0.1"), 4},
        {"from one other address", std::vector<std::string>(20, "127.0.0.2"), 4},
        {"from twenty addresses", many, 16},
    };
    for (const Case& c : cases) {
        LinkWorkerLimits limits;
        limits.handshake.min_age_ms = 250;
        InProcessWorker w(dir.file("m.gguf"), limits);
        {
            Flood flood(w.address(), c.sources);
            ASSERT_TRUE(w.wait_handshakes(c.places_taken)) << c.what << ": " << w.worker().handshakes.count();
            ASSERT_TRUE(flood.wait_renewed()) << c.what;
            for (int attempt = 0; attempt < 2; ++attempt)
                ASSERT_NO_FATAL_FAILURE(expect_status_reply(w.address(), key, 15000, c.what));
            EXPECT_GT(w.worker().handshakes.closed_to_make_room(), 0u) << c.what;
            EXPECT_GT(flood.renewed(), c.sources.size()) << c.what;
        }
        EXPECT_TRUE(w.wait_handshakes(0)) << c.what;  // the flood's last connections are gone
    }
}

// Descriptors of this process on sockets whose local address is 127.0.0.1:`port`: on an
// in-process worker's port, the listener and every connection the worker has accepted (and not
// closed yet). The flood's own sockets are bound to other addresses.
size_t descriptors_on_port(uint16_t port) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage st{};
        socklen_t len = sizeof st;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&st), &len) != 0 || st.ss_family != AF_INET) continue;
        const auto* a = reinterpret_cast<const sockaddr_in*>(&st);
        count += ntohl(a->sin_addr.s_addr) == INADDR_LOOPBACK && ntohs(a->sin_port) == port;
    }
    return count;
}

// A flood larger than the places and the line, renewed as the worker drops its connections,
// from one other address or from many: every status query of the key holder from 127.0.0.1 is
// answered within the handshake time-out (shortened to 5 s; a place is closed for room after a
// second, as always); a worker that stops accepting while its line is full leaves the key
// holder in the listen backlog behind the whole flood, about ten seconds. The worker's
// descriptors stay within the bounds of the line and of the places.
TEST(LinkWorker, KeyHolderGetsThroughAFloodLargerThanTheLine) {
    TempDir dir;
    write_tiny_model(tiny_arch_options("llama"), dir.file("m.gguf"));
    const PairingKey key = *parse_pairing_key(kTestCode);
    std::vector<std::string> many;
    for (int source = 1; source <= 32; ++source)
        for (int i = 0; i < 16; ++i) many.push_back("127.0.3." + std::to_string(source));
    struct Case {
        const char* what;
        std::vector<std::string> sources;
        uint32_t places_taken;  // by the flood alone
    } cases[] = {
        {"sixty from one other address", std::vector<std::string>(60, "127.0.0.2"), 4},
        {"sixteen from each of 32 addresses", many, 16},
    };
    LinkWorkerLimits limits;
    limits.first_message_ms = 5000;
    // The line; two for each place (the gate keeps a duplicate); one for each session closed for
    // room that has not yet noticed; the listener and the key holder's session.
    const size_t bound = limits.handshake.waiting + 3 * limits.handshake.places + 4;
    for (const Case& c : cases) {
        InProcessWorker w(dir.file("m.gguf"), limits);
        const uint16_t port = static_cast<uint16_t>(std::stoul(w.address().substr(w.address().rfind(':') + 1)));
        Flood flood(w.address(), c.sources);
        ASSERT_TRUE(w.wait_handshakes(c.places_taken)) << c.what << ": " << w.worker().handshakes.count();
        ASSERT_TRUE(flood.wait_renewed()) << c.what;
        size_t most_descriptors = descriptors_on_port(port);
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto start = std::chrono::steady_clock::now();
            const std::string query = std::string(c.what) + ", query " + std::to_string(attempt);
            ASSERT_NO_FATAL_FAILURE(expect_status_reply(w.address(), key, limits.first_message_ms, query));
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(limits.first_message_ms))
                << c.what << ", query " << attempt;
            most_descriptors = std::max(most_descriptors, descriptors_on_port(port));
        }
        EXPECT_LE(most_descriptors, bound) << c.what;
        EXPECT_GT(most_descriptors, 0u) << c.what;  // the count sees the worker's sockets
    }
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

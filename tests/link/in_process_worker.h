#pragma once

// A link worker inside the test process: the real accept loop and session threads on a
// loopback port, over a model file of the test's.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/net.h"
#include "link/channel.h"
#include "link/worker.h"
#include "link_fixture.h"

namespace orvo::test {

// Connects to the link address `to` from the local IPv4 address `source`; an invalid socket
// when that fails.
inline Socket connect_from(const std::string& source, const std::string& to) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto from = parse_ip_address(source, 0);
    auto dest = parse_link_address(to);
    if (!s.valid() || !from || !dest) return {};
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&from->storage), from->length) != 0) return {};
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&dest->storage), dest->length) != 0) return {};
    return s;
}

class InProcessWorker {
public:
    explicit InProcessWorker(const std::string& model, LinkWorkerLimits limits = {}, uint64_t threads = 1,
                             uint64_t delay_ns = 0) {
        auto w = link_worker_open(io_, model, *parse_pairing_key(kTestCode), delay_ns, threads, &out_);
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
        EXPECT_TRUE(wait_sessions_ended());
    }
    // Waits (up to 20 s) until no session thread runs: a coordinator's call returns once the
    // worker has answered, while the worker's session may still be writing its line or
    // reading the coordinator's close.
    bool wait_sessions_ended() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (worker_->live_sessions.load() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return worker_->live_sessions.load() == 0;
    }
    LinkWorker& worker() { return *worker_; }
    const std::string& address() const { return address_; }
    Socket raw_connection() {
        auto a = parse_link_address(address_);
        auto s = connect_tcp(*a);
        EXPECT_TRUE(s.has_value());
        return std::move(*s);
    }
    // A plain TCP connection from the loopback address `source` (127.x.y.z: Linux routes all
    // of 127.0.0.0/8 to the loopback interface, so a client may bind any of them).
    Socket raw_connection_from(const std::string& source) { return connect_from(source, address_); }
    bool wait_handshakes(uint32_t n) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (worker_->handshakes.count() != n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return worker_->handshakes.count() == n;
    }

    // What the worker wrote to its output (coordinator lines); read when no session runs
    // (after wait_sessions_ended).
    const std::string& out() const { return out_text_; }

private:
    IoContext io_;
    std::string out_text_;
    Writer out_{&out_text_};
    std::unique_ptr<LinkWorker> worker_;
    Socket listener_;
    std::string address_;
    std::atomic<bool> stop_{false};
    std::thread loop_;
};

}  // namespace orvo::test

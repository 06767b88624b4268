#pragma once

// The stand-in hub for download tests: a loopback HTTP server that answers as the hub's file
// servers do. A file URL (".../resolve/...") is redirected, as the hub does, to a storage URL
// ("/cdn/NAME"), whose answer carries the file's validators (ETag, Last-Modified) and honours
// "Range: bytes=N-": 206 with the rest of the file, 416 past its end, and, when the request
// also has If-Range, the range only while that validator still names the file served now
// (else the whole file with 200, as RFC 9110 has it; a weak ETag never matches). It records
// the Range and If-Range of every request and can stall a whole-file answer after some bytes,
// as a transfer that is cut off.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/net.h"

namespace orvo::test {

class StandInHub {
public:
    enum class Validators {
        StrongEtag,       // ETag: "orvo-V" and Last-Modified
        WeakEtagAndDate,  // ETag: W/"orvo-V" and Last-Modified
        None,             // neither
    };
    struct Seen {
        std::string path, range, if_range;  // "" when the header was absent
    };

    StandInHub() {
        auto addr = parse_ip_address("127.0.0.1", 0);
        auto s = listen_tcp(*addr, 64);
        if (!s) return;
        listener_ = std::move(*s);
        port_ = local_port(listener_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~StandInHub() {
        release();
        shutdown_socket(listener_.fd());
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::thread> running;
        {
            std::lock_guard lock(mutex_);
            running.swap(connections_);
        }
        for (std::thread& t : running) t.join();
    }
    StandInHub(const StandInHub&) = delete;
    StandInHub& operator=(const StandInHub&) = delete;

    uint16_t port() const { return port_; }

    // Serves `bytes` from now on as version `version` (which makes the validators).
    void serve(std::string bytes, Validators validators, int version) {
        std::lock_guard lock(mutex_);
        file_ = std::move(bytes);
        validators_ = validators;
        version_ = version;
    }
    static std::string etag(int version) { return "\"orvo-" + std::to_string(version) + "\""; }
    static std::string last_modified(int version) {
        return version == 1 ? "Wed, 01 Jan 2025 10:00:00 GMT" : "Thu, 02 Jan 2025 10:00:00 GMT";
    }

    // The next whole-file answer sends `bytes` of the body and then waits for `release`.
    void stall_next_after(size_t bytes) {
        std::lock_guard lock(mutex_);
        stall_after_ = bytes;
    }
    // Ends the stalled answers (their connections close with the body cut short).
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

    std::vector<Seen> requests() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void forget_requests() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

private:
    void accept_loop() {
        for (;;) {
            auto c = accept_tcp(listener_);
            if (!c) return;  // shut down
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, fd = c->release()] {
                Socket s(fd);
                answer(s);
            });
        }
    }

    static std::string header(std::string_view head, std::string_view name) {
        const std::string key = "\r\n" + std::string(name) + ": ";
        const size_t at = head.find(key);
        if (at == std::string_view::npos) return "";
        const size_t from = at + key.size();
        return std::string(head.substr(from, head.find("\r\n", from) - from));
    }

    void answer(Socket& s) {
        (void)set_socket_timeouts(s.fd(), 10000, 10000);
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            auto n = receive_some(s.fd(), buf, sizeof buf);
            if (!n || *n == 0) return;
            head.append(buf, *n);
        }
        const size_t sp = head.find(' ');
        const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        const std::string range = header(head, "Range"), if_range = header(head, "If-Range");

        std::unique_lock lock(mutex_);
        seen_.push_back({path, range, if_range});
        std::string reply;
        if (path.find("/resolve/") != std::string::npos) {
            // The hub's own answer names the pointer, not the stored file.
            reply = "HTTP/1.1 302 Found\r\nLocation: /cdn" + path.substr(path.rfind('/')) +
                    "\r\nETag: \"pointer\"\r\nX-Linked-Size: " + std::to_string(file_.size()) +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            lock.unlock();
            (void)send_all(s.fd(), reply.data(), reply.size());
            return;
        }
        const std::string etag_now = validators_ == Validators::StrongEtag        ? etag(version_)
                                     : validators_ == Validators::WeakEtagAndDate ? "W/" + etag(version_)
                                                                                  : "";
        const std::string date_now = validators_ == Validators::None ? "" : last_modified(version_);
        std::string validators;
        if (!etag_now.empty()) validators += "ETag: " + etag_now + "\r\n";
        if (!date_now.empty()) validators += "Last-Modified: " + date_now + "\r\n";
        const bool strong_match = !if_range.empty() && validators_ == Validators::StrongEtag && if_range == etag_now;
        const bool date_match = !if_range.empty() && !date_now.empty() && if_range == date_now;
        const bool use_range = range.starts_with("bytes=") && range.ends_with("-") &&
                               (if_range.empty() || strong_match || date_match);
        const size_t size = file_.size();
        size_t from = 0;
        if (use_range) from = std::stoull(range.substr(6));
        if (use_range && from >= size) {
            reply = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            lock.unlock();
            (void)send_all(s.fd(), reply.data(), reply.size());
            return;
        }
        if (use_range) {
            reply = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                    std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n";
        } else {
            reply = "HTTP/1.1 200 OK\r\n";
        }
        reply += validators + "Content-Length: " + std::to_string(size - from) + "\r\nConnection: close\r\n\r\n";
        std::string body = file_.substr(from);
        size_t stall = body.size();
        if (!use_range && stall_after_ > 0) {
            stall = std::min(stall_after_, body.size());
            stall_after_ = 0;
            released_ = false;
        }
        reply += body.substr(0, stall);
        lock.unlock();
        if (!send_all(s.fd(), reply.data(), reply.size())) return;
        if (stall == body.size()) return;
        lock.lock();
        cv_.wait(lock, [this] { return released_; });
    }

    Socket listener_;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::thread> connections_;
    std::string file_;
    Validators validators_ = Validators::StrongEtag;
    int version_ = 1;
    size_t stall_after_ = 0;
    bool released_ = true;
    std::vector<Seen> seen_;
};

}  // namespace orvo::test

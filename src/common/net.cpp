/*
 * Implements the numeric address parser and the blocking TCP socket calls declared beside it, each
 * turning a system error into an engine error. Addresses are built by hand into a
 * sockaddr_storage, IPv4 first and IPv6 second, so no name lookup is ever done. Send and receive
 * calls only report TimedOut when the caller has set SO_SNDTIMEO or SO_RCVTIMEO through
 * set_socket_timeouts beforehand; otherwise they block.
 */
#include "common/net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/io.h"

namespace orvo {

namespace {

bool parse_ipv4(std::string_view s, in_addr& out) {
    uint8_t parts[4];
    size_t i = 0;
    for (int p = 0; p < 4; ++p) {
        if (p > 0) {
            if (i >= s.size() || s[i] != '.') return false;
            ++i;
        }
        size_t start = i;
        unsigned v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            v = v * 10 + static_cast<unsigned>(s[i] - '0');
            if (v > 255) return false;
            ++i;
        }
        size_t len = i - start;
        if (len == 0) return false;
        if (len > 1 && s[start] == '0') return false;  // leading zero
        parts[p] = static_cast<uint8_t>(v);
    }
    if (i != s.size()) return false;
    // The parts are stored in text order, which is network byte order, so s_addr needs no htonl.
    std::memcpy(&out.s_addr, parts, 4);
    return true;
}

}  // namespace

Result<SocketAddress> parse_ip_address(std::string_view host, uint16_t port) {
    SocketAddress a;
    in_addr v4{};
    if (parse_ipv4(host, v4)) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&a.storage);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        sin->sin_addr = v4;
        a.length = sizeof(sockaddr_in);
        return a;
    }
    // "fe80::1%eth0" yields UnresolvedScope because "fe80::1" alone parses; "x%y" yields
    // ParseFailed.
    if (host.find('%') != std::string_view::npos) {
        // A zone names an interface; only a plain literal before it can be meant.
        std::string lit(host.substr(0, host.find('%')));
        in6_addr tmp{};
        if (::inet_pton(AF_INET6, lit.c_str(), &tmp) == 1) return fail(EngineError::UnresolvedScope);
        return fail(EngineError::ParseFailed);
    }
    if (host.empty() || host.size() > 63) return fail(EngineError::ParseFailed);
    // inet_pton needs a NUL-terminated string, so the view is copied first.
    std::string text(host);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return fail(EngineError::ParseFailed);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr = v6;
    a.length = sizeof(sockaddr_in6);
    return a;
}

Socket& Socket::operator=(Socket&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void Socket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<Socket> listen_tcp(const SocketAddress& address, int backlog) {
    // Socket owns the descriptor from here on, so every early return below closes it.
    Socket s(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!s.valid()) return fail(error_from_errno(errno));
    int one = 1;
    if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return fail(error_from_errno(errno));
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0)
        return fail(error_from_errno(errno));
    if (::listen(s.fd(), backlog) != 0) return fail(error_from_errno(errno));
    return s;
}

Result<Socket> accept_tcp(const Socket& listener) {
    for (;;) {
        // No peer address is requested; the accepted descriptor is close-on-exec like every socket
        // here.
        int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Socket(fd);
        int e = errno;
        // A signal interrupting the wait is not an error; accept is simply called again.
        if (e == EINTR) continue;
        if (e == ECONNABORTED) return fail(EngineError::ConnectionResetByPeer);
        if (e == ENOBUFS) return fail(EngineError::SystemResources);
        if (e == EINVAL) return fail(EngineError::BadFileDescriptor);
        return fail(error_from_errno(e));
    }
}

Result<Socket> connect_tcp(const SocketAddress& address) {
    Socket s(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!s.valid()) return fail(error_from_errno(errno));
    for (;;) {
        if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) break;
        if (errno == EINTR) continue;
        return fail(error_from_errno(errno));
    }
    return s;
}

uint16_t local_port(const Socket& socket) {
    sockaddr_storage st{};
    socklen_t len = sizeof st;
    // A failed getsockname or a family other than IPv4 or IPv6 yields 0, the same value as an
    // unbound socket.
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&st), &len) != 0) return 0;
    if (st.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&st)->sin_port);
    if (st.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&st)->sin6_port);
    return 0;
}

Status set_socket_timeouts(int fd, uint64_t receive_ms, uint64_t send_ms) {
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs; 0
    // gives a zero timeval, which the system takes as no time-out.
    auto tv = [](uint64_t ms) {
        timeval t{};
        t.tv_sec = static_cast<time_t>(ms / 1000);
        t.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
        return t;
    };
    timeval r = tv(receive_ms), w = tv(send_ms);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0) return fail(error_from_errno(errno));
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) != 0) return fail(error_from_errno(errno));
    return {};
}

Status send_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would
        // end the process.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // EAGAIN on a blocking socket means the SO_SNDTIMEO time-out expired.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(EngineError::TimedOut);
            return fail(EngineError::WriteFailed);
        }
        // A short send is not an error: the loop resumes from the first unsent byte.
        p += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

Result<size_t> receive_some(int fd, void* data, size_t size) {
    for (;;) {
        ssize_t n = ::recv(fd, data, size, 0);
        // Zero is passed on as it is; the caller reads it as the peer having closed its side.
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(EngineError::TimedOut);
        if (errno == ECONNRESET) return fail(EngineError::ConnectionResetByPeer);
        return fail(EngineError::ReadFailed);
    }
}

Status check_peer(int fd) {
    for (;;) {
        char byte;
        // MSG_PEEK leaves the byte queued for the next real read; MSG_DONTWAIT makes an empty
        // queue answer EAGAIN at once instead of blocking.
        ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return {};
        if (n == 0) return fail(EngineError::EndOfStream);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        if (errno == ECONNRESET) return fail(EngineError::ConnectionResetByPeer);
        return fail(EngineError::ReadFailed);
    }
}

void shutdown_socket(int fd) { (void)::shutdown(fd, SHUT_RDWR); }

bool wait_readable(int fd, uint64_t timeout_ms) {
    // The deadline is fixed once, so a poll interrupted by a signal resumes with only the time
    // that is left.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left < 0) left = 0;
        pollfd p{fd, POLLIN, 0};
        // poll takes an int, so the wait is clamped to 2^30 ms; a longer timeout ends up sliced
        // into polls of that size.
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return true;  // let the read report the error
    }
}

}  // namespace orvo

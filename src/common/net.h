#pragma once

// TCP sockets of the engine's I/O service: numeric address parsing (never name resolution),
// listening, accepting, connecting, time-outs and whole-buffer sends. Every socket is
// created close-on-exec. Writes never raise SIGPIPE (a vanished peer is a write error).
// All functions are thread-safe; a `Socket` is owned by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/socket.h>

#include "common/error.h"

namespace orvo {

// A numeric IPv4 or IPv6 socket address with its port.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
};

// Parses `host` as a numeric address: first dotted IPv4 (four decimal parts 0..255, no empty
// part, no leading zero except a lone "0"), then an IPv6 literal without brackets (an IPv4
// tail after ::ffff: is accepted). Fails with UnresolvedScope for an IPv6 literal with a
// zone ("%eth0"), ParseFailed for anything else (so "localhost" is refused).
Result<SocketAddress> parse_ip_address(std::string_view host, uint16_t port);

// An owned socket descriptor, closed when destroyed.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release() { int f = fd_; fd_ = -1; return f; }
    void close();

private:
    int fd_ = -1;
};

// A TCP listener on `address` with SO_REUSEADDR (and deliberately not SO_REUSEPORT, so a
// second listener on a busy port fails with AddressInUse instead of sharing it).
Result<Socket> listen_tcp(const SocketAddress& address, int backlog);

// Accepts one connection. Errors keep their meaning: ProcessFdQuotaExceeded (EMFILE),
// SystemFdQuotaExceeded (ENFILE), OutOfMemory / SystemResources (ENOBUFS, ENOMEM),
// ConnectionResetByPeer (ECONNABORTED), BadFileDescriptor or Unexpected once the listener
// has been shut down.
Result<Socket> accept_tcp(const Socket& listener);

// Connects to `address` (blocking).
Result<Socket> connect_tcp(const SocketAddress& address);

// The local port a socket is bound to (0 when it cannot be read).
uint16_t local_port(const Socket& socket);

// Sets SO_RCVTIMEO / SO_SNDTIMEO; 0 leaves that direction without a time-out.
Status set_socket_timeouts(int fd, uint64_t receive_ms, uint64_t send_ms);

// Sends every byte (MSG_NOSIGNAL, retrying EINTR and short sends). TimedOut when the send
// time-out expires, WriteFailed when the peer has gone or any other error occurs.
Status send_all(int fd, const void* data, size_t size);

// Receives up to `size` bytes. Returns 0 when the peer closed its side; TimedOut when the
// receive time-out expires, ConnectionResetByPeer, or ReadFailed.
Result<size_t> receive_some(int fd, void* data, size_t size);

// Whether the peer of a connected stream socket is still there, seen without waiting and
// without consuming anything (a non-blocking peek of one byte). Bytes waiting to be read (a
// pipelined request) or none yet: success. The end of the stream: EndOfStream (the peer closed
// its socket; a peer that only shut down its sending side looks the same). A reset:
// ConnectionResetByPeer; another receive error: ReadFailed.
Status check_peer(int fd);

// Disables further sends and receives (wakes a thread blocked on the socket); errors ignored.
void shutdown_socket(int fd);

// Waits until `fd` has bytes to read (or the peer closed it) for at most `timeout_ms`; false
// when the time ran out first.
bool wait_readable(int fd, uint64_t timeout_ms);

}  // namespace orvo

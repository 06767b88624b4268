/*
 * Implements the link channel's connection, handshake and frame I/O. link_connect parses the
 * address, opens a TCP connection with a bounded wait, wraps the socket in a LinkConnection and
 * runs the initiator's X25519 handshake. Both handshake halves derive the session keys from the
 * shared secret, the transcript of the two public keys and the pairing key, then call
 * install_keys, which resets both counters. send seals each frame into sealed_ and pushes it
 * through the 64 KiB write buffer, flushing once per message. recv reads the length and the
 * ciphertext through read_exact, opens it into plain_ and may delay delivery. Nonces come from the
 * per-direction counters, so frames must pass in order on one thread.
 */
#include "link/channel.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/io.h"

namespace orvo {

namespace {

constexpr std::string_view kHelloMagic = "ORL1";
constexpr std::string_view kTranscriptLabel = "orvo-link v1";

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The first four bytes stay zero and the counter fills bytes 4..11, so counter 1 gives 00 00 00 00
// 01 00 00 00 00 00 00 00.
std::array<uint8_t, 12> nonce_of(uint64_t counter) {
    std::array<uint8_t, 12> n{};
    put_u64(n.data() + 4, counter);
    return n;
}

// The earlier of two deadlines, 0 meaning none.
uint64_t earliest(uint64_t a, uint64_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return std::min(a, b);
}

uint64_t deadline_after(uint64_t ms) {
    // A value of 0 means no deadline; otherwise the result is an absolute monotonic time, e.g. 250
    // ms gives now + 250,000,000 ns.
    if (ms == 0) return 0;
    return IoContext::monotonic_ns() + ms * 1000000ull;
}

void sleep_ns(uint64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
    // On interruption, clock_nanosleep writes the remaining time back into ts, so the loop resumes
    // with what is left instead of restarting the full wait.
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

Key32 fresh_secret() {
    Key32 s{};
    random_bytes(s);
    return s;
}

// A TCP connection to `address` that gives up after `timeout_ms` (0: the system's own limit).
Result<Socket> connect_with_timeout(const SocketAddress& address, uint64_t timeout_ms) {
    // The socket is non-blocking so the connect can be bounded by poll; it is switched back to
    // blocking once connected.
    Socket s(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!s.valid()) return fail(EngineError::CannotConnect);
    int rc = ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    // EINPROGRESS (or EINTR) means the connect is still pending; any other error fails at once.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return fail(EngineError::CannotConnect);
    if (rc != 0) {
        const uint64_t deadline = deadline_after(timeout_ms);
        for (;;) {
            int wait_ms = -1;
            if (deadline != 0) {
                const uint64_t now = IoContext::monotonic_ns();
                if (now >= deadline) return fail(EngineError::CannotConnect);
                // The wait is rounded up to whole milliseconds so poll does not wake just before
                // the deadline: 1.2 ms left gives 2 ms.
                wait_ms = static_cast<int>((deadline - now + 999999) / 1000000);
            }
            pollfd p{s.fd(), POLLOUT, 0};
            const int r = ::poll(&p, 1, wait_ms);
            if (r < 0 && errno == EINTR) continue;
            // A poll time-out (r == 0) loops back so the deadline check above ends it; with no
            // deadline, poll waits indefinitely (-1).
            if (r <= 0) continue;
            int err = 0;
            socklen_t len = sizeof err;
            // Writability alone does not show success; SO_ERROR carries the outcome of the pending
            // connect.
            if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
                return fail(EngineError::CannotConnect);
            break;
        }
    }
    const int flags = ::fcntl(s.fd(), F_GETFL);
    // Back in blocking mode, later reads and writes rely on poll deadlines and socket time-outs
    // instead.
    if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(EngineError::CannotConnect);
    return s;
}

}  // namespace

bool GrowBuffer::reserve(size_t n) {
    if (n <= cap_) return true;
    const size_t want = n + n / 2 + 128;
    // The old contents are dropped rather than copied. Example: n = 1000 gives a capacity of 1000
    // + 500 + 128 = 1628.
    std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[want]);
    if (!fresh) return false;
    data_ = std::move(fresh);  // contents are scratch: nothing to keep
    cap_ = want;
    return true;
}

Result<SocketAddress> parse_link_address(std::string_view text) {
    // Splitting at the last ':' keeps the colons of an IPv6 host: "[::1]:8080" gives host "[::1]"
    // and port 8080, and the brackets are stripped below.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(EngineError::BadAddress);
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    // At most five digits keeps the accumulated value small, and the range check below still
    // rejects 65536..99999.
    if (port_text.empty() || port_text.size() > 5) return fail(EngineError::BadAddress);
    uint32_t port = 0;
    for (char ch : port_text) {
        if (ch < '0' || ch > '9') return fail(EngineError::BadAddress);
        port = port * 10 + static_cast<uint32_t>(ch - '0');
    }
    if (port > 65535) return fail(EngineError::BadAddress);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return fail(EngineError::BadAddress);
    auto a = parse_ip_address(host, static_cast<uint16_t>(port));
    if (!a) return fail(EngineError::BadAddress);
    return *a;
}

void tune_link_socket(int fd) {
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    const int idle = 20, interval = 5, count = 6;  // probes after 20 s of silence; gone after 50 s
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

LinkKeys derive_link_keys(const PairingKey& key, const Key32& shared, const Key32& transcript, bool initiator) {
    auto expand = [&](std::string_view label) {
        // The info string is the first three label bytes followed by the 32-byte transcript, 35
        // bytes in all.
        uint8_t info[3 + 32];
        std::memcpy(info, label.data(), 3);
        std::memcpy(info + 3, transcript.data(), 32);
        Key32 out{};
        hkdf_sha256(key, shared, info, out);
        return out;
    };
    const Key32 c2s = expand("c2s"), s2c = expand("s2c");
    return initiator ? LinkKeys{c2s, s2c} : LinkKeys{s2c, c2s};
}

Key32 link_transcript(const Key32& initiator_public, const Key32& responder_public) {
    Blake2s h;
    h.update(bytes_of(kTranscriptLabel));
    h.update(initiator_public);
    h.update(responder_public);
    return h.finish();
}

Result<std::unique_ptr<LinkConnection>> LinkConnection::create(Socket socket, std::string peer) {
    // Allocations use nothrow so that a failure returns OutOfMemory instead of throwing.
    std::unique_ptr<LinkConnection> c(new (std::nothrow) LinkConnection());
    if (!c) return fail(EngineError::OutOfMemory);
    c->rbuf_.reset(new (std::nothrow) uint8_t[kLinkIoBufferSize]);
    c->wbuf_.reset(new (std::nothrow) uint8_t[kLinkIoBufferSize]);
    if (!c->rbuf_ || !c->wbuf_) return fail(EngineError::OutOfMemory);
    c->socket_ = std::move(socket);
    c->peer_ = std::move(peer);
    tune_link_socket(c->socket_.fd());
    return c;
}

LinkConnection::~LinkConnection() {
    // Session keys do not outlive the connection.
    wipe_secret(send_key_);
    wipe_secret(recv_key_);
}

Status LinkConnection::set_send_timeout(uint64_t ms) { return set_socket_timeouts(socket_.fd(), 0, ms); }

void LinkConnection::install_keys(const Key32& send_key, const Key32& recv_key) {
    send_key_ = send_key;
    recv_key_ = recv_key;
    // Each side's nonces restart at 0, so both peers must install keys at the same point in the
    // byte stream.
    send_counter_ = 0;
    recv_counter_ = 0;
    ready_ = true;
}

Status LinkConnection::read_exact(uint8_t* dst, size_t n, uint64_t deadline) {
    // The per-call deadline is combined with the connection-wide deadline_ns. With neither set,
    // recv blocks, subject only to socket time-outs.
    deadline = earliest(deadline, deadline_ns);
    size_t got = 0;
    while (got < n) {
        // Buffered bytes are served first; a refill may read past n, and the surplus is kept for
        // the next call.
        if (rpos_ < rlen_) {
            const size_t k = std::min(n - got, rlen_ - rpos_);
            std::memcpy(dst + got, rbuf_.get() + rpos_, k);
            rpos_ += k;
            got += k;
            continue;
        }
        if (deadline != 0) {
            const uint64_t now = IoContext::monotonic_ns();
            if (now >= deadline) return fail(EngineError::TimedOut);
            pollfd p{socket_.fd(), POLLIN, 0};
            // The wait is rounded up to milliseconds and capped at 2^30 ms so it fits in an int.
            const int r = ::poll(&p, 1, static_cast<int>(std::min<uint64_t>((deadline - now + 999999) / 1000000, 1u << 30)));
            if (r < 0 && errno != EINTR) return fail(EngineError::ReadFailed);
            // A poll time-out or interruption loops back to the deadline check.
            if (r <= 0) continue;
        }
        // Large remainders go straight to their destination; small reads refill the buffer.
        const bool direct = n - got >= kLinkIoBufferSize;
        uint8_t* target = direct ? dst + got : rbuf_.get();
        const size_t room = direct ? n - got : kLinkIoBufferSize;
        // A direct read may return fewer bytes than asked; the loop keeps reading until n bytes
        // have arrived.
        const ssize_t r = ::recv(socket_.fd(), target, room, 0);
        if (r == 0) return fail(EngineError::EndOfStream);
        if (r < 0) {
            if (errno == EINTR) continue;
            // A socket-level receive time-out surfaces as EAGAIN and is reported as TimedOut.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(EngineError::TimedOut);
            return fail(EngineError::ReadFailed);
        }
        if (direct) {
            got += static_cast<size_t>(r);
        } else {
            rpos_ = 0;
            rlen_ = static_cast<size_t>(r);
        }
    }
    return {};
}

Status LinkConnection::flush() {
    if (wlen_ == 0) return {};
    const size_t n = wlen_;
    // wlen_ is cleared before the send, so bytes that failed to go out are not sent again on a
    // later flush.
    wlen_ = 0;
    return send_all(socket_.fd(), wbuf_.get(), n);
}

Status LinkConnection::write_buffered(const uint8_t* p, size_t n) {
    // When the data does not fit in the space left, the buffer is flushed first. A write of 64 KiB
    // or more then bypasses the buffer entirely.
    if (n > kLinkIoBufferSize - wlen_) {
        if (auto s = flush(); !s) return s;
        if (n >= kLinkIoBufferSize) return send_all(socket_.fd(), p, n);
    }
    std::memcpy(wbuf_.get() + wlen_, p, n);
    wlen_ += n;
    return {};
}

Status LinkConnection::send(LinkMessageType type, std::span<const uint8_t> a, std::span<const uint8_t> b) {
    const size_t payload = a.size() + b.size();
    if (payload > kLinkPayloadMax) return fail(EngineError::FrameTooLarge);
    // The 25 extra bytes are the 8-byte clock, the type byte and the 16-byte tag. A 100-byte
    // payload gives L = 125 and 129 bytes on the wire.
    const uint32_t L = static_cast<uint32_t>(payload + kLinkFrameMin);
    if (!sealed_.reserve(4 + size_t(L))) return fail(EngineError::OutOfMemory);
    uint8_t head[9];
    put_u64(head, IoContext::monotonic_ns());
    head[8] = static_cast<uint8_t>(type);
    uint8_t* frame = sealed_.data();
    put_u32(frame, L);
    // The four length bytes are the additional data, so a length altered in transit fails
    // authentication at the receiver. The ciphertext and tag follow the length field in the frame.
    seal_ctx_.seal(send_key_, nonce_of(send_counter_), {frame, 4}, {{head, 9}, a, b}, frame + 4);
    ++send_counter_;  // used even when the write below fails
    if (auto s = write_buffered(frame, 4 + size_t(L)); !s) return s;
    return flush();
}

Result<LinkMessage> LinkConnection::recv() {
    uint8_t len_bytes[4];
    // Waiting for a frame to begin may be unbounded (an idle peer); once it has begun, the
    // rest must follow within the transfer limit.
    if (auto s = read_exact(len_bytes, 1, deadline_after(idle_timeout_ms)); !s) return fail(s.error());
    const uint64_t transfer = deadline_after(transfer_timeout_ms);
    if (auto s = read_exact(len_bytes + 1, 3, transfer); !s) return fail(s.error());
    const uint32_t L = get_u32(len_bytes);
    // The length is checked before any allocation, so a peer cannot force buffers larger than
    // max_frame.
    if (L < kLinkFrameMin || L > kLinkFrameMax || L > max_frame) return fail(EngineError::BadFrame);
    if (!sealed_.reserve(L) || !plain_.reserve(L)) return fail(EngineError::OutOfMemory);
    if (auto s = read_exact(sealed_.data(), L, transfer); !s) return fail(s.error());
    // The nonce is the expected receive counter, so a replayed, dropped or reordered frame fails
    // to open.
    if (auto s = open_ctx_.open(recv_key_, nonce_of(recv_counter_), {len_bytes, 4}, {sealed_.data(), L}, plain_.data());
        !s)
        return fail(s.error());
    ++recv_counter_;
    const uint8_t* plain = plain_.data();
    if (delay_ns != 0) {
        // Never longer than the configured delay, whatever the sender's clock says.
        const uint64_t sent = get_u64(plain);
        const uint64_t target = sent > UINT64_MAX - delay_ns ? UINT64_MAX : sent + delay_ns;
        const uint64_t now = IoContext::monotonic_ns();
        if (now < target) sleep_ns(std::min(target - now, delay_ns));
    }
    const uint8_t type = plain[8];
    if (type < 1 || type > 8) return fail(EngineError::BadFrame);
    // The payload starts after the 9 header bytes and is L - 25 bytes long.
    return LinkMessage{static_cast<LinkMessageType>(type), {plain + 9, size_t(L) - kLinkFrameMin}};
}

Status LinkConnection::initiate_handshake(const PairingKey& key, uint64_t timeout_ms) {
    // The ephemeral secret is wiped as soon as the shared secret has been computed, on the success
    // and the failure path alike.
    Key32 secret = fresh_secret();
    const Key32 own = x25519_public_key(secret);
    uint8_t hello[36];
    std::memcpy(hello, kHelloMagic.data(), 4);
    std::memcpy(hello + 4, own.data(), 32);
    if (auto s = write_buffered(hello, sizeof hello); !s) return s;
    if (auto s = flush(); !s) return s;
    Key32 theirs{};
    // Any failure to read the 32-byte reply, including a time-out or the peer closing, is reported
    // as PeerRejected.
    if (!read_exact(theirs.data(), theirs.size(), deadline_after(timeout_ms))) return fail(EngineError::PeerRejected);
    auto shared = x25519_shared(secret, theirs);
    wipe_secret(secret);
    if (!shared) return fail(shared.error());
    const LinkKeys keys = derive_link_keys(key, *shared, link_transcript(own, theirs), true);
    install_keys(keys.send, keys.recv);
    return {};
}

Status LinkConnection::respond_handshake(const PairingKey& key) {
    uint8_t hello[36];
    // No deadline of its own is passed, but deadline_ns still bounds the wait through read_exact.
    if (auto s = read_exact(hello, sizeof hello, 0); !s) return s;
    if (std::memcmp(hello, kHelloMagic.data(), 4) != 0) return fail(EngineError::BadMagic);
    Key32 theirs{};
    std::memcpy(theirs.data(), hello + 4, 32);
    Key32 secret = fresh_secret();
    const Key32 own = x25519_public_key(secret);
    auto shared = x25519_shared(secret, theirs);
    wipe_secret(secret);
    if (!shared) return fail(shared.error());
    // The transcript takes the initiator's key first, so both sides hash the same bytes even
    // though each passes its own key in a different position.
    const LinkKeys keys = derive_link_keys(key, *shared, link_transcript(theirs, own), false);
    if (auto s = write_buffered(own.data(), own.size()); !s) return s;
    if (auto s = flush(); !s) return s;
    install_keys(keys.send, keys.recv);
    return {};
}

Result<std::unique_ptr<LinkConnection>> link_connect(std::string_view address, const PairingKey& key,
                                                     uint64_t delay_ns, const LinkTimeouts& timeouts) {
    auto addr = parse_link_address(address);
    if (!addr) return fail(addr.error());
    auto sock = connect_with_timeout(*addr, timeouts.connect_ms);
    if (!sock) return fail(sock.error());
    auto conn = LinkConnection::create(std::move(*sock), std::string(address));
    if (!conn) return fail(conn.error());
    (*conn)->delay_ns = delay_ns;
    if (auto s = (*conn)->initiate_handshake(key, timeouts.handshake_ms); !s) return fail(s.error());
    return std::move(*conn);
}

}  // namespace orvo

#pragma once

// The link channel: an encrypted, mutually authenticated TCP connection between a coordinator
// (or the status command) and a worker.
//
// Handshake: the initiator sends "ORL1" and its X25519 public key (36 bytes), the responder
// answers with its own (32 bytes). Both derive a send and a receive key from the shared
// secret, a BLAKE2s transcript of the two public keys and the 16-byte pairing key. There is no
// key confirmation: peers with different pairing keys complete the handshake and the first
// sealed frame then fails to authenticate at its receiver.
//
// Frames: u32 little-endian length L (25 .. 64 MiB), then ChaCha20-Poly1305 of [sender's
// monotonic clock u64, message type u8, payload] with the direction's key, the nonce 0^4 ||
// counter (u64 LE) and the 4 length bytes as additional data, then the 16-byte tag.
//
// Ownership and threads: a LinkConnection owns its socket and buffers and is used by one
// thread at a time. After any error of `send` or `recv` (except FrameTooLarge) the connection
// is unusable: close it.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net.h"
#include "link/crypto.h"
#include "link/messages.h"
#include "link/pairing.h"

namespace orvo {

inline constexpr uint32_t kLinkFrameMin = 25;                  // L of an empty payload
inline constexpr uint32_t kLinkFrameMax = 67108864;            // 64 MiB after the length field
inline constexpr size_t kLinkPayloadMax = kLinkFrameMax - 25;  // 67,108,839 bytes
inline constexpr size_t kLinkIoBufferSize = 65536;

// Time limits of a link connection (milliseconds; 0 = none).
struct LinkTimeouts {
    uint64_t connect_ms = 10000;     // the TCP connection of an initiator
    uint64_t handshake_ms = 10000;   // an initiator's wait for the responder's public key
};

// A byte buffer that only grows (to 1.5 x the needed size + 128) and keeps its capacity.
class GrowBuffer {
public:
    uint8_t* data() { return data_.get(); }
    size_t capacity() const { return cap_; }
    // False (nothing changed) when the memory cannot be had.
    bool reserve(size_t n);

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t cap_ = 0;
};

struct LinkMessage {
    LinkMessageType type{};
    std::span<const uint8_t> payload;  // valid until the next recv on the connection
};

class LinkConnection {
public:
    // Takes over a connected socket; `peer` names the other end in messages. OutOfMemory.
    static Result<std::unique_ptr<LinkConnection>> create(Socket socket, std::string peer);
    ~LinkConnection();
    LinkConnection(const LinkConnection&) = delete;
    LinkConnection& operator=(const LinkConnection&) = delete;

    // Seals and sends one message whose payload is `a` followed by `b`, flushed before it
    // returns. FrameTooLarge (nothing sent, counter unchanged) for a payload of 67,108,840
    // bytes or more; otherwise a socket write error (WriteFailed, TimedOut).
    Status send(LinkMessageType type, std::span<const uint8_t> a = {}, std::span<const uint8_t> b = {});
    // Receives the next message. EndOfStream (peer closed), ReadFailed, TimedOut (a limit
    // below expired), BadFrame (length out of range, or a type outside 1..8), AuthFailed (tag
    // mismatch: wrong key, tampering, replay, reordering), OutOfMemory.
    Result<LinkMessage> recv();

    // Handshake halves. The initiator's is part of `link_connect`; the responder runs this on
    // an accepted connection: BadMagic, BadPeerKey, EndOfStream, ReadFailed, TimedOut, or a
    // write error. Keys are installed (counters at 0) only after its reply was flushed.
    Status respond_handshake(const PairingKey& key);

    // --- settings ---
    uint64_t delay_ns = 0;                  // emulated one-way delay applied on receipt; 0 = off
    uint32_t max_frame = kLinkFrameMax;     // largest length field accepted (BadFrame above)
    uint64_t idle_timeout_ms = 0;           // wait for a frame to begin; 0 = forever
    uint64_t transfer_timeout_ms = 0;       // the rest of a frame once its first byte arrived
    uint64_t deadline_ns = 0;               // monotonic time after which every read fails (0 = none)
    // Send time-out of the socket (SO_SNDTIMEO); 0 = none. TimedOut when it expires.
    Status set_send_timeout(uint64_t ms);

    const std::string& peer() const { return peer_; }
    int fd() const { return socket_.fd(); }
    uint64_t send_counter() const { return send_counter_; }
    uint64_t recv_counter() const { return recv_counter_; }
    bool ready() const { return ready_; }

    // Installs session keys with both counters at 0 (tests build peers with known keys).
    void install_keys(const Key32& send_key, const Key32& recv_key);
    // Initiator side of the handshake over the connected socket (used by link_connect).
    Status initiate_handshake(const PairingKey& key, uint64_t timeout_ms);

private:
    LinkConnection() = default;
    Status read_exact(uint8_t* dst, size_t n, uint64_t deadline_ns);
    Status write_buffered(const uint8_t* p, size_t n);
    Status flush();

    Socket socket_;
    std::string peer_;
    std::unique_ptr<uint8_t[]> rbuf_, wbuf_;  // 64 KiB each
    size_t rpos_ = 0, rlen_ = 0, wlen_ = 0;
    uint64_t send_counter_ = 0, recv_counter_ = 0;
    Key32 send_key_{}, recv_key_{};
    bool ready_ = false;
    GrowBuffer plain_, sealed_;
    Aead seal_ctx_, open_ctx_;
};

// Splits "a.b.c.d:port", "[v6]:port" (or "v6:port") at its last ':' into a socket address;
// host names are never resolved. BadAddress for anything else.
Result<SocketAddress> parse_link_address(std::string_view text);

// TCP_NODELAY and keepalive (a vanished peer is noticed within about a minute).
void tune_link_socket(int fd);

// Connects and runs the initiator's handshake. BadAddress, CannotConnect, OutOfMemory, a write
// error, PeerRejected (no answer to the hello), BadPeerKey.
Result<std::unique_ptr<LinkConnection>> link_connect(std::string_view address, const PairingKey& key,
                                                     uint64_t delay_ns, const LinkTimeouts& timeouts = {});

// The two session keys: HKDF-SHA-256 with the pairing key as salt, the X25519 shared secret
// as input key material and "c2s" (or "s2c") || transcript as info. The initiator sends with
// c2s and receives with s2c; the responder the other way round.
struct LinkKeys {
    Key32 send, recv;
};
LinkKeys derive_link_keys(const PairingKey& key, const Key32& shared, const Key32& transcript, bool initiator);

// BLAKE2s-256 of "orvo-link v1" || initiator's public key || responder's public key.
Key32 link_transcript(const Key32& initiator_public, const Key32& responder_public);

}  // namespace orvo

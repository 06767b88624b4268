// What a link peer sends, read with a fixed pairing key and fixed session keys. The first byte
// picks what the rest is:
//   0  raw bytes at a responder: the handshake ("ORL1", public key), then frames;
//   1  raw bytes at a connection with the session keys installed: frames;
//   2  messages, sealed here with the session keys, so the frames authenticate and their
//      payloads reach the message parsers: records of (type u8, length u16 LE, payload).
// Received payloads go through the parsers of their type (set-up, forward header, rows with
// f32 and f16 values, texts).

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "link/channel.h"
#include "link/messages.h"
#include "link_records.h"
#include "targets.h"

namespace orvo::fuzz {
namespace {

constexpr PairingKey kPairing = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr Key32 kToReader = {0x11, 0x22, 0x33};
constexpr Key32 kToWriter = {0x44, 0x55, 0x66};
constexpr uint64_t kRowWidth = 8;

void write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t k = ::write(fd, p, n);
        if (k <= 0) __builtin_trap();
        p += k;
        n -= static_cast<size_t>(k);
    }
}

void read_payload(const LinkMessage& m, std::vector<float>& rows) {
    const std::span<const uint8_t> p = m.payload;
    switch (m.type) {
    case LinkMessageType::setup:
        if (auto s = decode_link_setup(p)) (void)encode_link_setup(*s);
        break;
    case LinkMessageType::forward:
        if (p.size() >= kLinkForwardHeaderSize) (void)decode_forward_header(p.data());
        break;
    case LinkMessageType::rows:
        // As the coordinator reads a reply: the row count, then exactly that many rows.
        if (p.size() < 4) break;
        for (uint64_t es : {2, 4}) {
            const uint64_t n = get_u32(p.data());
            if (n > kLinkMaxBatch || p.size() != 4 + n * kRowWidth * es) continue;
            rows.resize(n * kRowWidth);
            rows_from_wire(p.data() + 4, n * kRowWidth, es == 2, rows.data());
        }
        break;
    default: {
        volatile size_t keep = std::min<size_t>(p.size(), kLinkRefusalKept);
        (void)keep;
    }
    }
}

}  // namespace

int link_frames(const uint8_t* data, size_t size) {
    if (size < 1 || size > 131072) return 0;
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
    auto reader = LinkConnection::create(Socket(fds[0]), "fuzz peer");
    if (!reader) __builtin_trap();
    LinkConnection& r = **reader;
    if (mode == 2) {
        auto writer = LinkConnection::create(Socket(fds[1]), "fuzz writer");
        if (!writer) __builtin_trap();
        (*writer)->install_keys(kToReader, kToWriter);
        r.install_keys(kToWriter, kToReader);
        // At most 256 messages of 16 KiB in all: every sealed frame must fit in the socket's
        // buffer, as nobody reads while they are written.
        size = std::min<size_t>(size, 16384);
        send_link_records(**writer, data, size, 256);
        ::shutdown(fds[1], SHUT_WR);
        std::vector<float> rows;
        while (auto m = r.recv()) read_payload(*m, rows);
        return 0;  // the writer closes its end
    }
    write_all(fds[1], data, size);
    ::shutdown(fds[1], SHUT_WR);
    bool ready = true;
    if (mode == 0) ready = static_cast<bool>(r.respond_handshake(kPairing));
    else r.install_keys(kToWriter, kToReader);
    std::vector<float> rows;
    if (ready)
        while (auto m = r.recv()) read_payload(*m, rows);
    ::close(fds[1]);
    return 0;
}

}  // namespace orvo::fuzz

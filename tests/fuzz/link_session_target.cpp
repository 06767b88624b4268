// A link worker's session after the handshake, as a coordinator drives it: the input's first
// 57 bytes are the set-up (its model fingerprint replaced by the worker's, so the rest of it
// is checked), then records of (type u8, length u16 LE, payload) are sealed with fixed session
// keys and sent, at most 32 of 16 KiB in all. The worker checks the set-up, loads the layers
// it names (a tiny model written with the seeds) and parses and runs each forward request.
//
// The model file: $ORVO_FUZZ_LINK_MODEL (scripts/fuzz and the replay test set it).

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/writer.h"
#include "link/channel.h"
#include "link/messages.h"
#include "link/worker.h"
#include "link/worker_internal.h"
#include "link_records.h"
#include "targets.h"

namespace orvo::fuzz {
namespace {

constexpr Key32 kToWorker = {0x21, 0x43, 0x65};
constexpr Key32 kToCoordinator = {0x87, 0xA9, 0xCB};

LinkWorker& worker() {
    static IoContext io;
    static std::string out_text;
    static Writer out(&out_text);
    static std::unique_ptr<LinkWorker> w = [] {
        const char* path = std::getenv("ORVO_FUZZ_LINK_MODEL");
        if (path == nullptr) __builtin_trap();
        auto opened = link_worker_open(io, path, PairingKey{}, 0, 1, &out);
        if (!opened) __builtin_trap();
        return std::move(*opened);
    }();
    out_text.clear();
    return *w;
}

}  // namespace

int link_session(const uint8_t* data, size_t size) {
    if (size < kLinkSetupSize) return 0;
    LinkWorker& w = worker();
    LinkSetup setup = *decode_link_setup({data, kLinkSetupSize});
    setup.fingerprint = w.model_id;
    data += kLinkSetupSize;
    size = std::min<size_t>(size - kLinkSetupSize, 16384);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
    auto session = LinkConnection::create(Socket(fds[0]), "fuzz coordinator");
    auto coordinator = LinkConnection::create(Socket(fds[1]), "fuzz worker");
    if (!session || !coordinator) __builtin_trap();
    (*session)->install_keys(kToCoordinator, kToWorker);
    (*coordinator)->install_keys(kToWorker, kToCoordinator);
    // Everything is sent before the worker reads; the worker's replies (at most 32 of rows)
    // wait in the socket buffer.
    send_link_records(**coordinator, data, size, 32);
    ::shutdown(fds[1], SHUT_WR);
    {
        std::lock_guard<std::mutex> lock(w.session_lock);
        serve_coordinator(w, **session, setup);
    }
    return 0;
}

}  // namespace orvo::fuzz

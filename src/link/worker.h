#pragma once

// The worker side of the link: `LinkWorker`, the state a worker's accept loop and its session
// threads share, the accept loop, and the session thread that serves one connection
// (handshake, status queries, one coordinator set-up, forward requests).
//
// Threads: the accept loop runs on the caller's thread; every accepted connection gets a
// detached thread (16 MiB stack). Sessions are serialised by the session lock: the model, its
// range and the output writer are used only under it. At most 16 connections may be in the
// handshake (accepted, first message not yet authenticated) at once, 4 from one source
// address; at the bound the longest-waiting one (of at least a second) is closed to make room,
// or the newcomer waits in the accept loop's line until one can be, the sources taking turns
// (handshake_gate.h).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/io.h"
#include "common/net.h"
#include "common/writer.h"
#include "cpu/worker_pool.h"
#include "link/handshake_gate.h"
#include "link/messages.h"
#include "link/pairing.h"
#include "model/cpu_model.h"
#include "model/gguf.h"

namespace orvo {

// Time limits of a worker's connections (milliseconds; 0 = none).
struct LinkWorkerLimits {
    // From accept to an authenticated first message: a peer that does not complete the
    // handshake and send a valid first frame in time is dropped, so idle connections cannot
    // hold the handshake places.
    uint64_t first_message_ms = 10000;
    // Once a frame has begun, the rest must arrive within this time (an authenticated
    // coordinator may stay idle between frames for as long as it likes).
    uint64_t frame_ms = 60000;
    // A reply that the coordinator does not take within this time ends the session.
    uint64_t send_ms = 60000;
    // The handshake places: how many, how many per source address, the age under which a
    // connection is never closed to make room for another, and how many accepted connections
    // may wait for a place (per source address and in all).
    HandshakeGateLimits handshake;
};

struct LinkWorker {
    IoContext* io = nullptr;
    GgufFile file;
    std::unique_ptr<WorkerPool> pool;
    uint64_t delay_ns = 0;
    Writer* out = nullptr;               // borrowed; written under the session lock
    ModelFingerprint model_id{};
    PairingKey key{};
    LinkWorkerLimits limits;

    // Under the session lock: the layers of the last accepted set-up.
    std::mutex session_lock;
    std::unique_ptr<CpuModel> model;
    uint32_t loaded_first = 0, loaded_end = 0, loaded_ctx = 0;

    HandshakeGate handshakes;   // the places of connections in the handshake
    RejectionLog rejections;    // warnings of rejected handshakes, at most one line a second
    std::atomic<uint32_t> live_sessions{0};  // session threads still running (tests wait on it)

    ~LinkWorker();
};

// Opens the model file, computes its fingerprint and starts the compute pool (`threads` 0:
// the CPUs of the affinity mask). Errors: those of open_gguf, worker_pool_init, OutOfMemory.
Result<std::unique_ptr<LinkWorker>> link_worker_open(IoContext& io, const std::string& model_path,
                                                     const PairingKey& key, uint64_t delay_ns, uint64_t threads,
                                                     Writer* out);

// Listens on a numeric "a.b.c.d:port" or "[v6]:port" (backlog 128). BadAddress, or the
// socket's error (AddressInUse, AccessDenied, ...).
Result<Socket> link_worker_listen(const std::string& address);

// Accepts connections until `stop` is set (never, for the command) and hands each that gets a
// handshake place to a detached session thread. It never stops accepting: a connection waiting
// for a place is kept in a `WaitingLine` (within its source's and the line's bounds; past them
// a connection is closed at once), and places go round the sources. Writes the count of
// left-out rejection warnings when it is due. Returns when `stop` is set and the listener has
// been shut down.
void link_worker_accept_loop(LinkWorker& worker, const Socket& listener, const std::atomic<bool>* stop = nullptr);

// Serves one accepted connection on the calling thread (the body of a session thread). The
// caller has given it the handshake place `ticket`; this ends the place once the handshake and
// first message are over (or have failed), before the socket is closed.
void link_worker_session(LinkWorker& worker, Socket socket, std::string peer, uint64_t ticket);

// "layers <L>, width <W>, threads <T>, ram <M> MiB, serving layers <first>..<end>", or
// "model not supported"; empty when it would not fit 256 bytes. Call under the session lock.
std::string link_worker_status_text(LinkWorker& worker);

}  // namespace orvo

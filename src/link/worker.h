#pragma once

// The worker side of the link: `LinkWorker`, the state a worker's accept loop and its session
// threads share, the accept loop, and the session thread that serves one connection
// (handshake, status queries, one coordinator set-up, forward requests).
//
// Threads: the accept loop runs on the caller's thread; every accepted connection gets a
// detached thread (16 MiB stack). Sessions are serialised by the session lock: the model, its
// range and the output writer are used only under it. At most 16 connections may be in the
// handshake (accepted, first message not yet authenticated) at once; more are closed at once.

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
#include "link/messages.h"
#include "link/pairing.h"
#include "model/cpu_model.h"
#include "model/gguf.h"

namespace orvo {

inline constexpr uint32_t kLinkHandshakeSlots = 16;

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

    std::atomic<uint32_t> in_handshake{0};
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

// Accepts connections until `stop` is set (never, for the command) and hands each to a
// detached session thread. Returns when `stop` is set and the listener has been shut down.
void link_worker_accept_loop(LinkWorker& worker, const Socket& listener, const std::atomic<bool>* stop = nullptr);

// Serves one accepted connection on the calling thread (the body of a session thread). The
// caller has counted it as in handshake; this releases that count exactly once.
void link_worker_session(LinkWorker& worker, Socket socket, std::string peer);

// "layers <L>, width <W>, threads <T>, ram <M> MiB, serving layers <first>..<end>", or
// "model not supported"; empty when it would not fit 256 bytes. Call under the session lock.
std::string link_worker_status_text(LinkWorker& worker);

}  // namespace orvo

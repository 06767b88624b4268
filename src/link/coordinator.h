#pragma once

// The coordinator's side of a split model: one connection and set-up exchange per worker, and
// `link_forward`, which the CPU forward pass calls after the coordinator's own layers to run
// the workers' layers on its hidden rows. They plug into the session loader through
// `SessionPlugins` (`link_session_plugins`).
//
// Threads: the peers are used by the thread that loads the session, then by the one thread
// that runs the session's forward passes; they take no locks.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/io.h"
#include "link/channel.h"
#include "model/session.h"

namespace orvo {

// Time limits of a coordinator's connections (milliseconds). A worker that stops answering
// cannot hold a coordinator forever; a vanished one is noticed sooner through keepalive.
struct LinkCoordinatorLimits {
    uint64_t setup_reply_ms = 120000;    // a worker's answer to the set-up (it may be loading layers)
    uint64_t forward_reply_ms = 600000;  // a worker's answer to a forward request
    uint64_t frame_ms = 60000;           // the rest of a frame once it began
    uint64_t send_ms = 60000;            // a request the worker does not take
};

// One connected worker.
class CoordinatorPeer final : public LinkPeer {
public:
    CoordinatorPeer(std::unique_ptr<LinkConnection> connection, uint64_t width, uint64_t first, uint64_t end, bool f16);
    // Sends the end message unless the link has failed, then closes the connection.
    ~CoordinatorPeer() override;

    // Runs this worker's layers on `n` rows of `x` (output mode 0, 1 or 2 for this worker).
    // Errors: the link's, unmapped (the caller keeps them as the sticky error).
    Status forward(float* x, uint64_t n, uint64_t position, uint8_t mode, bool image, const RemoteForwardExtras& extras);

    uint64_t first_layer() const { return first_; }
    uint64_t end_layer() const { return end_; }
    uint64_t in_flight() const { return in_flight_; }
    EngineError sticky_error() const { return sticky_; }
    void set_sticky_error(EngineError e) { sticky_ = e; }
    uint64_t round_trip_ns() const { return round_trip_ns_; }
    uint64_t request_count() const { return requests_; }
    LinkConnection& connection() { return *connection_; }

private:
    // Receives one rows reply whose contents are not needed (an earlier output-mode-0 request).
    Status drain_one();

    std::unique_ptr<LinkConnection> connection_;
    uint64_t width_;
    uint64_t in_flight_ = 0;
    uint64_t first_, end_;
    uint64_t round_trip_ns_ = 0, requests_ = 0;
    EngineError sticky_{};
    bool f16_;
    GrowBuffer body_;  // the request body, reused from one request to the next
};

// Connects to the worker at `address`, sends the set-up for layers [first, end) and waits for
// its answer. On failure `failure_text` holds the log text ("cannot reach <address>: <Name>",
// "<address>: <refusal>", ...). Errors: those of link_connect, PeerRejected (no answer: wrong
// pairing code or a closed connection), PeerError (a refusal), BadFrame, TimedOut, OutOfMemory.
Result<std::unique_ptr<LinkPeer>> link_connect_worker(const IoContext& io, const GgufFile& file,
                                                      const std::string& address, const std::array<uint8_t, 16>& key,
                                                      uint64_t delay_ns, uint64_t ctx, uint64_t first, uint64_t end,
                                                      bool fp16, std::string& failure_text);

// The remote-forward hook: the rows go to every worker in chain order (all rows back from all
// but the last, which answers as `mode` asks: nothing, the last row or all rows). A worker's
// failure is kept as its sticky error and returned from then on without sending it anything:
// EndOfStream, ReadFailed, WriteFailed and TimedOut become LinkDown; PeerError, BadFrame,
// AuthFailed and OutOfMemory stay as they are.
Status link_forward(void* peer_list, float* x, uint64_t count, uint64_t n, uint64_t position, uint8_t mode, bool image,
                    const RemoteForwardExtras& extras);

// The session loader's link hooks (link_connect_worker, link_forward).
void install_link_plugins(SessionPlugins& plugins);

}  // namespace orvo

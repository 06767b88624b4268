/*
 * Implements the coordinator side of a model split across worker machines. link_connect_worker
 * opens a connection, sends a set-up describing the model and the layer range [first, end), waits
 * for a ready answer and wraps the connection in a CoordinatorPeer. During inference link_forward
 * walks the peer list in chain order, calling each peer's forward on the same buffer, so one
 * worker's returned rows become the next one's input. A peer's failure is stored as its sticky
 * error and makes every later link_forward fail at once; output-mode-0 requests are pipelined,
 * leaving up to kMaxInFlight unread replies per peer.
 */
#include "link/coordinator.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "link/messages.h"
#include "model/model_config.h"

namespace orvo {

namespace {

// Default limits, shared by every worker connection.
constexpr LinkCoordinatorLimits kLimits;
// Forward requests with output mode 0 whose replies may stay unread when a forward returns.
constexpr uint64_t kMaxInFlight = 3;

std::string name_of(EngineError e) { return std::string(error_name(e)); }

// A broken connection is a lost link; other failures keep their names.
EngineError sticky_code(EngineError e) {
    // These are failures of the connection itself; e.g. a TimedOut from a stalled worker is
    // reported as LinkDown, while PeerError or BadFrame keep their names.
    switch (e) {
        case EngineError::EndOfStream:
        case EngineError::ReadFailed:
        case EngineError::WriteFailed:
        case EngineError::TimedOut:
        case EngineError::ConnectionResetByPeer:
        case EngineError::BrokenPipe:
            return EngineError::LinkDown;
        default:
            return e;
    }
}

}  // namespace

CoordinatorPeer::CoordinatorPeer(std::unique_ptr<LinkConnection> connection, uint64_t width, uint64_t first,
                                 uint64_t end, bool f16)
    : connection_(std::move(connection)), width_(width), first_(first), end_(end), f16_(f16) {}

// A peer with a sticky error gets no end message, just as it gets no further requests.
CoordinatorPeer::~CoordinatorPeer() {
    // Replies still owed for output-mode-0 requests are not read first.
    if (sticky_ == EngineError{} && connection_) (void)connection_->send(LinkMessageType::end);
}

// Counts down in_flight_ only on a rows reply. On any error the count is left as is, and
// link_forward then records a sticky error so the peer is not used again.
Status CoordinatorPeer::drain_one() {
    auto m = connection_->recv();
    if (!m) return fail(m.error());
    if (m->type == LinkMessageType::refusal) return fail(EngineError::PeerError);
    if (m->type != LinkMessageType::rows) return fail(EngineError::BadFrame);
    --in_flight_;
    return {};
}

Status CoordinatorPeer::forward(float* x, uint64_t n, uint64_t position, uint8_t mode, bool image,
                                const RemoteForwardExtras& extras) {
    // es is the wire size of one value: 2 bytes in half precision, 4 as float.
    const uint64_t es = f16_ ? 2 : 4;
    const bool with_ids = extras.ids.size() == n;
    // K/V rows of layers below this worker's range: the layers it shares them from.
    uint64_t selected = 0, kv_bytes = 0;
    // Each selected layer costs 4 bytes of layer number plus its K and V rows; e.g. with first_=8,
    // a layer-3 entry of 512 K values in fp16 adds 4 + 2*512*2 = 2052 bytes.
    for (const SharedKvRows& e : extras.shared_kv) {
        if (e.layer >= first_) continue;
        ++selected;
        kv_bytes += 4 + 2 * e.k.size() * es;
    }
    // The layer count travels in one byte, so more than 255 layers cannot be described.
    if (selected > 255) return fail(EngineError::BadBatch);
    const uint64_t rows_bytes = n * width_ * es;
    // Body layout: hidden rows, then one 4-byte token id per row if ids are given, then a count
    // byte and the K/V blocks. E.g. n=2, width 4096, f32, no ids or K/V: 2*4096*4 = 32768 bytes.
    const uint64_t size = rows_bytes + (with_ids ? 4 * n : 0) + (selected != 0 ? 1 + kv_bytes : 0);
    if (!body_.reserve(size)) return fail(EngineError::OutOfMemory);
    uint8_t* p = body_.data();
    rows_to_wire(x, n * width_, f16_, p);
    p += rows_bytes;
    if (with_ids) {
        for (uint64_t t = 0; t < n; ++t) put_u32(p + 4 * t, extras.ids[t]);
        p += 4 * n;
    }
    if (selected != 0) {
        *p++ = static_cast<uint8_t>(selected);
        for (const SharedKvRows& e : extras.shared_kv) {
            if (e.layer >= first_) continue;
            put_u32(p, static_cast<uint32_t>(e.layer));
            p += 4;
            rows_to_wire(e.k.data(), e.k.size(), f16_, p);
            p += e.k.size() * es;
            rows_to_wire(e.v.data(), e.k.size(), f16_, p);  // sized from the K list
            p += e.k.size() * es;
        }
    }
    // The flags tell the worker which optional sections follow the rows.
    const uint8_t flags = static_cast<uint8_t>((image ? kForwardEmbeddingRows : 0) | (with_ids ? kForwardTokenIds : 0) |
                                               (selected != 0 ? kForwardSharedKv : 0));
    const auto header =
        encode_forward_header({static_cast<uint32_t>(n), static_cast<uint32_t>(position), mode, flags});
    const uint64_t started = IoContext::monotonic_ns();
    if (auto s = connection_->send(LinkMessageType::forward, header, {body_.data(), size}); !s) return s;
    ++requests_;

    // Mode 0 wants no rows back: the reply stays unread and counted, and only when more than
    // kMaxInFlight are owed is the oldest read and discarded.
    if (mode == 0) {
        ++in_flight_;
        while (in_flight_ > kMaxInFlight)
            if (auto s = drain_one(); !s) return s;
        return {};
    }
    // Owed mode-0 replies are read first, so the next message received is the reply to this
    // request.
    while (in_flight_ > 0)
        if (auto s = drain_one(); !s) return s;
    auto reply = connection_->recv();
    if (!reply) return fail(reply.error());
    if (reply->type == LinkMessageType::refusal) return fail(EngineError::PeerError);
    if (reply->type != LinkMessageType::rows || reply->payload.size() < 4) return fail(EngineError::BadFrame);
    const uint64_t rows = get_u32(reply->payload.data());
    // Mode 1 expects only the last row, written back over row n-1 of x; mode 2 expects all n rows
    // over x. E.g. n=5, width 4096, fp16, mode 1: payload must be 4 + 1*4096*2 = 8196 bytes.
    const uint64_t expected = mode == 1 ? 1 : n;
    if (rows != expected || reply->payload.size() != 4 + rows * width_ * es) return fail(EngineError::BadFrame);
    float* into = mode == 1 ? x + (n - 1) * width_ : x;
    rows_from_wire(reply->payload.data() + 4, rows * width_, f16_, into);
    // Round-trip time adds up only for requests whose reply is read here, not for mode-0 requests.
    round_trip_ns_ += IoContext::monotonic_ns() - started;
    return {};
}

// Every failure path fills failure_text before returning, so the caller can log which worker
// failed and why.
Result<std::unique_ptr<LinkPeer>> link_connect_worker(const IoContext&, const GgufFile& file,
                                                      const std::string& address, const std::array<uint8_t, 16>& key,
                                                      uint64_t delay_ns, uint64_t ctx, uint64_t first, uint64_t end,
                                                      bool fp16, std::string& failure_text) {
    auto connected = link_connect(address, key, delay_ns);
    if (!connected) {
        failure_text = "cannot reach " + address + ": " + name_of(connected.error());
        return fail(connected.error());
    }
    std::unique_ptr<LinkConnection> c = std::move(*connected);
    auto cfg = read_model_config(file);
    if (!cfg) {
        failure_text = address + ": " + name_of(cfg.error());
        return fail(cfg.error());
    }
    LinkSetup setup;
    setup.fingerprint = link_model_id(file);
    // A context beyond the 32-bit field is clamped to UINT32_MAX.
    setup.context = static_cast<uint32_t>(std::min<uint64_t>(ctx, UINT32_MAX));
    setup.first_layer = static_cast<uint32_t>(first);
    setup.end_layer = static_cast<uint32_t>(end);
    setup.layer_count = static_cast<uint32_t>(cfg->block_count);
    setup.width = static_cast<uint32_t>(cfg->n_embd);
    setup.f16 = fp16 ? 1 : 0;
    (void)c->set_send_timeout(kLimits.send_ms);
    const auto bytes = encode_link_setup(setup);
    if (auto s = c->send(LinkMessageType::setup, bytes); !s) {
        failure_text = address + ": " + name_of(s.error());
        return fail(s.error());
    }
    // The set-up answer gets its own longer wait because the worker may load layers first; after
    // ready, the idle limit becomes forward_reply_ms.
    c->idle_timeout_ms = kLimits.setup_reply_ms;
    c->transfer_timeout_ms = kLimits.frame_ms;
    auto reply = c->recv();
    if (!reply) {
        if (reply.error() == EngineError::TimedOut) {
            failure_text = address + ": no answer to the set-up (TimedOut); the worker may be serving another coordinator";
            return fail(EngineError::TimedOut);
        }
        failure_text = address + ": the peer refused the pairing code (check the key) or closed the connection";
        return fail(EngineError::PeerRejected);
    }
    if (reply->type == LinkMessageType::refusal) {
        // Refusal text is cut to kLinkRefusalKept bytes before it goes into the log line.
        const size_t keep = std::min(reply->payload.size(), kLinkRefusalKept);
        failure_text = address + ": " + std::string(reinterpret_cast<const char*>(reply->payload.data()), keep);
        return fail(EngineError::PeerError);
    }
    if (reply->type != LinkMessageType::ready) {
        failure_text = address + ": BadFrame";
        return fail(EngineError::BadFrame);
    }
    c->idle_timeout_ms = kLimits.forward_reply_ms;
    // nothrow new turns an allocation failure into OutOfMemory rather than an exception.
    std::unique_ptr<LinkPeer> peer(new (std::nothrow) CoordinatorPeer(std::move(c), cfg->n_embd, first, end, fp16));
    if (!peer) {
        failure_text = address + ": OutOfMemory";
        return fail(EngineError::OutOfMemory);
    }
    return peer;
}

// peer_list must point to a LinkPeerList whose peers are all CoordinatorPeer objects, as
// link_connect_worker makes them.
Status link_forward(void* peer_list, float* x, uint64_t, uint64_t n, uint64_t position, uint8_t mode, bool image,
                    const RemoteForwardExtras& extras) {
    auto& list = *static_cast<LinkPeerList*>(peer_list);
    const size_t P = list.peers.size();
    // Only the low two bits of mode count, and 3 is treated as 2; e.g. mode 5 gives 1 and mode 7
    // gives 2.
    const uint8_t wanted = (mode & 3) == 3 ? 2 : (mode & 3);
    for (size_t i = 0; i < P; ++i) {
        auto& peer = static_cast<CoordinatorPeer&>(*list.peers[i]);
        if (peer.sticky_error() != EngineError{}) return fail(peer.sticky_error());
        // Every worker but the last hands all rows on to the next one.
        const uint8_t peer_mode = i + 1 == P ? wanted : 2;
        if (auto s = peer.forward(x, n, position, peer_mode, image, extras); !s) {
            // The mapped error is stored, so every later call fails at the check above without
            // sending this worker anything.
            peer.set_sticky_error(sticky_code(s.error()));
            return fail(peer.sticky_error());
        }
    }
    return {};
}

void install_link_plugins(SessionPlugins& plugins) {
    plugins.link_connect = link_connect_worker;
    plugins.link_forward = link_forward;
}

}  // namespace orvo

// The coordinator's side of splitting a model across link workers: the split checks, the
// worker connections (through the link subsystem's connector) and the local layers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "model/model_config.h"
#include "model/session.h"

namespace orvo {

namespace {

constexpr size_t kFailureTextMax = 200;

// Parses "a.b.c.d:port" or "[v6]:port" into a socket address; BadAddress otherwise.
Result<sockaddr_storage> parse_peer_address(const std::string& text, socklen_t& len) {
    sockaddr_storage ss{};
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size()) return fail(EngineError::BadAddress);
    std::string host = text.substr(0, colon);
    const std::string port_text = text.substr(colon + 1);
    uint64_t port = 0;
    for (char ch : port_text) {
        if (ch < '0' || ch > '9') return fail(EngineError::BadAddress);
        port = port * 10 + static_cast<uint64_t>(ch - '0');
        if (port > 65535) return fail(EngineError::BadAddress);
    }
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return fail(EngineError::BadAddress);
        host = host.substr(1, host.size() - 2);
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
        if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return fail(EngineError::BadAddress);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
        return ss;
    }
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return fail(EngineError::BadAddress);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    return ss;
}

// Without a link connector: checks only that the worker accepts a TCP connection.
Status probe_worker(const std::string& address) {
    socklen_t len = 0;
    auto addr = parse_peer_address(address, len);
    if (!addr) return fail(addr.error());
    int fd = ::socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(EngineError::SystemResources);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), len);
    } while (rc != 0 && errno == EINTR);
    ::close(fd);
    if (rc != 0) return fail(EngineError::CannotConnect);
    return fail(EngineError::NotImplemented);  // the link channel is not part of this build
}

void report_link_failure(const SessionOptions& o, const std::string& text) {
    const std::string kept = text.size() <= kFailureTextMax ? text : std::string();
    if (o.link_message != nullptr) *o.link_message = kept;
    log_error("Orvo Link: " + kept);
}

}  // namespace

Result<std::vector<uint64_t>> link_boundaries(uint64_t N, uint64_t P, const std::vector<uint64_t>& given,
                                              std::string& text) {
    std::vector<uint64_t> b;
    if (P == 0) {
        text.clear();
        return fail(EngineError::BadSplit);
    }
    if (!given.empty()) {
        if (given.size() != P) {
            text = "--link-layers needs " + std::to_string(P) + " boundary value(s) for " + std::to_string(P) +
                   " peer(s)";
            return fail(EngineError::BadSplit);
        }
        b = given;
    } else {
        b.resize(P);
        for (uint64_t i = 0; i < P; ++i) b[i] = (N * (i + 1) + (P + 1) / 2) / (P + 1);
    }
    uint64_t prev = 0;
    for (uint64_t v : b) {
        if (v <= prev || v >= N) {
            text = "bad layer split: boundaries must increase and stay inside 1.." + std::to_string(N == 0 ? 0 : N - 1);
            return fail(EngineError::BadSplit);
        }
        prev = v;
    }
    return b;
}

Status setup_link_coordinator(IoContext& io, const SessionOptions& o, ModelSession& s) {
    std::string text;
    auto cfg = read_model_config(s.gguf);
    if (!cfg) {
        report_link_failure(o, "");
        return fail(cfg.error());
    }
    const uint64_t P = o.link_peers.size();
    if (cfg->architecture == Architecture::Qwen35) {
        report_link_failure(o, "this model family cannot be split across machines yet");
        return fail(EngineError::BadSplit);
    }
    if (cfg->architecture == Architecture::Gemma4 && P >= 2) {
        report_link_failure(o, "Gemma 4 can be split between two machines, not three or more");
        return fail(EngineError::BadSplit);
    }
    const uint64_t worker_ctx =
        o.ctx != 0 ? std::min(o.ctx, cfg->context_length) : std::min<uint64_t>(cfg->context_length, 4096);
    const uint64_t N = cfg->block_count;
    auto b = link_boundaries(N, P, o.link_boundaries, text);
    if (!b) {
        report_link_failure(o, text);
        return fail(b.error());
    }

    auto peers = std::make_unique<LinkPeerList>();
    for (uint64_t k = 0; k < P; ++k) {
        const std::string& peer = o.link_peers[k];
        const uint64_t first = (*b)[k];
        const uint64_t end = k + 1 < P ? (*b)[k + 1] : N;
        std::string worker_text;
        Result<std::unique_ptr<LinkPeer>> conn = fail(EngineError::NotImplemented);
        if (o.plugins.link_connect != nullptr) {
            conn = o.plugins.link_connect(io, s.gguf, peer, o.link_key, o.link_delay_ns, worker_ctx, first, end,
                                          o.link_fp16, worker_text);
        } else {
            auto st = probe_worker(peer);
            conn = fail(st.error());
        }
        if (!conn) {
            // Earlier workers get the end message when `peers` is destroyed.
            const EngineError e = conn.error();
            if (!worker_text.empty()) text = worker_text;
            else if (e == EngineError::BadAddress || e == EngineError::CannotConnect || e == EngineError::BadPeerKey ||
                     e == EngineError::PeerRejected)
                text = "cannot reach " + peer + ": " + std::string(error_name(e));
            else
                text = peer + ": " + std::string(error_name(e));
            report_link_failure(o, text);
            return fail(e);
        }
        peers->peers.push_back(std::move(*conn));
    }

    s.peer_list = std::move(peers);
    s.local_layer_end = (*b)[0];
    s.linked = true;
    auto model = load_cpu_model(s.gguf, s.pool.get(), o.ctx, LayerRange{0, (*b)[0], true});
    if (!model) return fail(model.error());
    s.cpu_model = std::move(*model);
    s.cpu_model->remote_forward = RemoteForwardHook{s.peer_list.get(), o.plugins.link_forward,
                                                    o.plugins.link_forward != nullptr};
    if (auto st = enable_draft_capture(*s.cpu_model); !st) return fail(st.error());
    return {};
}

}  // namespace orvo

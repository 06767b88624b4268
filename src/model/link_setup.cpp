// The coordinator's side of splitting a model across link workers: the split checks, the
// worker connections (through the link subsystem's connector) and the local layers.

#include <algorithm>

#include "common/log.h"
#include "model/model_config.h"
#include "model/session.h"

namespace orvo {

namespace {

// Messages longer than this are replaced by an empty string in both the caller's message and the
// log.
constexpr size_t kFailureTextMax = 200;

void report_link_failure(const SessionOptions& o, const std::string& text) {
    const std::string kept = text.size() <= kFailureTextMax ? text : std::string();
    // The caller's message slot is optional; the log line is always written.
    if (o.link_message != nullptr) *o.link_message = kept;
    log_error("Orvo Link: " + kept);
}

}  // namespace

Result<std::vector<uint64_t>> link_boundaries(uint64_t N, uint64_t P, const std::vector<uint64_t>& given,
                                              std::string& text) {
    std::vector<uint64_t> b;
    // With no peers there is no split, and the text is left empty.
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
        // Even split into P + 1 parts with rounding: N = 30 and P = 3 give (32/4, 62/4, 92/4) = 8,
        // 15, 23. Small N can repeat values, e.g. N = 2 with P = 3 gives 1, 1, 2, which the check
        // below refuses.
        for (uint64_t i = 0; i < P; ++i) b[i] = (N * (i + 1) + (P + 1) / 2) / (P + 1);
    }
    uint64_t prev = 0;
    for (uint64_t v : b) {
        // Each boundary must be strictly above the previous one, starting from 0, and below N, so
        // every part has at least one layer.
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
    // A requested context is capped at the model's; with none requested, the model's context is
    // capped at 4096.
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
        // Worker k gets layers [b[k], b[k+1]), and the last worker gets the layers up to N.
        const uint64_t end = k + 1 < P ? (*b)[k + 1] : N;
        std::string worker_text;
        if (o.plugins.link_connect == nullptr) {  // a build without the link
            report_link_failure(o, "");
            return fail(EngineError::NotSupported);
        }
        auto conn = o.plugins.link_connect(io, s.gguf, peer, o.link_key, o.link_delay_ns, worker_ctx, first, end,
                                           o.link_fp16, worker_text);
        if (!conn) {
            // Earlier workers get the end message when `peers` is destroyed.
            report_link_failure(o, worker_text);
            return fail(conn.error());
        }
        peers->peers.push_back(std::move(*conn));
    }

    s.peer_list = std::move(peers);
    // The coordinator keeps layers 0 .. b[0]; load_cpu_model is given that same range below.
    s.local_layer_end = (*b)[0];
    s.linked = true;
    auto model = load_cpu_model(s.gguf, s.pool.get(), o.ctx, LayerRange{0, (*b)[0], true});
    if (!model) return fail(model.error());
    s.cpu_model = std::move(*model);
    // The hook is enabled only when a forward function is present.
    s.cpu_model->remote_forward = RemoteForwardHook{s.peer_list.get(), o.plugins.link_forward,
                                                    o.plugins.link_forward != nullptr};
    if (auto st = enable_draft_capture(*s.cpu_model); !st) return fail(st.error());
    return {};
}

}  // namespace orvo

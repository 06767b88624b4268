// A coordinator's session on the worker: the set-up checks, the layer range, and forward
// requests. Everything a request carries (row counts, modes, ids, layer indexes, K/V widths,
// positions, lengths) is checked before any of it is used; a malformed request ends the
// session, never the process.

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/log.h"
#include "generate/forward.h"
#include "link/worker_internal.h"
#include "model/model_config.h"

namespace orvo {

namespace {

// Refusal texts are kept within this many bytes. When an error name would push a refusal past it,
// the refusal falls back to its prefix alone.
constexpr size_t kRefusalTextMax = 96;

// Builds "<prefix>: <error name>", or returns just the prefix when that text is longer than
// kRefusalTextMax.
std::string with_name(std::string_view prefix, EngineError e) {
    std::string t = std::string(prefix) + ": " + std::string(error_name(e));
    if (t.size() > kRefusalTextMax) return std::string(prefix);
    return t;
}

std::span<const uint8_t> text_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// On both gemma architectures, whether a layer has a K/V cache, its width and its offset come from
// the layer itself rather than from the config.
bool is_gemma(const ModelConfig& c) {
    return c.architecture == Architecture::Gemma3 || c.architecture == Architecture::Gemma4;
}

// K/V values per position of layer `l`, and whether the worker keeps a cache block for it
// (gemma: only K/V-owning layers; the standard family: every layer).
struct KvLayer {
    bool has_cache = false;
    uint64_t width = 0;
};

// Standard family: every layer caches n_head_kv * head_dim values per position. Gemma: the layer's
// own owns_kv flag and kv_width, so `l` must index m.layers (parse checks that before calling).
KvLayer kv_layer(const CpuModel& m, uint64_t l) {
    const ModelConfig& c = m.config;
    if (is_gemma(c)) {
        const CpuLayer& L = m.layers[l];
        return {L.owns_kv, L.kv_width};
    }
    return {true, c.n_head_kv * c.head_dim};
}

// Offset (in values) of position `pos` of layer `l` in the K and V caches.
uint64_t kv_offset(const CpuModel& m, uint64_t l, uint64_t pos, uint64_t width) {
    // Standard layout: one block of n_ctx positions per layer. For example, layer 2, position 5,
    // width 1024 and n_ctx 1024 give (2*1024 + 5) * 1024 = 2,102,272. Gemma adds pos * width to
    // the layer's own base offset.
    if (is_gemma(m.config)) return m.layers[l].kv_offset + pos * width;
    return (l * m.n_ctx + pos) * width;
}

// One shared K/V entry of a forward request, located in the payload.
struct KvEntry {
    uint64_t layer;
    const uint8_t* k;
    const uint8_t* v;
    uint64_t count;  // values in each block
};

// A forward request taken apart. `ok` false: malformed.
struct ParsedForward {
    bool ok = false;
    LinkForwardHeader header;
    const uint8_t* rows = nullptr;
    const uint8_t* ids = nullptr;
    // The entry count arrives as a single byte, so at most 255 entries can ever be filled.
    KvEntry entries[255];
    uint32_t entry_count = 0;
};

class Session {
public:
    Session(LinkWorker& w, LinkConnection& c, const LinkSetup& s) : w_(w), c_(c), setup_(s) {
        // The set-up's f16 flag decides the wire size of every row and K/V value: 2 bytes when
        // set, else 4.
        es_ = s.f16 != 0 ? 2 : 4;
    }

    void run();

private:
    // Sends a refusal; logs only when it cannot be sent.
    void refuse(std::string_view text) {
        if (auto s = c_.send(LinkMessageType::refusal, text_bytes(text)); !s)
            log_warning("link: session ended: " + std::string(error_name(s.error())));
    }
    bool check_and_load();
    ParsedForward parse(std::span<const uint8_t> p) const;
    // false: the session ends (already logged or refused).
    bool forward(std::span<const uint8_t> payload);

    LinkWorker& w_;
    LinkConnection& c_;
    LinkSetup setup_;
    uint64_t es_ = 4;  // bytes per value on the wire
    // Holds up to kLinkMaxBatch rows of `width` floats decoded from the wire. Allocated in run
    // after ready has been sent.
    std::unique_ptr<float[]> input_;
    // Heap-held and overwritten by each request, so the 255-entry table is not rebuilt on the
    // stack per request.
    std::unique_ptr<ParsedForward> parsed_;
    GrowBuffer reply_;
};

// The checks run in order, and the first failing one picks the refusal text. Layers are reloaded
// only when the range or context differs from what the worker already holds.
bool Session::check_and_load() {
    auto cfg = read_model_config(w_.file);
    if (!cfg) {
        refuse("this machine cannot run that model");
        return false;
    }
    if (setup_.version != kLinkProtocolVersion) {
        refuse("link protocol version mismatch");
        return false;
    }
    if (setup_.fingerprint != w_.model_id) {
        refuse("model file differs from the coordinator's (fingerprint mismatch); use the same GGUF on both machines");
        return false;
    }
    if (setup_.layer_count != cfg->block_count || setup_.width != cfg->n_embd || setup_.first_layer >= setup_.end_layer ||
        setup_.end_layer > setup_.layer_count) {
        refuse("bad layer range");
        return false;
    }
    if (cfg->architecture == Architecture::Qwen35) {
        refuse("this architecture cannot be split yet");
        return false;
    }
    if (w_.model && w_.loaded_first == setup_.first_layer && w_.loaded_end == setup_.end_layer &&
        w_.loaded_ctx == setup_.context)
        return true;  // the same range and context: the layers and their K/V cache stay as they are
    // Dropping the old layers first releases them before the new range loads. If the load fails,
    // the worker keeps no model, so the next set-up always loads afresh.
    w_.model.reset();
    auto m = load_cpu_model(w_.file, w_.pool.get(), setup_.context,
                            LayerRange{setup_.first_layer, setup_.end_layer, false});
    if (!m) {
        refuse(with_name("cannot load layers", m.error()));
        return false;
    }
    w_.model = std::move(*m);
    w_.loaded_first = setup_.first_layer;
    w_.loaded_end = setup_.end_layer;
    w_.loaded_ctx = setup_.context;
    return true;
}

// Walks the payload in a fixed order: header, rows, optional token ids, optional shared K/V. The
// result is ok only when these consume exactly every byte; any earlier failure returns with ok
// still false.
ParsedForward Session::parse(std::span<const uint8_t> p) const {
    ParsedForward f;
    const CpuModel& m = *w_.model;
    const uint64_t width = setup_.width;
    if (p.size() < kLinkForwardHeaderSize) return f;
    f.header = decode_forward_header(p.data());
    const LinkForwardHeader& h = f.header;
    // Bounding n by kLinkMaxBatch keeps input_ and the ids array in forward large enough. mode
    // picks the reply rows.
    if (h.n < 1 || h.n > kLinkMaxBatch || h.mode > 2) return f;
    // Rows through the embedding-rows input exist only on the gemma path.
    if ((h.flags & kForwardEmbeddingRows) != 0 && !is_gemma(m.config)) return f;
    size_t off = kLinkForwardHeaderSize;
    // Compares against the bytes left (off never passes p.size()), so a huge length cannot wrap.
    // With 100 bytes and off 90, take(20) returns nullptr and leaves off unchanged.
    auto take = [&](uint64_t bytes) -> const uint8_t* {
        if (bytes > p.size() - off) return nullptr;
        const uint8_t* at = p.data() + off;
        off += bytes;
        return at;
    };
    f.rows = take(uint64_t(h.n) * width * es_);
    if (f.rows == nullptr) return f;
    if ((h.flags & kForwardTokenIds) != 0) {
        f.ids = take(uint64_t(h.n) * 4);
        if (f.ids == nullptr) return f;
        // Every token id must be below the vocabulary size.
        for (uint32_t t = 0; t < h.n; ++t)
            if (get_u32(f.ids + 4 * t) >= m.config.n_vocab) return f;
    }
    if ((h.flags & kForwardSharedKv) != 0) {
        const uint8_t* count = take(1);
        if (count == nullptr) return f;
        for (uint32_t e = 0; e < *count; ++e) {
            const uint8_t* idx = take(4);
            if (idx == nullptr) return f;
            const uint64_t layer = get_u32(idx);
            // Shared entries are accepted only for a layer below the worker's first loaded layer
            // that exists in m.layers and has a cache block.
            if (layer >= m.first_layer || layer >= m.layers.size()) return f;
            const KvLayer kv = kv_layer(m, layer);
            if (!kv.has_cache || kv.width == 0) return f;
            // The n positions from start must fit the context. start is checked first so that
            // n_ctx - start cannot wrap; with n_ctx 1024, start 1020 and n 8 is refused.
            if (h.start > m.n_ctx || h.n > m.n_ctx - h.start) return f;
            const uint64_t values = uint64_t(h.n) * kv.width;
            const uint8_t* k = take(values * es_);
            if (k == nullptr) return f;
            const uint8_t* v = take(values * es_);
            if (v == nullptr) return f;
            f.entries[f.entry_count++] = KvEntry{layer, k, v, values};
        }
    }
    f.ok = off == p.size();
    return f;
}

// Decodes the rows and ids, writes each shared K/V entry straight into the model's caches at
// `start`, runs the loaded layers, and sends the chosen hidden rows back.
bool Session::forward(std::span<const uint8_t> payload) {
    CpuModel& m = *w_.model;
    ParsedForward& f = *parsed_;
    f = parse(payload);
    if (!f.ok) {
        log_warning("link: session ended: BadFrame");
        return false;
    }
    const LinkForwardHeader& h = f.header;
    const uint64_t width = setup_.width;
    const bool half = es_ == 2;
    rows_from_wire(f.rows, uint64_t(h.n) * width, half, input_.get());
    uint32_t ids[kLinkMaxBatch] = {};
    if (f.ids != nullptr)
        for (uint32_t t = 0; t < h.n; ++t) ids[t] = get_u32(f.ids + 4 * t);
    for (uint32_t e = 0; e < f.entry_count; ++e) {
        const KvEntry& kv = f.entries[e];
        // kv.count was built as n * width in parse, so this division recovers the layer's width.
        const uint64_t kvw = kv.count / h.n;
        const uint64_t at = kv_offset(m, kv.layer, h.start, kvw);
        rows_from_wire(kv.k, kv.count, half, m.k_cache.data() + at);
        rows_from_wire(kv.v, kv.count, half, m.v_cache.data() + at);
    }
    const std::span<const float> rows(input_.get(), uint64_t(h.n) * width);
    if ((h.flags & kForwardEmbeddingRows) != 0) m.image_rows = rows;
    else m.input_rows = rows;
    const Status st = cpu_forward(m, ids, h.n, h.start, kOutputHidden);
    // Both spans point into this session's input_, while the model stays in the worker after the
    // session ends, so they are cleared after every call.
    m.image_rows = {};
    m.input_rows = {};
    if (!st) {
        refuse(with_name("forward failed", st.error()));
        return false;
    }
    // Mode 0 replies with no rows, mode 1 with the last row, mode 2 with all n. For width 4096 in
    // f16, mode 1 gives 4 + 4096*2 = 8196 bytes.
    const uint32_t r = h.mode == 0 ? 0 : h.mode == 1 ? 1 : h.n;
    const uint64_t bytes = 4 + uint64_t(r) * width * es_;
    if (!reply_.reserve(bytes)) {
        log_warning("link: session ended: OutOfMemory");
        return false;
    }
    put_u32(reply_.data(), r);
    // Mode 1 starts at the last row, (n-1) * width values into x_rows. The other modes start at
    // row 0.
    const float* from = m.x_rows.data() + (h.mode == 1 ? uint64_t(h.n - 1) * width : 0);
    rows_to_wire(from, uint64_t(r) * width, half, reply_.data() + 4);
    if (auto s = c_.send(LinkMessageType::rows, {reply_.data(), bytes}); !s) {
        log_warning("link: session ended: " + std::string(error_name(s.error())));
        return false;
    }
    return true;
}

// Ready is sent only after the layers are in place. The session then serves forward requests until
// an end message, a receive error, any other message type, or a failed request.
void Session::run() {
    if (!check_and_load()) return;
    if (auto s = c_.send(LinkMessageType::ready); !s) {
        log_warning("link: session ended: " + std::string(error_name(s.error())));
        return;
    }
    if (w_.out != nullptr) {
        (void)w_.out->write("link: coordinator connected, serving layers " + std::to_string(setup_.first_layer) + ".." +
                            std::to_string(setup_.end_layer) + " of " + std::to_string(setup_.layer_count) + "\n");
        (void)w_.out->flush();
    }
    // Sized for the largest batch parse lets through: width floats per row, kLinkMaxBatch rows.
    input_.reset(new (std::nothrow) float[uint64_t(setup_.width) * kLinkMaxBatch]);
    parsed_.reset(new (std::nothrow) ParsedForward());
    if (!input_ || !parsed_) {
        log_warning("link: session ended: OutOfMemory");
        return;
    }
    for (;;) {
        auto msg = c_.recv();
        if (!msg) {
            if (w_.out != nullptr) {
                (void)w_.out->write("link: coordinator disconnected (" + std::string(error_name(msg.error())) + ")\n");
                (void)w_.out->flush();
            }
            return;
        }
        if (msg->type == LinkMessageType::end) return;
        if (msg->type != LinkMessageType::forward) {
            log_warning("link: session ended: BadFrame");
            return;
        }
        if (!forward(msg->payload)) return;
    }
}

}  // namespace

// The Session lives only for this call. The loaded layers and their range remain in the worker for
// the next coordinator.
void serve_coordinator(LinkWorker& worker, LinkConnection& connection, const LinkSetup& setup) {
    Session session(worker, connection, setup);
    session.run();
}

}  // namespace orvo

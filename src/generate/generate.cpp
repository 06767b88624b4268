#include "generate/generate.h"

#include <algorithm>

#include "common/io.h"
#include "generate/history.h"
#include "generate/draft_verify.h"
#include "model/detokenize.h"

namespace orvo {

std::atomic<uint64_t> decode_sampler_ns{0};
std::atomic<uint64_t> decode_forward_ns{0};

namespace {

bool is_stop(uint32_t id, std::span<const uint32_t> stop_ids) {
    return std::find(stop_ids.begin(), stop_ids.end(), id) != stop_ids.end();
}

// Where prefill starts: the longest common prefix, one id less when the whole prompt is
// cached (so fresh logits exist), never inside an image, and on models with recurrent layers
// only the whole cache (their state cannot be rewound).
uint64_t reuse_point(const Generator& gen, std::span<const uint32_t> prompt) {
    const std::vector<uint32_t>& cached = gen.cached_ids;
    const uint64_t n = prompt.size();
    const uint64_t limit = std::min<uint64_t>(cached.size(), n);
    uint64_t m = 0;
    while (m < limit && cached[m] == prompt[m]) ++m;
    uint64_t r = (m == n) ? n - 1 : m;
    while (r > 0 && r < n && is_image_id(prompt[r]) && image_id_row(prompt[r]) != 0) --r;
    if (gen.engine->has_recurrent_layers() && r != cached.size()) r = 0;
    return r;
}

// Feeds one image whose first id is prompt[pos]; returns the number of ids it covered.
Result<uint64_t> feed_image(Generator& gen, std::span<const uint32_t> prompt, uint64_t pos) {
    ForwardEngine& eng = *gen.engine;
    const uint32_t id = prompt[pos];
    const uint32_t index = image_id_index(id);
    if (!eng.accepts_image_rows() || image_id_row(id) != 0 || index >= gen.images.size())
        return fail(EngineError::ImagesNotSupported);
    const ImageRecord& rec = gen.images[index];
    const uint64_t n = prompt.size();
    const uint64_t t = rec.tokens;
    if (t > n - pos) return fail(EngineError::BadImage);
    for (uint64_t k = 0; k < t; ++k)
        if (prompt[pos + k] != make_image_id(index, static_cast<uint32_t>(k))) return fail(EngineError::BadImage);
    if (rec.rows.size() != t * eng.embedding_width()) return fail(EngineError::BadImage);
    if (t < 1 || t > eng.max_image_rows()) return fail(EngineError::BadBatch);
    const OutputMode mode = (pos + t == n) ? OutputMode::last : OutputMode::hidden;
    if (auto st = eng.forward_rows(rec.rows, t, pos, mode); !st) return fail(st.error());
    return t;
}

// Feeds prompt[r, n). Returns the length of the last chunk fed.
Result<uint64_t> prefill(Generator& gen, std::span<const uint32_t> prompt, uint64_t r) {
    ForwardEngine& eng = *gen.engine;
    const uint64_t n = prompt.size();
    const uint64_t chunk = std::max<uint64_t>(1, eng.prefill_chunk());
    uint64_t pos = r;
    uint64_t last_len = 0;
    while (pos < n) {
        if (is_image_id(prompt[pos])) {
            auto fed = feed_image(gen, prompt, pos);
            if (!fed) return fail(fed.error());
            pos += *fed;
            last_len = *fed;
            continue;
        }
        uint64_t end = std::min(n, pos + chunk);
        for (uint64_t i = pos + 1; i < end; ++i) {
            if (is_image_id(prompt[i])) {
                end = i;
                break;
            }
        }
        const OutputMode mode = (end == n) ? OutputMode::last : OutputMode::hidden;
        if (auto st = eng.forward(prompt.subspan(pos, end - pos), pos, mode); !st) return fail(st.error());
        last_len = end - pos;
        pos = end;
    }
    return last_len;
}

// The plain decode loop: one sampled token per one-token forward.
Status plain_decode(Generator& gen, uint64_t max, Sampler& sampler, std::span<const uint32_t> stop_ids,
                    TokenSink& sink, std::string& pending, GenerationResult& res) {
    ForwardEngine& eng = *gen.engine;
    res.finish_length = true;
    while (res.generated_tokens < max) {
        uint64_t t0 = IoContext::monotonic_ns();
        const uint32_t tok = sample_token(sampler, eng.last_logits(), gen.cached_ids);
        uint64_t t1 = IoContext::monotonic_ns();
        decode_sampler_ns.fetch_add(t1 - t0, std::memory_order_relaxed);
        if (is_stop(tok, stop_ids)) {
            res.finish_length = false;
            return {};
        }
        ++res.generated_tokens;
        if (auto st = sink.token(tok, pending); !st) return st;
        if (res.generated_tokens == max) return {};
        gen.cached_ids.push_back(tok);
        const uint64_t position = gen.cached_ids.size() - 1;
        t0 = IoContext::monotonic_ns();
        auto st = eng.forward(std::span<const uint32_t>(&tok, 1), position, OutputMode::last);
        t1 = IoContext::monotonic_ns();
        decode_forward_ns.fetch_add(t1 - t0, std::memory_order_relaxed);
        if (!st) {
            // The failed position was never (fully) written: keep only what the cache holds.
            // A recurrent state may have advanced part-way, so such a model keeps nothing.
            gen.cached_ids.pop_back();
            if (eng.has_recurrent_layers()) gen.cached_ids.clear();
            return st;
        }
    }
    return {};
}

}  // namespace

size_t complete_utf8_prefix(std::string_view s) { return utf8_releasable_length(s); }

Result<GenerationResult> generate(Generator& gen, std::span<const uint32_t> prompt, uint64_t max_new_tokens,
                                  Sampler& sampler, std::span<const uint32_t> stop_ids, TokenSink& sink) {
    ForwardEngine& eng = *gen.engine;
    const uint64_t n = prompt.size();
    const uint64_t context = eng.context_length();
    if (n == 0) return fail(EngineError::EmptyPrompt);
    if (n >= context) return fail(EngineError::PromptTooLong);

    GenerationResult res;
    res.prompt_tokens = n;
    const uint64_t r = reuse_point(gen, prompt);
    gen.cached_ids.resize(r);
    res.reused_tokens = r;

    const uint64_t prefill_start = IoContext::monotonic_ns();
    auto last_chunk = prefill(gen, prompt, r);
    if (!last_chunk) {
        // A model with recurrent layers has advanced its state past the reuse point: nothing
        // of it can be reused any more.
        if (eng.has_recurrent_layers()) gen.cached_ids.clear();
        return fail(last_chunk.error());
    }
    gen.cached_ids.insert(gen.cached_ids.end(), prompt.begin() + static_cast<ptrdiff_t>(r), prompt.end());
    const uint64_t decode_start = IoContext::monotonic_ns();
    res.prefill_ns = decode_start - prefill_start;

    // Drafted tokens verified in one batched forward when lookup or an assistant asks for it
    // and the engine can verify batches; otherwise one token per forward.
    std::string& pending = gen.pending;
    pending.clear();
    const uint64_t max = std::min(max_new_tokens, context - n);
    pending.reserve(64);
    const bool speculative = speculative_path_available(gen);
    Status st = speculative
                    ? decode_with_drafts(gen, res, n, max_new_tokens, sampler, stop_ids, sink, pending, *last_chunk - 1)
                    : plain_decode(gen, max, sampler, stop_ids, sink, pending, res);
    if (!st) return fail(st.error());
    if (!pending.empty()) {
        if (auto fs = sink.finish(pending); !fs) return fail(fs.error());
    }
    res.decode_ns = IoContext::monotonic_ns() - decode_start;
    if (speculative && gen.history != nullptr) save_history(gen, *gen.history, n);
    return res;
}

Result<uint32_t> append_image(Generator& gen, const ImageKey& key, std::vector<float> rows, uint64_t tokens) {
    try {
        gen.images.push_back(ImageRecord{key, std::move(rows), tokens});
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
    return static_cast<uint32_t>(gen.images.size() - 1);
}

std::optional<uint32_t> find_image(const Generator& gen, const ImageKey& key) {
    for (size_t i = 0; i < gen.images.size(); ++i)
        if (gen.images[i].key == key) return static_cast<uint32_t>(i);
    return std::nullopt;
}

void trim_image_list(Generator& gen) {
    if (gen.images.size() < kImageListLimit) return;
    gen.images.clear();  // the capacity is kept for the next images
    gen.cached_ids.clear();
}

void free_generator(Generator& gen) {
    gen.images.clear();
    gen.images.shrink_to_fit();
    gen.cached_ids.clear();
    gen.cached_ids.shrink_to_fit();
}

}  // namespace orvo

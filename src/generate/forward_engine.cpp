/*
 * Adapts the session's CPU model or GPU engine to one ForwardEngine interface. Generation can then
 * run prefill chunks, single steps, image rows and verify batches without checking which engine
 * runs them. The CPU adapter calls cpu_forward with the mode cast to its byte value. A verify pass
 * there uses output mode 2, and row logits are then computed lazily. The GPU adapter passes the
 * same calls to GpuEngine's forward, logits and logits_row. make_forward_engine picks the adapter
 * by session.engine_kind. Each adapter holds a reference to the model or engine, which must
 * outlive it.
 */
#include "generate/forward_engine.h"

#include <new>
#include <vector>

#include "generate/forward.h"

namespace orvo {

namespace {

class CpuForwardEngine final : public ForwardEngine {
public:
    explicit CpuForwardEngine(CpuModel& m) : m_(m) {}
    bool on_gpu() const override { return false; }
    uint64_t context_length() const override { return m_.n_ctx; }
    uint64_t vocab_size() const override { return m_.config.n_vocab; }
    uint64_t embedding_width() const override { return m_.config.n_embd; }
    bool has_recurrent_layers() const override { return m_.config.full_attention_interval != 0; }
    bool accepts_image_rows() const override { return m_.config.architecture == Architecture::Gemma3; }
    uint64_t prefill_chunk() const override { return kCpuBatchRows; }

    Status forward(std::span<const uint32_t> ids, uint64_t position, OutputMode mode) override {
        return cpu_forward(m_, ids.data(), ids.size(), position, static_cast<uint8_t>(mode));
    }
    Status forward_rows(std::span<const float> rows, uint64_t n, uint64_t position, OutputMode mode) override {
        // Only Gemma3 takes rows instead of ids. The count and the row size (n * n_embd) are
        // checked before anything is written.
        if (!accepts_image_rows()) return fail(EngineError::ImagesNotSupported);
        if (n == 0 || n > m_.batch_rows || rows.size() != n * m_.config.n_embd) return fail(EngineError::BadBatch);
        // The ids of a batch of rows are all zeros (the rows replace the embeddings); the
        // buffer grows only when a larger image than before arrives.
        if (zero_ids_.size() < n) {
            try {
                // A failed resize throws bad_alloc, which is reported as OutOfMemory.
                zero_ids_.resize(n, 0);
            } catch (const std::bad_alloc&) {
                return fail(EngineError::OutOfMemory);
            }
        }
        m_.image_rows = rows;
        Status s = cpu_forward(m_, zero_ids_.data(), n, position, static_cast<uint8_t>(mode));
        // cpu_forward clears image_rows only once it reaches the Gemma branch, and its early
        // BadBatch or ContextFull returns leave the span set. Clearing it here keeps stale rows
        // out of the next pass.
        m_.image_rows = {};
        return s;
    }
    std::span<float> last_logits() override { return {m_.logits.data(), m_.config.n_vocab}; }
    Status forward_verify(std::span<const uint32_t> ids, uint64_t position) override {
        // A verify pass needs capture, because lazy row logits are computed from the captured
        // hidden rows; a batch holds 1 to 8 ids.
        if (!m_.capture_enabled || ids.empty() || ids.size() > 8) return fail(EngineError::NotSupported);
        return cpu_forward(m_, ids.data(), ids.size(), position, kOutputAllRows);
    }
    std::span<float> logits_row(uint64_t row) override {
        std::span<const float> r = compute_logits_row(m_, row);
        // compute_logits_row returns const data; the cast only fits the interface's mutable span.
        return {const_cast<float*>(r.data()), r.size()};
    }
    bool can_verify() const override { return m_.capture_enabled; }

    uint64_t max_image_rows() const override { return m_.batch_rows; }

private:
    CpuModel& m_;
    std::vector<uint32_t> zero_ids_;
};

// The GPU engine through its session interface: every pass (prefill chunks, one-token steps,
// verify batches of up to 8 ids) goes through the engine's forward entry, which checks the
// context bound and makes the engine's context current on the calling thread.
class GpuForwardEngine final : public ForwardEngine {
public:
    // The config is copied, so vocab_size and embedding_width do not depend on the caller's
    // object.
    explicit GpuForwardEngine(GpuEngine& g, const ModelConfig& c) : g_(g), c_(c) {}
    bool on_gpu() const override { return true; }
    uint64_t context_length() const override { return g_.context_length(); }
    uint64_t vocab_size() const override { return c_.n_vocab; }
    uint64_t embedding_width() const override { return c_.n_embd; }
    bool has_recurrent_layers() const override { return c_.full_attention_interval != 0; }
    bool accepts_image_rows() const override { return false; }
    uint64_t prefill_chunk() const override { return 256; }
    Status forward(std::span<const uint32_t> ids, uint64_t position, OutputMode mode) override {
        return g_.forward(ids.data(), ids.size(), position, static_cast<uint8_t>(mode));
    }
    Status forward_rows(std::span<const float>, uint64_t, uint64_t, OutputMode) override {
        return fail(EngineError::ImagesNotSupported);
    }
    std::span<float> last_logits() override { return g_.logits(); }
    Status forward_verify(std::span<const uint32_t> ids, uint64_t position) override {
        // The same bound of 1 to 8 ids as on the CPU; the GPU needs no capture flag.
        if (ids.empty() || ids.size() > 8) return fail(EngineError::NotSupported);
        return g_.forward(ids.data(), ids.size(), position, kOutputAllRows);
    }
    std::span<float> logits_row(uint64_t row) override { return g_.logits_row(row); }
    // The GPU engine serves no model with recurrent layers.
    bool can_verify() const override { return !has_recurrent_layers(); }

private:
    GpuEngine& g_;
    ModelConfig c_;
};

}  // namespace

std::unique_ptr<ForwardEngine> make_forward_engine(ModelSession& s) {
    if (s.engine_kind == EngineKind::gpu) {
        // If reading the config fails, the engine gets a value-initialized ModelConfig, and
        // vocab_size, embedding_width and can_verify answer from that.
        auto cfg = read_model_config(s.gguf);
        return std::make_unique<GpuForwardEngine>(*s.gpu_engine, cfg ? *cfg : ModelConfig{});
    }
    return std::make_unique<CpuForwardEngine>(*s.cpu_model);
}

}  // namespace orvo

/*
 * Adapts a CudaEngine to the session's GpuEngine interface. The wrapper owns the engine by value,
 * passes forward calls to cuda_forward and shows the engine's logits buffers as spans. Its
 * destructor runs cuda_engine_deinit; copying is deleted, so that runs once per engine.
 */
#include "cuda/session_engine.h"

#include <new>

#include "cuda/engine.h"
#include "cuda/forward.h"

namespace orvo {

namespace {

class CudaSessionEngine final : public GpuEngine {
public:
    explicit CudaSessionEngine(CudaEngine e) : e_(std::move(e)) {}
    ~CudaSessionEngine() override { cuda_engine_deinit(e_); }
    CudaSessionEngine(const CudaSessionEngine&) = delete;
    CudaSessionEngine& operator=(const CudaSessionEngine&) = delete;

    uint64_t context_length() const override { return e_.ctx; }
    Status forward(const uint32_t* ids, uint64_t n, uint64_t position, uint8_t mode) override {
        return cuda_forward(e_, ids, n, position, mode);
    }
    std::span<float> logits() override { return e_.logits_row; }
    std::span<float> logits_row(uint64_t row) override {
        const uint64_t v = e_.logits_row.size();
        // Row r is the r-th vocab-sized slice of logits_rows, and rows at or past
        // kCudaMaxMatvecTokens give an empty span.
        if (row >= kCudaMaxMatvecTokens) return {};
        return e_.logits_rows.subspan(row * v, v);
    }
    CudaEngine& engine() { return e_; }

private:
    CudaEngine e_;
};

}  // namespace

Result<std::unique_ptr<GpuEngine>> cuda_session_engine_init(const IoContext& io, const GgufFile& file, uint64_t ctx) {
    auto e = cuda_engine_init(io, file, ctx);
    if (!e) return fail(e.error());
    auto* engine = new (std::nothrow) CudaSessionEngine(std::move(*e));
    // A null result means the constructor never ran. *e was therefore not moved from and still
    // owns its device resources, which deinit releases.
    if (engine == nullptr) {
        cuda_engine_deinit(*e);
        return fail(EngineError::OutOfMemory);
    }
    return std::unique_ptr<GpuEngine>(engine);
}

}  // namespace orvo

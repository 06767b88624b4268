#pragma once

// The GPU engine of one model session: the bound driver and device, and everything the GPU
// forward pass needs. `cuda_engine_init` builds it in one pass and either returns a complete
// engine or releases whatever it had acquired; `cuda_engine_deinit` releases a complete one.
//
// Threads: the set-up runs on the loading thread; afterwards one thread at a time drives the
// engine (the forward entry makes the context current on the calling thread).

#include <array>
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "cuda/driver.h"
#include "model/gguf.h"
#include "model/model_config.h"

namespace orvo {

struct CudaEngine {
    uint64_t ctx = 0;  // context length: positions per layer in the KV cache
    ModelConfig config;
    const IoContext* io = nullptr;
    CudaDriver driver;           // device, name, context, sm_count, compute capability filled
    bool driver_loaded = false;  // only then does the teardown touch the driver
    CUmodule module = nullptr;
    CUstream stream = nullptr;
    // Every device block from cuda_alloc, in allocation order; freed only by the teardown.
    std::vector<CUdeviceptr> allocations;
    // Graph slots, index tokens * 3 + output mode (tokens 1..8, modes 0..2).
    std::array<CUgraphExec, 27> graph_execs{};
};

// The context length the engine uses: min(requested, trained) when a length is requested,
// else min(trained, 4096).
uint64_t cuda_context_length(uint64_t requested, uint64_t trained);

// Whether the GPU engine serves this configuration: llama/mistral, qwen2, qwen3 and gemma3
// (gemma3 without per-layer inputs or logit soft-capping), head size at most 256 and a
// multiple of 32, heads a multiple of the KV heads.
bool cuda_accepts_config(const ModelConfig& config);

// Builds the engine for `file`. Errors: those of read_model_config; UnsupportedOnGpu (refused
// before the driver is touched, no line); NoCudaDevice (no driver, no device, or a failing
// device-binding call, which is reported); and the set-up's own errors. On failure nothing
// of the engine remains (device memory, context reference and library are released).
Result<CudaEngine> cuda_engine_init(const IoContext& io, const GgufFile& file, uint64_t requested_ctx);

// Releases a record that cuda_engine_init returned (or built part of). Once per record.
void cuda_engine_deinit(CudaEngine& engine);

}  // namespace orvo

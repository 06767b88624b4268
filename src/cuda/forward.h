#pragma once

// The GPU forward pass: one step is a fixed sequence of kernel launches on the engine's stream
// (`cuda_enqueue_forward`), run directly or replayed from a CUDA graph captured at the first
// step of its shape (`cuda_forward_graph`); `cuda_forward` is the entry every caller uses.
//
// Output modes: 0 no logits, 1 the last token's logits (row 0 of logits_host), 2 every token's
// logits (row t for token t; at most 8 tokens).
//
// Threads: one thread at a time per engine; every call returns after the device finished.

#include <atomic>
#include <cstdint>

#include "cuda/engine.h"

namespace orvo {

// Host-side time of the GPU forward calls, for the benchmark's GPU line (nanoseconds, never
// reset): whole cuda_forward calls; whole steps; enqueueing a step (launches or the graph
// launch, before waiting); waiting for the device.
inline std::atomic<uint64_t> gpu_forward_total_ns{0};
inline std::atomic<uint64_t> gpu_step_wall_ns{0};
inline std::atomic<uint64_t> gpu_step_encode_ns{0};
inline std::atomic<uint64_t> gpu_step_wait_ns{0};

// Enqueues one step of `n` tokens (1..256; more than 8 only with the fp16 copies; mode 2
// only up to 8) whose position and ids are already in ids_dev. Nothing waits. CudaError.
Status cuda_enqueue_forward(CudaEngine& engine, uint64_t n, uint8_t mode);

// One step of 1..256 tokens at `position` (no context check; the context must be current on
// this thread): uploads the position and ids, then runs the step directly (more than 8
// tokens, graphs off, tracing) or from the graph slot of its shape, capturing the slot at
// the first step. Counts the step in gpu_forward_steps. CudaError.
Status cuda_forward_graph(CudaEngine& engine, const uint32_t* ids, uint64_t n, uint64_t position, uint8_t mode);

// Runs ids at positions [position, position + n). Errors, before any driver call:
// ContextFull (position + n beyond the context), NotSupported (mode 2 with more than 8 ids,
// or no ids); then CudaError. Makes the engine's context current on the calling thread. Steps
// hold at most 8 ids, or 256 with the fp16 copies; only the last step produces logits.
Status cuda_forward(CudaEngine& engine, const uint32_t* ids, uint64_t n, uint64_t position, uint8_t mode);

}  // namespace orvo

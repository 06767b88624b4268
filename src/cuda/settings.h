#pragma once

// Process-wide GPU settings and counters. The engine set-up writes the switches from the
// environment (every set-up anew, so a second session sees the environment again); they are
// only read afterwards, except that the GEMM diagnostics flip `cuda_no_wg` while they run
// during set-up.

#include <atomic>
#include <cstdint>

namespace orvo {

inline bool cuda_trace = false;        // ORVO_CUDA_TRACE present: stage trace, no graphs
inline bool cuda_no_graph = false;     // ORVO_CUDA_NO_GRAPH present: every step runs directly
inline bool cuda_no_wg = false;        // ORVO_CUDA_NO_WG present: GEMMs use the mma.sync kernel
inline uint64_t cuda_matvec_r = 0;     // ORVO_CUDA_R: 0 automatic, 1 one row per warp, 2+ two

// Completed GPU forward steps (direct, replayed or captured); never reset. Read by `bench`.
inline std::atomic<uint64_t> gpu_forward_steps{0};

}  // namespace orvo

#pragma once

#include <cstdint>

namespace orvo {

// Process-wide tuning settings. `main` writes them once, from the environment, before any
// command runs; afterwards they are only read (no locking).

// Spin-wait checks a worker-pool thread makes before it sleeps on a futex (ORVO_SPIN).
inline uint32_t pool_spin_count = 20000;

// Divisor of the fused matrix multiply's work split (ORVO_CHUNKDIV). Readers treat 0 as 1.
inline uint64_t matmul_chunk_divisor = 1;

}  // namespace orvo

#pragma once

// Pieces of the CPU micro-benchmarks that tests reach directly (the entries themselves are
// declared in cli/commands.h).

#include <cstdint>

#include "cpu/worker_pool.h"

namespace orvo {

// One parallel_for of n indices in chunks of 1 over a task that does nothing; does nothing
// at all when n <= 1 or the pool has one thread.
void run_empty_parallel_for(WorkerPool& pool, uint64_t n);

}  // namespace orvo

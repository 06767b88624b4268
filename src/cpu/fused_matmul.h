#pragma once

// One pool launch that multiplies one to three weight matrices by the same input columns:
// the rows of all matrices are laid end to end and cut into slots of a multiple of 4 rows
// that shrink towards the end of the range (`matmul_schedule`).
// Quantized matrices (Q4_0, Q5_0, Q8_0, Q4_K, Q5_K, Q6_K) go through `qgemm_rows` with the
// int8 activations, the other types through `matmul_dequant_rows` with the f32 input. With
// `gated` (two matrices, gate then up of one shape) output 0 receives silu(gate) x up and
// output 1 keeps the up projection.
//
// Threads: call from the thread that owns the pool; returns when every chunk is done. Tasks
// write disjoint row ranges of the outputs, so no locks are taken. Nothing here allocates.
// Results do not depend on the thread count or on `matmul_chunk_divisor`.

#include <array>
#include <cstdint>

#include "cpu/quantize.h"
#include "cpu/weight_matrix.h"
#include "cpu/worker_pool.h"

namespace orvo {

struct MatmulRequest {
    std::array<const WeightMatrix*, 3> matrices{};  // the first `count` are used
    std::array<float*, 3> outputs{};                // output i: column c at c * rows_i
                                                    //   (gated: both use matrix 0's rows)
    uint64_t count = 0;                             // 1 to 3 (gated: 2)
    const float* input = nullptr;                   // the unquantized columns (width K each)
    uint64_t width = 0;                             // K: the quantized width; every matrix is
                                                    //   multiplied as if its cols were K
    const QuantActivations* quant = nullptr;        // the same columns, quantized with width K
    uint64_t columns = 0;                           // N (at most 32 on the quantized path)
    bool gated = false;
};

// Rows per chunk of a launch over `total` rows on `threads` threads with chunk divisor d:
// total / (threads x d), 4 when below 5, else rounded up to a multiple of 4. A divisor of 0
// counts as 1.
uint64_t matmul_chunk_rows(uint64_t total, uint64_t threads, uint64_t divisor);

// The smallest slot of a launch's schedule and the most slots one launch cuts.
inline constexpr uint64_t kMatmulMinChunkRows = 16;
inline constexpr uint64_t kMatmulMaxSlots = 96;

// Cuts [0, total) into slots of shrinking size for `threads` threads with divisor d: each slot
// is `matmul_chunk_rows` of what is left, at least kMatmulMinChunkRows, the last slot what
// remains; slot i is [bounds[i], bounds[i + 1]). Threads claim slots in order, so the large
// ones go first and the small ones even out the finish (a thread that starts late or runs
// slow holds up the launch by one small slot, not by a whole share). Writes at most `capacity`
// bounds (the last slot absorbs the rest when the table is full) and returns the number of
// slots (0 when total is 0 or capacity < 2).
uint64_t matmul_schedule(uint64_t total, uint64_t threads, uint64_t divisor, uint64_t* bounds, uint64_t capacity);

// Runs the request; see the file comment. Split: `matmul_schedule` with the pool's thread
// count and the process-wide `matmul_chunk_divisor`; the calling thread alone when the pool
// has one thread or one slot covers everything.
void parallel_matmul(WorkerPool& pool, const MatmulRequest& request);

// Rows [begin, end) of the concatenated row range of `request` (gated: rows [begin, end) of
// both matrices, then the gate over those rows in every column). The body of one chunk.
void matmul_rows(const MatmulRequest& request, uint64_t begin, uint64_t end);

// The pool task of `parallel_matmul` (context: the MatmulRequest).
void matmul_task(void* request, uint64_t begin, uint64_t end);

}  // namespace orvo

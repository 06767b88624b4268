/*
 * Multiplies one to three weight matrices by shared input columns, treating their rows as one
 * concatenated range (or, when gated, one range over both matrices) split into slots.
 * `parallel_matmul` sums the rows, builds the slot table with `matmul_schedule` and hands slot
 * indices to the pool. Each slot goes through `matmul_rows` to `rows_of`, which picks the integer
 * or f32 kernel.
 */
#include "cpu/fused_matmul.h"

#include <algorithm>
#include <cmath>

#include "common/settings.h"
#include "cpu/dequant.h"
#include "cpu/matmul.h"

namespace orvo {

namespace {

// A local copy lets cols be set to the request width without touching the shared matrix.
void rows_of(const MatmulRequest& rq, uint64_t i, uint64_t r0, uint64_t r1) {
    WeightMatrix W = *rq.matrices[i];
    W.cols = rq.width;
    if (is_integer_path_type(uint32_t(W.type)))
        qgemm_rows(W, *rq.quant, rq.outputs[i], rq.columns, r0, r1);
    else
        matmul_dequant_rows(W, rq.input, rq.outputs[i], rq.columns, r0, r1);
}

}  // namespace

uint64_t matmul_chunk_rows(uint64_t total, uint64_t threads, uint64_t divisor) {
    uint64_t parts;
    if (threads == 0) threads = 1;
    if (divisor == 0) divisor = 1;
    // If threads times divisor overflows, the smallest chunk (4) is returned. Example: total 1000,
    // threads 8, divisor 4 gives 1000 / 32 = 31, rounded up to 32.
    if (__builtin_mul_overflow(threads, divisor, &parts)) return 4;
    const uint64_t c = total / parts;
    return c < 5 ? 4 : (c + 3) & ~uint64_t(3);
}

void matmul_rows(const MatmulRequest& rq, uint64_t begin, uint64_t end) {
    if (rq.gated) {
        rows_of(rq, 0, begin, end);
        rows_of(rq, 1, begin, end);
        const uint64_t M = rq.matrices[0]->rows;
        for (uint64_t j = 0; j < rq.columns; ++j) {
            float* g = rq.outputs[0] + j * M;
            const float* u = rq.outputs[1] + j * M;
            // Runs only after both rows_of calls have filled this range; output 1 keeps the plain
            // up values.
            for (uint64_t r = begin; r < end; ++r) g[r] = (g[r] / (1.0f + std::exp(-g[r]))) * u[r];
        }
        return;
    }
    uint64_t start = 0;
    for (uint64_t i = 0; i < rq.count; ++i) {
        const uint64_t rows = rq.matrices[i]->rows;
        // Clips the slot to matrix i's span. Example: matrices of 100 and 50 rows with slot [90,
        // 120) give rows 90..99 of the first and 0..19 of the second.
        const uint64_t lo = std::max(begin, start), hi = std::min(end, start + rows);
        if (lo < hi) rows_of(rq, i, lo - start, hi - start);
        start += rows;
    }
}

void matmul_task(void* request, uint64_t begin, uint64_t end) {
    matmul_rows(*static_cast<const MatmulRequest*>(request), begin, end);
}

uint64_t matmul_schedule(uint64_t total, uint64_t threads, uint64_t divisor, uint64_t* bounds, uint64_t capacity) {
    if (capacity < 2 || total == 0) return 0;
    uint64_t count = 0, at = 0;
    bounds[0] = 0;
    while (at < total) {
        const uint64_t rest = total - at;
        // The 16-row floor applies even when matmul_chunk_rows returns 4.
        uint64_t size = std::max(matmul_chunk_rows(rest, threads, divisor), kMatmulMinChunkRows);
        // The last slot of the table takes whatever is left.
        if (size >= rest || count + 2 == capacity) size = rest;
        at += size;
        bounds[++count] = at;
    }
    return count;
}

namespace {

struct ScheduledRequest {
    const MatmulRequest* request;
    uint64_t bounds[kMatmulMaxSlots + 1];
};

void scheduled_task(void* context, uint64_t begin, uint64_t end) {
    const auto& s = *static_cast<const ScheduledRequest*>(context);
    for (uint64_t i = begin; i < end; ++i) matmul_rows(*s.request, s.bounds[i], s.bounds[i + 1]);
}

}  // namespace

void parallel_matmul(WorkerPool& pool, const MatmulRequest& rq) {
    uint64_t total = 0;
    if (rq.gated) total = rq.matrices[0]->rows;
    else
        for (uint64_t i = 0; i < rq.count; ++i) total += rq.matrices[i]->rows;
    if (total == 0) return;
    const uint64_t threads = pool.thread_count();
    ScheduledRequest s;
    s.request = &rq;
    const uint64_t slots =
        threads == 1 ? 1 : matmul_schedule(total, threads, matmul_chunk_divisor, s.bounds, kMatmulMaxSlots + 1);
    if (slots <= 1) {
        matmul_rows(rq, 0, total);
        return;
    }
    // Grain 1: each task index is one slot, resolved through s.bounds.
    parallel_for(pool, &s, scheduled_task, slots, 1);
}

}  // namespace orvo

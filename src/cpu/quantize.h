#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "cpu/worker_pool.h"

namespace orvo {

// Eight i16 lanes (one SSE2 register), 16-byte aligned.
struct alignas(16) I16x8 {
    int16_t lane[8];
};

// Column counts from which the activations are laid out by column quads instead of widened
// column by column.
inline constexpr uint64_t kQuadColumns = 8;

// int8 activations in blocks of 32 values with one f32 scale per block, kept in several
// layouts at once: column by column, widened to i16 (`wide`: the single-column loops and the
// plain kernels' narrow tiles) or, for kQuadColumns columns and more, interleaved by column
// quads instead (`quad`: the plain kernels' wide tiles), and interleaved by column pairs
// (repacked kernels). A record made without the pair layout (for owners whose weights are
// never repacked) skips it: its pair arrays stay empty and are never built. Sized once by
// `quant_activations_init` for at most R columns of at most D values; every
// `quantize_activations` re-strides the arrays for its own n and K.
//
// Ownership: the record owns its arrays (plain vectors) and is embedded by value in its
// owner. Threads: `quantize_activations` runs on the launching thread (the pooled form also on
// the pool's); during a matrix product any number of threads read the record and nobody
// writes it.
struct QuantActivations {
    std::vector<int8_t> quants;            // [column][K]: value i of column c at c*K + i
    std::vector<int8_t> pair_quants;       // [pair][K/8 units][16]: unit u = col a values 8u..8u+7,
                                           //   then col b values 8u..8u+7 (zeros when b is missing)
    std::vector<float> pair_scales;        // [pair][block][4]: d_a, d_b, d_a, d_b
    std::vector<float> pair_scaled_sums;   // [pair][block][4]: d_a*s_a, d_b*s_b, d_a*s_a, d_b*s_b
    std::vector<float> scales;             // [column][block]: block scale d
    std::vector<int32_t> sums;             // [column][block]: sum of the block's 32 quants
    std::vector<I16x8> wide;               // [column][block][4]: the block's quants as i16, split
                                           //   by position parity: evens 0..14, odds 1..15,
                                           //   evens 16..30, odds 17..31 (what the plain-layout
                                           //   kernels and the four-row loop multiply);
                                           //   built only below kQuadColumns columns
    std::vector<I16x8> quad;               // [block][quad][16]: vector p of quad g holds
                                           //   positions 2p, 2p+1 of columns 4g..4g+3 as i16
                                           //   (column 4g+l in lanes 2l, 2l+1; zeros past n);
                                           //   built only from kQuadColumns columns on
    std::vector<float> quad_scales;        // [block][quad][4]: the quad's block scales (0 past n)
    std::vector<float> quad_sums;          // [block][quad][4]: the quad's block sums as f32
    uint64_t width = 0;                    // K of the last quantization
    uint64_t blocks = 0;                   // floor(K / 32) of the last quantization
    uint64_t quads = 0;                    // column quads of the last quantization when it built
                                           //   the quad layout, else 0 (`wide` was built)
    uint64_t max_columns = 0;              // R given to init
    uint64_t max_width = 0;                // D given to init
    bool has_pairs = false;                // the pair layout is built (pair_layout given to init)
};

// Allocates a record for up to R columns of up to D values, with or without the pair layout.
// Fails with OutOfMemory when an allocation fails or a size overflows.
Result<QuantActivations> quant_activations_init(uint64_t D, uint64_t R, bool pair_layout = true);

// Quantizes n columns of K values (column c at x + c*K), builds the widened layout (n below
// kQuadColumns) or the quad layout (n from kQuadColumns on), and rebuilds the pair layout
// (when the record has one).
// Per block: d = amax / 127 (NaNs ignored in amax; a block of 32 NaNs gives NaN), values
// v * (1/d) rounded half away from zero and saturated to [-128, 127] (a NaN product gives 0,
// an infinite one saturates); an all-zero block gets d = 0 and zero quants. Only whole
// blocks are quantized and interleaved into the pair layout. Preconditions (checked, abort on violation): n <= R, K <= D, and K a
// multiple of 32 when n > 1. With K below 32 nothing is quantized and every kernel yields 0.
void quantize_activations(QuantActivations& qa, const float* x, uint64_t n, uint64_t K);

// The same over the pool: from kQuadColumns columns on, the columns are quantized and laid
// out by quads in parallel (one quad a chunk); fewer columns, or a pool of one thread, run on
// the calling thread. The same bits as the call above. Launch rules of the pool apply.
void quantize_activations(WorkerPool& pool, QuantActivations& qa, const float* x, uint64_t n, uint64_t K);

// The scale, quants and sum of one block of 32 values, exactly as `quantize_activations`
// computes them (exposed for tests and for the kernels' single-block helpers).
void quantize_block32(const float* x, int8_t* q, float* d, int32_t* sum);

}  // namespace orvo

#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/error.h"
#include "cpu/weight_matrix.h"

namespace orvo {

// The repacked four-row layout of a quantized matrix (Q4_0, Q5_0, Q8_0, Q4_K, Q5_K, Q6_K):
// the blocks of rows 4g..4g+3 at block position b form one group block of S bytes at
// (g * nb + b) * S of the copy (nb = whole blocks per row), chunk c (8 bytes or values) of
// row r at 32c + 8r inside its area. Group sizes S: Q4_0 80, Q5_0 96, Q8_0 144, Q4_K 592,
// Q5_K 720, Q6_K 1104. Rows beyond the last whole group have no place in the copy; the
// dispatcher computes them from the plain rows.
//
// Byte layout of the group blocks:
//   Q4_0  0: 4 x f32 d | 16: 2 chunks x 4 rows of the 16 nibble bytes
//   Q5_0  as Q4_0 | 80: byte 4j + r = high-bit byte j of row r
//   Q8_0  0: 4 x f32 d | 16: 4 chunks x 4 rows of int8 values
//   Q4_K  0: 4 x f16 d | 8: 4 x f16 dmin | 16: scale j of row r at 4j + r | 48: min j at 48 + 4j + r
//         | 80: 16 chunks x 4 rows of the 128 quant bytes
//   Q5_K  the Q4_K block | 592 + 16j + 4s + r: bit i = fifth bit of value 32j + 8s + i of row r
//   Q6_K  0: 4 x f32 d | 16: int8 scale j of row r at 16 + 4j + r | 80: 32 chunks x 4 rows of
//         the 256 values as int8 (6-bit value - 32), natural order

// Bytes of the repacked copy of W: (rows / 4) * (cols >> block shift) * S; 0 for any other
// type (no repacked layout).
uint64_t repacked_size(const WeightMatrix& W);

// Writes group blocks (g, b) for g in [g0, g1) and every b into `dst`, the start of the whole
// copy, from W's plain rows (W.repacked is neither read nor written). Writes nothing for
// g0 >= g1, for a K below one block, or for a type without a repacked layout. The caller
// keeps g1 <= rows / 4 and dst at least `repacked_size(W)` bytes. Disjoint group ranges may
// be written in parallel.
void repack_x4(const WeightMatrix& W, uint8_t* dst, uint64_t g0, uint64_t g1);

// An owned, 64-byte aligned repacked copy.
struct RepackedCopy {
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> bytes;
    uint64_t size = 0;
};

// Allocates and fills the repacked copy of all whole row groups of W. The caller stores
// `copy.bytes.get()` in W.repacked and keeps the copy alive as long as W is used.
// Fails with Unsupported for a type without a repacked layout (or nothing to repack) and
// OutOfMemory when the allocation fails.
Result<RepackedCopy> make_repacked_copy(const WeightMatrix& W);

}  // namespace orvo

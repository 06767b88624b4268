#pragma once

// The vision tower's f32 matrix products, C[r][o] = sum over j of A[r][j] * B[o][j], with each
// sum formed in one f32 accumulator in increasing j (a multiply, then an add, no fused
// operations). The right-hand side is packed first into panels of four outputs so that four
// sums advance side by side in one SSE2 register; the order of every single sum is unchanged,
// so the result does not depend on the row split or the thread count.

#include <cstdint>

namespace orvo {

// Values of the packed form of n outputs of depth k: ceil(n / 4) * 4 * k.
inline uint64_t packed_panel_size(uint64_t n, uint64_t k) { return (n + 3) / 4 * 4 * k; }

// Packs B given as n rows of k values (row o at b + o * ldb): out[(p * k + j) * 4 + l] =
// B[4p + l][j], zero for outputs past n. `out` must be 16-byte aligned.
void pack_rows(const float* b, uint64_t ldb, uint64_t n, uint64_t k, float* out);

// Packs B given transposed, as k rows of n values (B[o][j] at bt + j * ldbt + o).
void pack_columns(const float* bt, uint64_t ldbt, uint64_t n, uint64_t k, float* out);

// Rows handled together: each block of rows is interleaved once into the scratch and then
// meets every packed panel while the panel is in the nearest caches.
inline constexpr uint64_t kGemmRowBlock = 32;
// Floats of scratch a product of depth k needs (16-byte aligned).
inline uint64_t gemm_scratch_size(uint64_t k) { return kGemmRowBlock * k; }

// Rows [r0, r1) of C (row r at c + r * ldc, outputs 0 .. n - 1) from A (row r at a + r * lda,
// k values) and a packed B of n outputs. Writes only those rows and outputs. `scratch` holds
// gemm_scratch_size(k) floats; one scratch per concurrent caller.
void gemm_packed_rows(const float* a, uint64_t lda, const float* packed, uint64_t n, uint64_t k, float* c,
                      uint64_t ldc, uint64_t r0, uint64_t r1, float* scratch);

}  // namespace orvo

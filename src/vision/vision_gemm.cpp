/*
 * Provides the f32 matrix product used by the vision tower, C[r][o] = sum over j of A[r][j] *
 * B[o][j]. The right-hand side is first packed by pack_rows or pack_columns into panels of four
 * outputs, with lanes past n set to zero. gemm_packed_rows then takes 32 rows at a time and copies
 * them into the scratch in groups of four, interleaved so that one aligned load holds the same
 * column of four rows. A 4x8 or 4x4 SSE2 kernel then runs each group against every pair of panels,
 * or against a single last panel. Both the packed buffer and the scratch are read with aligned
 * loads, so both must be 16-byte aligned.
 */
#include "vision/vision_gemm.h"

#include <emmintrin.h>

#include <algorithm>

namespace orvo {

// Worked example: with n = 6 and k = 3 there are 2 panels; panel 1 holds outputs 4 and 5 in lanes
// 0 and 1, and lanes 2 and 3 are filled with zeros.
void pack_rows(const float* b, uint64_t ldb, uint64_t n, uint64_t k, float* out) {
    const uint64_t panels = (n + 3) / 4;
    for (uint64_t p = 0; p < panels; ++p) {
        float* dst = out + p * k * 4;
        for (uint64_t l = 0; l < 4; ++l) {
            const uint64_t o = 4 * p + l;
            if (o < n) {
                const float* src = b + o * ldb;
                for (uint64_t j = 0; j < k; ++j) dst[j * 4 + l] = src[j];
            } else {
                for (uint64_t j = 0; j < k; ++j) dst[j * 4 + l] = 0.0f;
            }
        }
    }
}

// Each depth j reads up to four neighbouring values of transposed row j. Lanes past n are zeroed
// and their source is never read, so the last row only needs n values.
void pack_columns(const float* bt, uint64_t ldbt, uint64_t n, uint64_t k, float* out) {
    const uint64_t panels = (n + 3) / 4;
    for (uint64_t p = 0; p < panels; ++p) {
        float* dst = out + p * k * 4;
        for (uint64_t j = 0; j < k; ++j) {
            const float* src = bt + j * ldbt + 4 * p;
            for (uint64_t l = 0; l < 4; ++l) dst[j * 4 + l] = 4 * p + l < n ? src[l] : 0.0f;
        }
    }
}

namespace {

// Stores the accumulators of one row: all 4 * NP outputs, or the first `valid`.
template <int NP>
inline void store_row(float* c, const __m128* acc, uint64_t valid) {
    // A full-width row is stored straight from the registers. A partial one goes through tmp so
    // that no column past `valid` is written, since those columns would lie beyond the n outputs
    // of C.
    if (valid == 4 * NP) {
        for (int q = 0; q < NP; ++q) _mm_storeu_ps(c + 4 * q, acc[q]);
        return;
    }
    alignas(16) float tmp[4 * NP];
    for (int q = 0; q < NP; ++q) _mm_store_ps(tmp + 4 * q, acc[q]);
    for (uint64_t o = 0; o < valid; ++o) c[o] = tmp[o];
}

// Four rows (interleaved: ai[4j + i] is row i's value j) x two panels over the whole depth.
// The eight accumulators are named so that they stay in registers; each step broadcasts the
// four row values from one load and does one multiply and one add per accumulator.
inline void kernel_4x8(const float* ai, const float* bp, uint64_t k, float* c, uint64_t ldc, uint64_t rows,
                       uint64_t valid) {
    __m128 c00 = _mm_setzero_ps(), c01 = _mm_setzero_ps(), c10 = _mm_setzero_ps(), c11 = _mm_setzero_ps();
    __m128 c20 = _mm_setzero_ps(), c21 = _mm_setzero_ps(), c30 = _mm_setzero_ps(), c31 = _mm_setzero_ps();
    const float *b0 = bp, *b1 = bp + 4 * k;
    for (uint64_t j = 0; j < k; ++j) {
        const __m128 x0 = _mm_load_ps(b0 + 4 * j), x1 = _mm_load_ps(b1 + 4 * j);
        // The loaded value is treated as integers so that the pshufd immediates can broadcast one
        // lane to all four. 0x00 copies row 0's value, and 0x55, 0xAA and 0xFF copy rows 1, 2 and
        // 3.
        const __m128i av = _mm_castps_si128(_mm_load_ps(ai + 4 * j));
        __m128 v = _mm_castsi128_ps(_mm_shuffle_epi32(av, 0x00));
        c00 = _mm_add_ps(c00, _mm_mul_ps(v, x0));
        c01 = _mm_add_ps(c01, _mm_mul_ps(v, x1));
        v = _mm_castsi128_ps(_mm_shuffle_epi32(av, 0x55));
        c10 = _mm_add_ps(c10, _mm_mul_ps(v, x0));
        c11 = _mm_add_ps(c11, _mm_mul_ps(v, x1));
        v = _mm_castsi128_ps(_mm_shuffle_epi32(av, 0xAA));
        c20 = _mm_add_ps(c20, _mm_mul_ps(v, x0));
        c21 = _mm_add_ps(c21, _mm_mul_ps(v, x1));
        v = _mm_castsi128_ps(_mm_shuffle_epi32(av, 0xFF));
        c30 = _mm_add_ps(c30, _mm_mul_ps(v, x0));
        c31 = _mm_add_ps(c31, _mm_mul_ps(v, x1));
    }
    const __m128 acc[4][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}};
    // Padded rows of the last group are computed from zeros but never stored, because only `rows`
    // rows are written.
    for (uint64_t i = 0; i < rows; ++i) store_row<2>(c + i * ldc, acc[i], valid);
}

// Four interleaved rows x one panel.
inline void kernel_4x4(const float* ai, const float* bp, uint64_t k, float* c, uint64_t ldc, uint64_t rows,
                       uint64_t valid) {
    __m128 c0 = _mm_setzero_ps(), c1 = _mm_setzero_ps(), c2 = _mm_setzero_ps(), c3 = _mm_setzero_ps();
    for (uint64_t j = 0; j < k; ++j) {
        const __m128 x = _mm_load_ps(bp + 4 * j);
        const __m128i av = _mm_castps_si128(_mm_load_ps(ai + 4 * j));
        c0 = _mm_add_ps(c0, _mm_mul_ps(_mm_castsi128_ps(_mm_shuffle_epi32(av, 0x00)), x));
        c1 = _mm_add_ps(c1, _mm_mul_ps(_mm_castsi128_ps(_mm_shuffle_epi32(av, 0x55)), x));
        c2 = _mm_add_ps(c2, _mm_mul_ps(_mm_castsi128_ps(_mm_shuffle_epi32(av, 0xAA)), x));
        c3 = _mm_add_ps(c3, _mm_mul_ps(_mm_castsi128_ps(_mm_shuffle_epi32(av, 0xFF)), x));
    }
    const __m128 acc[4] = {c0, c1, c2, c3};
    for (uint64_t i = 0; i < rows; ++i) store_row<1>(c + i * ldc, &acc[i], valid);
}

}  // namespace

void gemm_packed_rows(const float* a, uint64_t lda, const float* packed, uint64_t n, uint64_t k, float* c,
                      uint64_t ldc, uint64_t r0, uint64_t r1, float* scratch) {
    const uint64_t panels = (n + 3) / 4;
    // Worked example: with r0 = 0 and r1 = 70 the blocks are [0,32), [32,64) and [64,70). The last
    // block has groups = 2; its second group holds rows 68 and 69 plus two zero rows, and rows =
    // 2.
    for (uint64_t rb = r0; rb < r1; rb += kGemmRowBlock) {
        const uint64_t re = std::min(r1, rb + kGemmRowBlock);
        // The block's rows, interleaved by groups of four (missing rows of the last group 0).
        const uint64_t groups = (re - rb + 3) / 4;
        for (uint64_t g = 0; g < groups; ++g) {
            // Group g uses 4 * k floats of scratch, and a block has at most 8 groups. That keeps
            // the total within gemm_scratch_size(k) = 32 * k.
            float* dst = scratch + g * 4 * k;
            for (uint64_t i = 0; i < 4; ++i) {
                const uint64_t r = rb + 4 * g + i;
                if (r < re) {
                    const float* src = a + r * lda;
                    for (uint64_t j = 0; j < k; ++j) dst[4 * j + i] = src[j];
                } else {
                    for (uint64_t j = 0; j < k; ++j) dst[4 * j + i] = 0.0f;
                }
            }
        }
        for (uint64_t p = 0; p < panels; p += 2) {
            const uint64_t np = std::min<uint64_t>(2, panels - p);
            // Worked example: n = 10 gives 3 panels. At p = 0, np = 2 and outs = 8. At p = 2, np =
            // 1 and outs = min(4, 10 - 8) = 2.
            const uint64_t outs = std::min<uint64_t>(4 * np, n - 4 * p);
            // This offset matches the pack layout of k * 4 floats per panel. kernel_4x8 reads the
            // next panel at bp + 4 * k.
            const float* bp = packed + p * k * 4;
            for (uint64_t g = 0; g < groups; ++g) {
                const uint64_t r = rb + 4 * g;
                const uint64_t rows = std::min<uint64_t>(4, re - r);
                if (np == 2) kernel_4x8(scratch + g * 4 * k, bp, k, c + r * ldc + 4 * p, ldc, rows, outs);
                else kernel_4x4(scratch + g * 4 * k, bp, k, c + r * ldc + 4 * p, ldc, rows, outs);
            }
        }
    }
}

}  // namespace orvo

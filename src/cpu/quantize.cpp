/*
 * Quantizes float activation columns into int8 blocks of 32 values, each with a scale and a sum of
 * quants. It also derives the layouts the matrix kernels read from those blocks.
 * `quant_activations_init` sizes every buffer once for a maximum of columns and width.
 * `quantize_activations` then fills per-column quants, scales and sums, plus either a widened i16
 * copy for few columns or four-column quads for many columns. If the record was made with the pair
 * layout, it finally interleaves column pairs. The pair and quad builders read the per-column
 * quants, so per-column quantization must precede them. The pool overload splits the quad work by
 * quad, and each quad task quantizes its own columns before reading them.
 */
#include "cpu/quantize.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace orvo {

namespace {

// Shape misuse is a caller bug, so it aborts rather than returning an error.
[[noreturn]] void broken_precondition(const char* what) {
    std::fprintf(stderr, "orvo: internal error: quantize_activations: %s\n", what);
    std::abort();
}

void check_shape(const QuantActivations& qa, uint64_t n, uint64_t K) {
    if (n > qa.max_columns) broken_precondition("more columns than the record holds");
    if (K > qa.max_width) broken_precondition("width above the record's capacity");
    // Several columns are addressed as column c at c * K, so their block grid only lines up when K
    // is a multiple of 32.
    if (n > 1 && K % 32 != 0) broken_precondition("several columns of a width not a multiple of 32");
}

bool mul_ok(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Quantizes the columns of quads [g0, g1) (of n columns of K values, K a multiple of 32) and
// lays them out as quads. Per block and quad, each column's 32 quants are widened in position
// order (four vectors of eight i16, positions 8v..8v+7); a 4 x 4 transpose of 32-bit lanes
// then gathers position pair 4v+i of the four columns into one vector.
void quantize_quads(QuantActivations& qa, const float* x, uint64_t n, uint64_t K, uint64_t g0, uint64_t g1) {
    // nq counts quads, rounding a partial last quad up. Each (block k, quad g) slot is k * nq + g,
    // holding 16 vectors and 4 scales and 4 sums.
    const uint64_t nb = K / 32, nq = (n + 3) / 4;
    // Flat block index i is block i mod nb of column i / nb. The range covers only this call's
    // existing columns, so tasks on disjoint quads write disjoint blocks.
    for (uint64_t i = 4 * g0 * nb, end = std::min(4 * g1, n) * nb; i < end; ++i)
        quantize_block32(x + 32 * i, qa.quants.data() + 32 * i, &qa.scales[i], &qa.sums[i]);
    __m128i* out = reinterpret_cast<__m128i*>(qa.quad.data());
    for (uint64_t g = g0; g < g1; ++g)
        for (uint64_t k = 0; k < nb; ++k) {
            __m128i col[4][4];  // [column][v]
            float* d = &qa.quad_scales[4 * (k * nq + g)];
            float* s = &qa.quad_sums[4 * (k * nq + g)];
            for (uint64_t l = 0; l < 4; ++l) {
                const uint64_t c = 4 * g + l;
                // Padding columns of the last quad get zero quants, zero scale and zero sum, so
                // they add nothing to any product.
                if (c >= n) {
                    col[l][0] = col[l][1] = col[l][2] = col[l][3] = _mm_setzero_si128();
                    d[l] = 0.0f, s[l] = 0.0f;
                    continue;
                }
                const int8_t* q = qa.quants.data() + c * K + 32 * k;
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
                // Unpacking a byte with itself and shifting right by 8 sign-extends it, keeping
                // positions in order: vector 0 holds positions 0..7.
                col[l][0] = _mm_srai_epi16(_mm_unpacklo_epi8(a, a), 8);
                col[l][1] = _mm_srai_epi16(_mm_unpackhi_epi8(a, a), 8);
                col[l][2] = _mm_srai_epi16(_mm_unpacklo_epi8(b, b), 8);
                col[l][3] = _mm_srai_epi16(_mm_unpackhi_epi8(b, b), 8);
                d[l] = qa.scales[c * nb + k];
                s[l] = float(qa.sums[c * nb + k]);
            }
            __m128i* o = out + 16 * (k * nq + g);
            // Each 32-bit lane holds one position pair. After the transpose, o[4v + i] holds
            // positions 8v + 2i and 8v + 2i + 1 for columns 0, 1, 2, 3 in that order.
            for (int v = 0; v < 4; ++v) {
                const __m128i t0 = _mm_unpacklo_epi32(col[0][v], col[1][v]);
                const __m128i t1 = _mm_unpacklo_epi32(col[2][v], col[3][v]);
                const __m128i t2 = _mm_unpackhi_epi32(col[0][v], col[1][v]);
                const __m128i t3 = _mm_unpackhi_epi32(col[2][v], col[3][v]);
                o[4 * v + 0] = _mm_unpacklo_epi64(t0, t1);
                o[4 * v + 1] = _mm_unpackhi_epi64(t0, t1);
                o[4 * v + 2] = _mm_unpacklo_epi64(t2, t3);
                o[4 * v + 3] = _mm_unpackhi_epi64(t2, t3);
            }
        }
}

// The pair layout from the quantized columns.
void build_pairs(QuantActivations& qa, uint64_t n, uint64_t K) {
    const uint64_t nb = K / 32;
    const float* scales = qa.scales.data();
    const int32_t* sums = qa.sums.data();
    const int8_t* quants = qa.quants.data();
    const uint64_t P = (n + 1) / 2;
    float* ps = qa.pair_scales.data();
    float* pss = qa.pair_scaled_sums.data();
    int8_t* pq = qa.pair_quants.data();
    // Pair p is columns 2p and 2p + 1. With an odd n the last pair has no second column, and its
    // half is zero-filled with zero scale and sum.
    for (uint64_t p = 0; p < P; ++p) {
        const uint64_t a = 2 * p, b = 2 * p + 1;
        const bool has_b = b < n;
        for (uint64_t k = 0; k < nb; ++k) {
            const float da = scales[a * nb + k];
            const float sa = float(sums[a * nb + k]);
            const float db = has_b ? scales[b * nb + k] : 0.0f;
            const float sb = has_b ? float(sums[b * nb + k]) : 0.0f;
            const float dsa = da * sa;
            const float dsb = has_b ? db * sb : 0.0f;
            float* e = ps + 4 * (p * nb + k);
            // Scales repeat as (a, b, a, b) per block, and scale-times-sum products the same way.
            // This matches the 8-value a/b interleave of the quants.
            e[0] = da, e[1] = db, e[2] = da, e[3] = db;
            float* f = pss + 4 * (p * nb + k);
            f[0] = dsa, f[1] = dsb, f[2] = dsa, f[3] = dsb;
        }
        // Units of 8 values: two at a time (16 bytes of each column -> two 16-byte units).
        const int8_t* qa_col = quants + a * K;
        const int8_t* qb_col = has_b ? quants + b * K : nullptr;
        int8_t* dst = pq + p * 2 * K;
        const uint64_t units = 4 * nb;  // only quantized values are interleaved
        // Each step reads 16 bytes of each column. The low halves store a0..a7 then b0..b7, and
        // the high halves store a8..a15 then b8..b15, so a pair takes 2K bytes.
        for (uint64_t u = 0; u < units; u += 2) {
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qa_col + 8 * u));
            const __m128i vb = has_b ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(qb_col + 8 * u))
                                     : _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * u), _mm_unpacklo_epi64(va, vb));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * u + 16), _mm_unpackhi_epi64(va, vb));
        }
    }
}

}  // namespace

Result<QuantActivations> quant_activations_init(uint64_t D, uint64_t R, bool pair_layout) {
    QuantActivations qa;
    uint64_t n_quants, n_pair_quants, n_pair_scales, n_scales;
    const uint64_t nbd = D / 32;
    // R + 1 covers the padded second column of an odd last pair, and the check on R == UINT64_MAX
    // keeps that sum from wrapping. Overflow and sizes above the caps are reported as OutOfMemory.
    if (!mul_ok(R, D, n_quants) || R == UINT64_MAX || !mul_ok(R + 1, D, n_pair_quants) ||
        !mul_ok(R + 1, nbd, n_pair_scales) || !mul_ok(n_pair_scales, 2, n_pair_scales) ||
        !mul_ok(nbd, R, n_scales) || n_pair_quants > (uint64_t(1) << 48) ||
        n_pair_scales > (uint64_t(1) << 46))
        return fail(EngineError::OutOfMemory);
    try {
        qa.quants.resize(n_quants);
        if (pair_layout) {
            qa.pair_quants.resize(n_pair_quants);
            qa.pair_scales.resize(n_pair_scales);
            qa.pair_scaled_sums.resize(n_pair_scales);
        }
        qa.scales.resize(n_scales);
        qa.sums.resize(n_scales);
        // widened columns only below kQuadColumns; quads (whole, so R rounded up) from there on
        qa.wide.resize(nbd * std::min(R, kQuadColumns - 1) * 4);
        if (R >= kQuadColumns) {
            const uint64_t quad_blocks = nbd * ((R + 3) / 4);
            // Sixteen vectors and four scales and four sums per (block, quad) slot, with R rounded
            // up to whole quads.
            qa.quad.resize(quad_blocks * 16);
            qa.quad_scales.resize(quad_blocks * 4);
            qa.quad_sums.resize(quad_blocks * 4);
        }
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    } catch (const std::length_error&) {
        return fail(EngineError::OutOfMemory);
    }
    qa.max_columns = R;
    qa.max_width = D;
    qa.has_pairs = pair_layout;
    return qa;
}

void quantize_block32(const float* x, int8_t* q, float* d_out, int32_t* sum_out) {
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 zero = _mm_setzero_ps();
    __m128 v[8], a[8];
    __m128 all_nan = _mm_castsi128_ps(_mm_set1_epi32(-1));
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        v[i] = _mm_loadu_ps(x + 4 * i);
        // maxps returns its second operand when either is NaN, so NaN inputs never win: each
        // a[i] is a NaN-free |v[i]| (or 0), and the tree over them takes the exact maximum in
        // any order.
        a[i] = _mm_max_ps(_mm_and_ps(v[i], abs_mask), zero);
        all_nan = _mm_and_ps(all_nan, _mm_cmpunord_ps(v[i], v[i]));
    }
    __m128 amax = _mm_max_ps(_mm_max_ps(_mm_max_ps(a[0], a[1]), _mm_max_ps(a[2], a[3])),
                             _mm_max_ps(_mm_max_ps(a[4], a[5]), _mm_max_ps(a[6], a[7])));
    amax = _mm_max_ps(amax, _mm_shuffle_ps(amax, amax, _MM_SHUFFLE(1, 0, 3, 2)));
    amax = _mm_max_ps(amax, _mm_shuffle_ps(amax, amax, _MM_SHUFFLE(2, 3, 0, 1)));
    // Two shuffle-max steps fold the four lanes so that lane 0 holds the block's largest
    // magnitude.
    float m = _mm_cvtss_f32(amax);
    // A block where every value is NaN gets a NaN scale. Its quants still come out zero because
    // the NaN products are masked to 0 below.
    if (_mm_movemask_ps(all_nan) == 0xF) m = std::numeric_limits<float>::quiet_NaN();
    // The largest magnitude maps to ±127. A zero block gets d = 0 and inv = 0, so every quant is
    // 0.
    const float d = m / 127.0f;
    const float inv = (d != 0.0f) ? 1.0f / d : 0.0f;  // a NaN d is "not equal" to 0

    const __m128 vinv = _mm_set1_ps(inv);
    const __m128 lo = _mm_set1_ps(-128.0f), hi = _mm_set1_ps(127.0f);
    const __m128 half = _mm_set1_ps(0.5f), mhalf = _mm_set1_ps(-0.5f);
    __m128i r[8];
    __m128i s = _mm_setzero_si128();
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        __m128 t = _mm_mul_ps(v[i], vinv);
        t = _mm_and_ps(t, _mm_cmpord_ps(t, t));       // NaN -> 0
        t = _mm_min_ps(_mm_max_ps(t, lo), hi);        // saturate (also keeps cvtt in range)
        __m128i ti = _mm_cvttps_epi32(t);             // toward zero
        const __m128 frac = _mm_sub_ps(t, _mm_cvtepi32_ps(ti));
        // halves and above move away from zero (masks are -1 where true)
        ti = _mm_sub_epi32(ti, _mm_castps_si128(_mm_cmpge_ps(frac, half)));
        ti = _mm_add_epi32(ti, _mm_castps_si128(_mm_cmple_ps(frac, mhalf)));
        r[i] = ti;
        s = _mm_add_epi32(s, ti);
    }
    // Values are already clamped to [-128, 127], so the saturating packs keep them unchanged in
    // position order.
    const __m128i p0 = _mm_packs_epi16(_mm_packs_epi32(r[0], r[1]), _mm_packs_epi32(r[2], r[3]));
    const __m128i p1 = _mm_packs_epi16(_mm_packs_epi32(r[4], r[5]), _mm_packs_epi32(r[6], r[7]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q), p0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16), p1);
    // Folds the four lane sums into lane 0, giving the sum of all 32 quants.
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    *d_out = d;
    *sum_out = _mm_cvtsi128_si32(s);
}

void quantize_activations(QuantActivations& qa, const float* x, uint64_t n, uint64_t K) {
    check_shape(qa, n, K);
    const uint64_t nb = K / 32;
    qa.width = K;
    qa.blocks = nb;
    qa.quads = 0;
    if (n == 0 || nb == 0) return;

    int8_t* quants = qa.quants.data();
    float* scales = qa.scales.data();
    int32_t* sums = qa.sums.data();
    // Blocks are consecutive runs of 32 inputs; with K a multiple of 32 block i is block
    // i mod nb of column i / nb. (One column with a tail: the tail is not quantized.)
    if (n < kQuadColumns) {
        __m128i* wide = reinterpret_cast<__m128i*>(qa.wide.data());
        for (uint64_t c = 0; c < n; ++c)
            for (uint64_t k = 0; k < nb; ++k) {
                const uint64_t i = c * nb + k;
                int8_t* q = quants + c * K + 32 * k;
                quantize_block32(x + c * K + 32 * k, q, &scales[i], &sums[i]);
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
                wide[4 * i + 0] = _mm_srai_epi16(_mm_slli_epi16(a, 8), 8);
                wide[4 * i + 1] = _mm_srai_epi16(a, 8);
                wide[4 * i + 2] = _mm_srai_epi16(_mm_slli_epi16(b, 8), 8);
                wide[4 * i + 3] = _mm_srai_epi16(b, 8);
            }
    } else {
        // Many columns switch to the quad layout, leaving `wide` unfilled. qgemm_rows checks quads
        // before taking the four-row loop.
        qa.quads = (n + 3) / 4;
        quantize_quads(qa, x, n, K, 0, qa.quads);
    }
    if (qa.has_pairs) build_pairs(qa, n, K);
}

void quantize_activations(WorkerPool& pool, QuantActivations& qa, const float* x, uint64_t n, uint64_t K) {
    // Few columns, or a single thread, take the serial path and give the same result.
    if (n < kQuadColumns || pool.thread_count() == 1) {
        quantize_activations(qa, x, n, K);
        return;
    }
    check_shape(qa, n, K);
    qa.width = K;
    qa.blocks = K / 32;
    qa.quads = 0;
    // With a width below 32 there are no blocks, so nothing is quantized.
    if (qa.blocks == 0) return;
    const uint64_t nq = (n + 3) / 4;
    auto task = [&](uint64_t g0, uint64_t g1) { quantize_quads(qa, x, n, K, g0, g1); };
    // One quad per grain. Each task quantizes and lays out only its own four columns, so tasks
    // share no data.
    parallel_for(pool, nq, 1, task);
    qa.quads = nq;
    // Runs after all quads, since it reads the quants of every column.
    if (qa.has_pairs) build_pairs(qa, n, K);
}

}  // namespace orvo

/*
 * Multiplies repacked Q4_0, Q5_0 and Q8_0 weights, in groups of four rows, by activations
 * quantized in column pairs, and writes column-major out[c * W.rows + r]. Each group block holds
 * the four rows' f32 scales in its first 16 bytes, then their quants. A type's weights() decodes
 * one block into i16 lanes once, and every pair of the step meets those lanes through madd, so
 * each block's dot is an exact integer before any f32 product. gemm_x4 cuts the pairs into steps
 * of four, two or one. run_step keeps two tiles per pair, and run_single_column serves a last pair
 * with no second column, using the same per-lane f32 operations.
 */
#include "cpu/kernels/gemm_x4.h"

#include "cpu/block_unpack.h"

namespace orvo {

namespace {

using namespace kern;

// Weights of one group block as 16-bit lanes: w[u][h][0] = even positions, w[u][h][1] = odd
// positions of unit u (values 8u..8u+7) of rows 2h (bytes 0..7) and 2h+1 (bytes 8..15).
using UnitWeights = __m128i[4][2][2];

// 144 bytes: the scales, then four 32-byte chunks. Chunk c holds unit c's int8 values of rows 0-1
// in its first 16 bytes and of rows 2-3 in the next 16, so they are widened as they stand.
struct Q8_0Group {
    static constexpr uint64_t kBytes = 144;
    static void weights(const uint8_t* G, UnitWeights& w) {
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c)
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                const __m128i v = load16(G + 16 + 32 * c + 16 * h);
                w[c][h][0] = even_i8(v);
                w[c][h][1] = odd_i8(v);
            }
    }
};

// 80 bytes: the scales, then two 32-byte chunks whose low nibbles are unit c and high nibbles are
// unit c + 2. In a 16-bit lane the even byte's nibbles sit at bits 0 and 4 and the odd byte's at
// bits 8 and 12. The last shift needs no mask because it leaves only four bits. Subtracting 8
// centres each nibble on -8..7, so 0x3 gives -5.
struct Q4_0Group {
    static constexpr uint64_t kBytes = 80;
    static void weights(const uint8_t* G, UnitWeights& w) {
        const __m128i m = _mm_set1_epi16(0x000F), eight = _mm_set1_epi16(8);
#pragma GCC unroll 2
        for (int c = 0; c < 2; ++c)
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                const __m128i v = load16(G + 16 + 32 * c + 16 * h);
                w[c][h][0] = _mm_sub_epi16(_mm_and_si128(v, m), eight);
                w[c][h][1] = _mm_sub_epi16(_mm_and_si128(_mm_srli_epi16(v, 8), m), eight);
                w[c + 2][h][0] = _mm_sub_epi16(_mm_and_si128(_mm_srli_epi16(v, 4), m), eight);
                w[c + 2][h][1] = _mm_sub_epi16(_mm_srli_epi16(v, 12), eight);
            }
    }
};

// 96 bytes: the scales, the Q4_0-style nibble chunks, then at 80 + 4u one high-bit byte per row
// for unit u.
struct Q5_0Group {
    static constexpr uint64_t kBytes = 96;
    // Fifth bits spread to bytes (bit i of high-bit byte u of a row -> byte i of that row's
    // half of unit u); the nibbles are centred on bytes: n - 16 where the bit is clear.
    static void weights(const uint8_t* G, UnitWeights& w) {
        const __m128i bits = _mm_set1_epi64x(0x8040201008040201LL);
        const __m128i m0f = _mm_set1_epi8(0x0F), off = _mm_set1_epi8(int8_t(0xF0));
        __m128i clear[4][2];  // per unit and row pair: 0xFF where the fifth bit is clear
#pragma GCC unroll 4
        for (int u = 0; u < 4; ++u) {
            __m128i t = _mm_cvtsi32_si128(int(load_u32(G + 80 + 4 * u)));
            t = _mm_unpacklo_epi8(t, t);
            t = _mm_unpacklo_epi16(t, t);  // high-bit byte u of rows 0..3, four times each
            // Rows 0 and 1 fill bytes 0-7 and 8-15, the same byte layout as a chunk's 16 bytes for
            // a row pair.
            const __m128i r01 = _mm_and_si128(_mm_unpacklo_epi32(t, t), bits);
            const __m128i r23 = _mm_and_si128(_mm_unpackhi_epi32(t, t), bits);
            // The andnot leaves 0xF0 where the bit is clear, and the wrapping byte add below then
            // gives n - 16. For example, nibble 5 without its bit becomes -11, and with the bit it
            // stays 5, so values span -16..15.
            clear[u][0] = _mm_andnot_si128(_mm_cmpeq_epi8(r01, bits), off);
            clear[u][1] = _mm_andnot_si128(_mm_cmpeq_epi8(r23, bits), off);
        }
#pragma GCC unroll 2
        for (int c = 0; c < 2; ++c)
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                const __m128i v = load16(G + 16 + 32 * c + 16 * h);
                const __m128i lo = _mm_add_epi8(_mm_and_si128(v, m0f), clear[c][h]);
                const __m128i hi = _mm_add_epi8(_mm_and_si128(_mm_srli_epi16(v, 4), m0f), clear[c + 2][h]);
                w[c][h][0] = even_i8(lo);
                w[c][h][1] = odd_i8(lo);
                w[c + 2][h][0] = even_i8(hi);
                w[c + 2][h][1] = odd_i8(hi);
            }
    }
};

inline __m128i swap_halves(__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)); }

// Column a's activations of one block, widened and doubled ([a, a] per unit) for tiles of
// two rows.
inline void single_column_units(const int8_t* xu, __m128i xa[4][2]) {
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) {
        const __m128i xv = load16(xu + 16 * u);
        const __m128i xe = even_i8(xv), xo = odd_i8(xv);
        // Column a's values fill both halves, so rows 2h (lanes 0-3) and 2h + 1 (lanes 4-7) both
        // meet column a.
        xa[u][0] = _mm_unpacklo_epi64(xe, xe);
        xa[u][1] = _mm_unpacklo_epi64(xo, xo);
    }
}

// (f32(dot) * d_w) of the four rows of group block G against one column.
template <class T>
inline __m128 single_column_block(const uint8_t* G, const __m128i xa[4][2]) {
    UnitWeights w;
    T::weights(G, w);
    __m128i A01 = _mm_setzero_si128(), A23 = A01;
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) {
        A01 = _mm_add_epi32(A01, _mm_add_epi32(_mm_madd_epi16(w[u][0][0], xa[u][0]), _mm_madd_epi16(w[u][0][1], xa[u][1])));
        A23 = _mm_add_epi32(A23, _mm_add_epi32(_mm_madd_epi16(w[u][1][0], xa[u][0]), _mm_madd_epi16(w[u][1][1], xa[u][1])));
    }
    // A01 = [r0, r0, r1, r1] partial dots, A23 likewise -> [r0, r1, r2, r3]
    const __m128 a = _mm_castsi128_ps(A01), c = _mm_castsi128_ps(A23);
    const __m128i d = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, c, _MM_SHUFFLE(2, 0, 2, 0))),
                                    _mm_castps_si128(_mm_shuffle_ps(a, c, _MM_SHUFFLE(3, 1, 3, 1))));
    // The dot is scaled by the four rows' f32 scales before the activation scale, the order
    // run_step uses.
    return _mm_mul_ps(_mm_cvtepi32_ps(d), _mm_loadu_ps(reinterpret_cast<const float*>(G)));
}

// A one-pair step whose second column does not exist: only column a is computed (its values
// are the same as in a full pair), two groups at a time so that they share the activations.
template <class T>
void run_single_column(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t p, uint64_t g0,
                       uint64_t g1) {
    // Blocks are 32 values, so K below 32 leaves nb at 0 and stores zeros. A pair takes 2K
    // activation bytes, 64 per block.
    const uint64_t M = W.rows, K = W.cols, nb = K >> 5;
    const int8_t* xp = X.pair_quants.data() + p * 2 * K;
    const float* ps = X.pair_scales.data() + 4 * p * X.blocks;
    const uint8_t* base = W.repacked;
    const uint64_t gs = nb * T::kBytes;  // bytes per group
    uint64_t g = g0;
    for (; g + 2 <= g1; g += 2) {
        __m128 acc0 = _mm_setzero_ps(), acc1 = acc0;
        for (uint64_t b = 0; b < nb; ++b) {
            __m128i xa[4][2];
            single_column_units(xp + 64 * b, xa);
            // This is lane 0 of the pair's four scales for block b, the lane run_step multiplies
            // into r.a of rows 0 and 2.
            const __m128 dx = _mm_set1_ps(ps[4 * b]);
            const uint8_t* G = base + g * gs + b * T::kBytes;
            acc0 = _mm_add_ps(acc0, _mm_mul_ps(single_column_block<T>(G, xa), dx));
            // Groups lie gs bytes apart, so G + gs is the same block of the next group, and both
            // groups share one decoding of the activations.
            acc1 = _mm_add_ps(acc1, _mm_mul_ps(single_column_block<T>(G + gs, xa), dx));
        }
        // The results go to column 2p, rows 4g .. 4g + 3.
        _mm_storeu_ps(out + 2 * p * M + 4 * g, acc0);
        _mm_storeu_ps(out + 2 * p * M + 4 * g + 4, acc1);
    }
    // This branch handles the group left over when g1 - g0 is odd.
    if (g < g1) {
        __m128 acc = _mm_setzero_ps();
        for (uint64_t b = 0; b < nb; ++b) {
            __m128i xa[4][2];
            single_column_units(xp + 64 * b, xa);
            const __m128 dx = _mm_set1_ps(ps[4 * b]);
            acc = _mm_add_ps(acc, _mm_mul_ps(single_column_block<T>(base + g * gs + b * T::kBytes, xa), dx));
        }
        _mm_storeu_ps(out + 2 * p * M + 4 * g, acc);
    }
}

// Pairs [p, p + width) over groups [g0, g1).
template <class T>
void run_step(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N, uint64_t p,
              int width, uint64_t g0, uint64_t g1) {
    const uint64_t M = W.rows, K = W.cols, nb = K >> 5, xnb = X.blocks;
    const int8_t* pq = X.pair_quants.data();
    const float* ps = X.pair_scales.data();
    for (uint64_t g = g0; g < g1; ++g) {
        __m128 acc01[4], acc23[4];
        for (int q = 0; q < 4; ++q) acc01[q] = acc23[q] = _mm_setzero_ps();
        for (uint64_t b = 0; b < nb; ++b) {
            const uint8_t* G = W.repacked + (g * nb + b) * T::kBytes;
            UnitWeights w;
            T::weights(G, w);
            const __m128 dw = _mm_loadu_ps(reinterpret_cast<const float*>(G));
            // [d0, d0, d1, d1] matches the tile lanes [r0.a, r0.b, r1.a, r1.b], and dw23 does the
            // same for rows 2-3.
            const __m128 dw01 = _mm_shuffle_ps(dw, dw, _MM_SHUFFLE(1, 1, 0, 0));
            const __m128 dw23 = _mm_shuffle_ps(dw, dw, _MM_SHUFFLE(3, 3, 2, 2));
            for (int q = 0; q < width; ++q) {
                // This points at pair p + q's block b: 2K bytes per pair, 64 per block.
                const int8_t* xu = pq + (p + q) * 2 * K + 64 * b;
                __m128i S01 = _mm_setzero_si128(), X01 = S01, S23 = S01, X23 = S01;
#pragma GCC unroll 4
                for (int u = 0; u < 4; ++u) {
                    const __m128i xv = load16(xu + 16 * u);
                    const __m128i xe = even_i8(xv), xo = odd_i8(xv);
                    // Swapping halves makes row 2h face column b and row 2h + 1 face column a,
                    // which gives the cross sums.
                    const __m128i xes = swap_halves(xe), xos = swap_halves(xo);
                    // same: [r0.a, r0.a, r1.b, r1.b]   cross: [r0.b, r0.b, r1.a, r1.a]
                    S01 = _mm_add_epi32(S01, _mm_add_epi32(_mm_madd_epi16(w[u][0][0], xe),
                                                           _mm_madd_epi16(w[u][0][1], xo)));
                    X01 = _mm_add_epi32(X01, _mm_add_epi32(_mm_madd_epi16(w[u][0][0], xes),
                                                           _mm_madd_epi16(w[u][0][1], xos)));
                    S23 = _mm_add_epi32(S23, _mm_add_epi32(_mm_madd_epi16(w[u][1][0], xe),
                                                           _mm_madd_epi16(w[u][1][1], xo)));
                    X23 = _mm_add_epi32(X23, _mm_add_epi32(_mm_madd_epi16(w[u][1][0], xes),
                                                           _mm_madd_epi16(w[u][1][1], xos)));
                }
                auto tile = [](__m128i s, __m128i x) {
                    const __m128 a = _mm_castsi128_ps(s), c = _mm_castsi128_ps(x);
                    const __m128i t = _mm_add_epi32(
                        _mm_castps_si128(_mm_shuffle_ps(a, c, _MM_SHUFFLE(2, 0, 2, 0))),
                        _mm_castps_si128(_mm_shuffle_ps(a, c, _MM_SHUFFLE(3, 1, 3, 1))));
                    // t = [r.a, r'.b, r.b, r'.a] -> [r.a, r.b, r'.a, r'.b]
                    return _mm_shuffle_epi32(t, _MM_SHUFFLE(1, 3, 2, 0));
                };
                const __m128 dx = _mm_loadu_ps(ps + 4 * ((p + q) * xnb + b));
                // Each lane takes (f32(dot) * dw) * dx in this order, the same order a lone column
                // takes in run_single_column.
                acc01[q] = _mm_add_ps(acc01[q], _mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(tile(S01, X01)), dw01), dx));
                acc23[q] = _mm_add_ps(acc23[q], _mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(tile(S23, X23)), dw23), dx));
            }
        }
        for (int q = 0; q < width; ++q) {
            const uint64_t a = 2 * (p + q), bcol = a + 1;
            // The even lanes of both tiles are column a of rows 4g .. 4g + 3, and the odd lanes
            // are column b.
            _mm_storeu_ps(out + a * M + 4 * g, _mm_shuffle_ps(acc01[q], acc23[q], _MM_SHUFFLE(2, 0, 2, 0)));
            // When N is odd, the step's last pair has no column b, and its lanes are dropped.
            if (bcol < N)
                _mm_storeu_ps(out + bcol * M + 4 * g, _mm_shuffle_ps(acc01[q], acc23[q], _MM_SHUFFLE(3, 1, 3, 1)));
        }
    }
}

template <class T>
void gemm_x4(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N, uint64_t g0,
             uint64_t g1) {
    // With N = 0 there are no pairs, and nothing is written.
    const uint64_t P = (N + 1) / 2;
    if (P == 0 || g0 >= g1) return;
    uint64_t p = 0;
    while (p < P) {
        const uint64_t rem = P - p;
        // For N = 9, P is 5, giving width 4 and then width 1 with 2 * 4 + 1 >= 9, so the
        // single-column path runs. For N = 10 the last pair is whole and goes to run_step. For N =
        // 11, P is 6, giving widths 4 and 2, and the last pair stores only column 10.
        const int width = rem >= 4 ? 4 : rem >= 2 ? 2 : 1;
        if (width == 1 && 2 * p + 1 >= N) run_single_column<T>(W, X, out, p, g0, g1);
        else run_step<T>(W, X, out, N, p, width, g0, g1);
        p += uint64_t(width);
    }
}

}  // namespace

// Each entry point fixes the group type. [g0, g1) picks row groups, that is rows 4 * g0 .. 4 * g1
// - 1, of every column below N.
void gemm_q4_0_x4(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N, uint64_t g0,
                  uint64_t g1) {
    gemm_x4<Q4_0Group>(W, X, out, N, g0, g1);
}
void gemm_q5_0_x4(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N, uint64_t g0,
                  uint64_t g1) {
    gemm_x4<Q5_0Group>(W, X, out, N, g0, g1);
}
void gemm_q8_0_x4(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N, uint64_t g0,
                  uint64_t g1) {
    gemm_x4<Q8_0Group>(W, X, out, N, g0, g1);
}

}  // namespace orvo

#include "cpu/kernels/gemm_x4.h"

#include "cpu/block_unpack.h"

namespace orvo {

namespace {

using namespace kern;

// Weights of one group block as 16-bit lanes: w[u][h][0] = even positions, w[u][h][1] = odd
// positions of unit u (values 8u..8u+7) of rows 2h (bytes 0..7) and 2h+1 (bytes 8..15).
using UnitWeights = __m128i[4][2][2];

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

struct Q5_0Group {
    static constexpr uint64_t kBytes = 96;
    static void weights(const uint8_t* G, UnitWeights& w) {
        const __m128i m = _mm_set1_epi16(0x000F);
#pragma GCC unroll 2
        for (int c = 0; c < 2; ++c)
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                const __m128i v = load16(G + 16 + 32 * c + 16 * h);
                w[c][h][0] = _mm_and_si128(v, m);
                w[c][h][1] = _mm_and_si128(_mm_srli_epi16(v, 8), m);
                w[c + 2][h][0] = _mm_and_si128(_mm_srli_epi16(v, 4), m);
                w[c + 2][h][1] = _mm_srli_epi16(v, 12);
            }
        const __m128i me = _mm_setr_epi16(1, 4, 16, 64, 1, 4, 16, 64);
        const __m128i mo = _mm_setr_epi16(2, 8, 32, 128, 2, 8, 32, 128);
        const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 4
        for (int u = 0; u < 4; ++u) {
            // high-bit byte u of rows 0..3, spread over the lanes of each row
            __m128i t = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(load_u32(G + 80 + 4 * u))), zero);
            t = _mm_unpacklo_epi16(t, t);
            const __m128i b01 = _mm_unpacklo_epi32(t, t), b23 = _mm_unpackhi_epi32(t, t);
            w[u][0][0] = add_fifth_centred(w[u][0][0], b01, me);
            w[u][0][1] = add_fifth_centred(w[u][0][1], b01, mo);
            w[u][1][0] = add_fifth_centred(w[u][1][0], b23, me);
            w[u][1][1] = add_fifth_centred(w[u][1][1], b23, mo);
        }
    }
};

inline __m128i swap_halves(__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)); }

// Pairs [p, p + width) over groups [g0, g1). `single` marks a one-pair step whose second
// column does not exist: only column a is computed (its values are the same either way).
template <class T>
void run_step(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N, uint64_t p,
              int width, uint64_t g0, uint64_t g1) {
    const uint64_t M = W.rows, K = W.cols, nb = K >> 5, xnb = X.blocks;
    const bool single = width == 1 && 2 * p + 1 >= N;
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
            if (single) {
                const int8_t* xu = pq + p * 2 * K + 64 * b;
                __m128i A01 = _mm_setzero_si128(), A23 = A01;
#pragma GCC unroll 4
                for (int u = 0; u < 4; ++u) {
                    const __m128i xv = load16(xu + 16 * u);
                    const __m128i xe = even_i8(xv), xo = odd_i8(xv);
                    const __m128i xea = _mm_unpacklo_epi64(xe, xe), xoa = _mm_unpacklo_epi64(xo, xo);
                    A01 = _mm_add_epi32(A01, _mm_add_epi32(_mm_madd_epi16(w[u][0][0], xea),
                                                           _mm_madd_epi16(w[u][0][1], xoa)));
                    A23 = _mm_add_epi32(A23, _mm_add_epi32(_mm_madd_epi16(w[u][1][0], xea),
                                                           _mm_madd_epi16(w[u][1][1], xoa)));
                }
                const __m128 a = _mm_castsi128_ps(A01), c = _mm_castsi128_ps(A23);
                const __m128i d = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, c, _MM_SHUFFLE(2, 0, 2, 0))),
                                                _mm_castps_si128(_mm_shuffle_ps(a, c, _MM_SHUFFLE(3, 1, 3, 1))));
                const __m128 dx = _mm_set1_ps(ps[4 * (p * xnb + b)]);
                acc01[0] = _mm_add_ps(acc01[0], _mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(d), dw), dx));
                continue;
            }
            const __m128 dw01 = _mm_shuffle_ps(dw, dw, _MM_SHUFFLE(1, 1, 0, 0));
            const __m128 dw23 = _mm_shuffle_ps(dw, dw, _MM_SHUFFLE(3, 3, 2, 2));
            for (int q = 0; q < width; ++q) {
                const int8_t* xu = pq + (p + q) * 2 * K + 64 * b;
                __m128i S01 = _mm_setzero_si128(), X01 = S01, S23 = S01, X23 = S01;
#pragma GCC unroll 4
                for (int u = 0; u < 4; ++u) {
                    const __m128i xv = load16(xu + 16 * u);
                    const __m128i xe = even_i8(xv), xo = odd_i8(xv);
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
                acc01[q] = _mm_add_ps(acc01[q], _mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(tile(S01, X01)), dw01), dx));
                acc23[q] = _mm_add_ps(acc23[q], _mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(tile(S23, X23)), dw23), dx));
            }
        }
        if (single) {
            _mm_storeu_ps(out + 2 * p * M + 4 * g, acc01[0]);
            continue;
        }
        for (int q = 0; q < width; ++q) {
            const uint64_t a = 2 * (p + q), bcol = a + 1;
            _mm_storeu_ps(out + a * M + 4 * g, _mm_shuffle_ps(acc01[q], acc23[q], _MM_SHUFFLE(2, 0, 2, 0)));
            if (bcol < N)
                _mm_storeu_ps(out + bcol * M + 4 * g, _mm_shuffle_ps(acc01[q], acc23[q], _MM_SHUFFLE(3, 1, 3, 1)));
        }
    }
}

template <class T>
void gemm_x4(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N, uint64_t g0,
             uint64_t g1) {
    const uint64_t P = (N + 1) / 2;
    if (P == 0 || g0 >= g1) return;
    uint64_t p = 0;
    while (p < P) {
        const uint64_t rem = P - p;
        const int width = rem >= 4 ? 4 : rem >= 2 ? 2 : 1;
        run_step<T>(W, X, out, N, p, width, g0, g1);
        p += uint64_t(width);
    }
}

}  // namespace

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

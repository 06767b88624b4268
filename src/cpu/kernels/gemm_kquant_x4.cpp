// Repacked Q4_K, Q5_K and Q6_K kernels: row groups of four rows times one, two or four
// column pairs.
//
// One template walks a row group's super-blocks 32 values (one activation block) at a time:
// the type decodes the block's weights of the four rows once into 16-bit lanes (shared by
// every pair of the call), then each pair meets them with its activation units and adds the
// block's term to its two tiles. The per-block terms, each lane (row, column) on its own:
//   Q4_K, Q5_K  acc = acc + ((sd * f32(dot)) * dx - md * dxs),  sd = f32(scale) * d,
//               md = f32(min) * dmin, dot over 32 values (unsigned 4- or 5-bit weights)
//   Q6_K        acc = acc + (f32(isum) * d) * dx,  isum = sc_lo * dot_lo + sc_hi * dot_hi
// with dx and dxs the pair's block scale and scaled sum. Every integer sum is exact in 32 bits
// whatever the bytes, and each output's f32 operations come in this order whichever kernel
// computes it, so p2 and p4 store the bits p1 would.

#include "cpu/block_unpack.h"
#include "cpu/kernels/gemm_x4.h"

namespace orvo {

namespace {

using namespace kern;

// Weights of one 32-value block of a group as i16 lanes: w[u][h][0] the even and w[u][h][1]
// the odd positions of unit u (values 8u .. 8u+7 of the block) for rows 2h (lanes 0-3) and
// 2h + 1 (lanes 4-7), the unit layout of the activations' pair units.
using BlockWeights = __m128i[4][2][2];

// The 16 bytes at G + off are unit u's chunk of rows 0-1, the next 16 those of rows 2-3.
inline __m128i chunk(const uint8_t* G, uint64_t off, int h) { return load16(G + off + 16 * h); }

struct Q4_KGroup {
    static constexpr uint64_t kBytes = 592;
    static constexpr bool kMin = true;
    // Block j: the low (j even) or high (j odd) nibbles of chunks 4 * (j / 2) + u.
    static void weights(const uint8_t* G, int j, BlockWeights& w) {
        const __m128i m = _mm_set1_epi16(0x000F);
#pragma GCC unroll 4
        for (int u = 0; u < 4; ++u)
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                const __m128i v = chunk(G, 80 + 32 * (4 * (j >> 1) + u), h);
                if (j & 1) {
                    w[u][h][0] = _mm_and_si128(_mm_srli_epi16(v, 4), m);
                    w[u][h][1] = _mm_srli_epi16(v, 12);
                } else {
                    w[u][h][0] = _mm_and_si128(v, m);
                    w[u][h][1] = _mm_and_si128(_mm_srli_epi16(v, 8), m);
                }
            }
    }
};

struct Q5_KGroup {
    static constexpr uint64_t kBytes = 720;
    static constexpr bool kMin = true;
    // Q4_K's nibbles as bytes, each joined with its fifth bit: the 16 bytes at 592 + 16j hold
    // unit u's bits of row r at 4u + r; each pair of rows' bytes is spread over eight byte
    // lanes, tested against the lane's bit and turned into 0x10.
    static void weights(const uint8_t* G, int j, BlockWeights& w) {
        const __m128i bits = _mm_set1_epi64x(0x8040201008040201LL);
        const __m128i m0f = _mm_set1_epi8(0x0F), m10 = _mm_set1_epi8(0x10), lo = _mm_set1_epi16(0x00FF);
        const __m128i hb = load16(G + 592 + 16 * j);
        const __m128i b01 = _mm_unpacklo_epi8(hb, hb), b23 = _mm_unpackhi_epi8(hb, hb);  // units 0-1, 2-3
#pragma GCC unroll 4
        for (int u = 0; u < 4; ++u) {
            const __m128i bu = (u < 2) ? b01 : b23;
            const __m128i rows = (u & 1) ? _mm_unpackhi_epi16(bu, bu) : _mm_unpacklo_epi16(bu, bu);
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                const __m128i spread = h ? _mm_unpackhi_epi32(rows, rows) : _mm_unpacklo_epi32(rows, rows);
                const __m128i fifth = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(spread, bits), bits), m10);
                __m128i v = chunk(G, 80 + 32 * (4 * (j >> 1) + u), h);
                if (j & 1) v = _mm_srli_epi16(v, 4);
                const __m128i q = _mm_or_si128(_mm_and_si128(v, m0f), fifth);
                w[u][h][0] = _mm_and_si128(q, lo);
                w[u][h][1] = _mm_srli_epi16(q, 8);
            }
        }
    }
};

struct Q6_KGroup {
    static constexpr uint64_t kBytes = 1104;
    static constexpr bool kMin = false;
    // Block j: chunks 4j + u of the centred int8 values, each multiplied by its 16-value
    // scale (sub-block 2j for units 0-1, 2j + 1 for units 2-3) in 16 bits, so that the block's
    // integer dot is isum itself: |value * scale| <= 128 * 128 fits an i16 lane, and the madd
    // sums stay far inside i32.
    static void weights(const uint8_t* G, int j, BlockWeights& w) {
        __m128i sc[2][2];  // [sub-block of the block][row pair]: i16 [sc(2h) x4, sc(2h+1) x4]
#pragma GCC unroll 2
        for (int k = 0; k < 2; ++k) {
            __m128i s = _mm_cvtsi32_si128(int(load_u32(G + 16 + 4 * (2 * j + k))));
            s = _mm_srai_epi16(_mm_unpacklo_epi8(s, s), 8);  // i16 [s0, s1, s2, s3, ..]
            s = _mm_unpacklo_epi16(s, s);                    // [s0, s0, s1, s1, s2, s2, s3, s3]
            sc[k][0] = _mm_unpacklo_epi32(s, s);
            sc[k][1] = _mm_unpackhi_epi32(s, s);
        }
#pragma GCC unroll 4
        for (int u = 0; u < 4; ++u)
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                const __m128i v = chunk(G, 80 + 32 * (4 * j + u), h);
                w[u][h][0] = _mm_mullo_epi16(even_i8(v), sc[u >> 1][h]);
                w[u][h][1] = _mm_mullo_epi16(odd_i8(v), sc[u >> 1][h]);
            }
    }
};

inline __m128i swap_halves(__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)); }

// [r.a, r.a, r1.b, r1.b] and [r.b, r.b, r1.a, r1.a] partial sums -> [r.a, r.b, r1.a, r1.b].
inline __m128i tile(__m128i same, __m128i cross) {
    const __m128 a = _mm_castsi128_ps(same), c = _mm_castsi128_ps(cross);
    const __m128i t = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, c, _MM_SHUFFLE(2, 0, 2, 0))),
                                    _mm_castps_si128(_mm_shuffle_ps(a, c, _MM_SHUFFLE(3, 1, 3, 1))));
    return _mm_shuffle_epi32(t, _MM_SHUFFLE(1, 3, 2, 0));
}

// The exact integer dots of a block's four rows with one pair's two columns (its four
// 16-byte units at xu), as the two tiles [r.a, r.b, r1.a, r1.b] of rows 0-1 and 2-3.
inline void pair_dots(const BlockWeights& w, const int8_t* xu, __m128i& t01, __m128i& t23) {
    __m128i S01 = _mm_setzero_si128(), X01 = S01, S23 = S01, X23 = S01;
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) {
        const __m128i xv = load16(xu + 16 * u);
        const __m128i xe = even_i8(xv), xo = odd_i8(xv);
        const __m128i xes = swap_halves(xe), xos = swap_halves(xo);
        S01 = _mm_add_epi32(S01, _mm_add_epi32(_mm_madd_epi16(w[u][0][0], xe), _mm_madd_epi16(w[u][0][1], xo)));
        X01 = _mm_add_epi32(X01, _mm_add_epi32(_mm_madd_epi16(w[u][0][0], xes), _mm_madd_epi16(w[u][0][1], xos)));
        S23 = _mm_add_epi32(S23, _mm_add_epi32(_mm_madd_epi16(w[u][1][0], xe), _mm_madd_epi16(w[u][1][1], xo)));
        X23 = _mm_add_epi32(X23, _mm_add_epi32(_mm_madd_epi16(w[u][1][0], xes), _mm_madd_epi16(w[u][1][1], xos)));
    }
    t01 = tile(S01, X01);
    t23 = tile(S23, X23);
}

// A pair without its second column (the last pair of an odd N, a single-column product):
// column a alone, the same per-lane operations as in a whole pair (rows 0 and 2 take lane 0
// of the pair scales, rows 1 and 3 lane 2), so its bits do not change.
template <class T>
void gemm_kquant_x4_single(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t p, uint64_t g0,
                           uint64_t g1) {
    const uint64_t M = W.rows, K = W.cols, nb = K >> 8, xnb = X.blocks;
    const int8_t* const pq = X.pair_quants.data() + p * 2 * K;
    const float* const pd = X.pair_scales.data() + 4 * p * xnb;
    const float* const pds = X.pair_scaled_sums.data() + 4 * p * xnb;
    for (uint64_t g = g0; g < g1; ++g) {
        __m128 acc = _mm_setzero_ps();
        for (uint64_t s = 0; s < nb; ++s) {
            const uint8_t* const G = W.repacked + (g * nb + s) * T::kBytes;
            __m128 d4, dmin4 = _mm_setzero_ps();
            if constexpr (T::kMin) {
                d4 = f16x4_to_f32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(G)));
                dmin4 = f16x4_to_f32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(G + 8)));
            } else {
                d4 = _mm_loadu_ps(reinterpret_cast<const float*>(G));
            }
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) {
                BlockWeights w;
                T::weights(G, j, w);
                const int8_t* xu = pq + 512 * s + 64 * uint64_t(j);
                __m128i A01 = _mm_setzero_si128(), A23 = A01;  // [r.a, r.a, r1.a, r1.a] partial sums
#pragma GCC unroll 4
                for (int u = 0; u < 4; ++u) {
                    const __m128i xv = load16(xu + 16 * u);
                    const __m128i xe = even_i8(xv), xo = odd_i8(xv);
                    const __m128i ae = _mm_unpacklo_epi64(xe, xe), ao = _mm_unpacklo_epi64(xo, xo);
                    A01 = _mm_add_epi32(A01, _mm_add_epi32(_mm_madd_epi16(w[u][0][0], ae), _mm_madd_epi16(w[u][0][1], ao)));
                    A23 = _mm_add_epi32(A23, _mm_add_epi32(_mm_madd_epi16(w[u][1][0], ae), _mm_madd_epi16(w[u][1][1], ao)));
                }
                const __m128 a = _mm_castsi128_ps(A01), c = _mm_castsi128_ps(A23);
                const __m128 dot = _mm_cvtepi32_ps(_mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, c, _MM_SHUFFLE(2, 0, 2, 0))),
                                                                 _mm_castps_si128(_mm_shuffle_ps(a, c, _MM_SHUFFLE(3, 1, 3, 1)))));
                const __m128 dxl = _mm_loadu_ps(pd + 4 * (8 * s + uint64_t(j)));
                const __m128 dx = _mm_shuffle_ps(dxl, dxl, _MM_SHUFFLE(2, 0, 2, 0));
                if constexpr (T::kMin) {
                    const __m128 sd = _mm_mul_ps(bytes4_to_f32(G + 16 + 4 * j), d4);
                    const __m128 md = _mm_mul_ps(bytes4_to_f32(G + 48 + 4 * j), dmin4);
                    const __m128 dxsl = _mm_loadu_ps(pds + 4 * (8 * s + uint64_t(j)));
                    const __m128 dxs = _mm_shuffle_ps(dxsl, dxsl, _MM_SHUFFLE(2, 0, 2, 0));
                    acc = _mm_add_ps(acc, _mm_sub_ps(_mm_mul_ps(_mm_mul_ps(sd, dot), dx), _mm_mul_ps(md, dxs)));
                } else {
                    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_mul_ps(dot, d4), dx));
                }
            }
        }
        _mm_storeu_ps(out + 2 * p * M + 4 * g, acc);
    }
}

// Pairs p .. p + NP - 1 over row groups [g0, g1). K below 256 leaves the tiles at +0.0, so
// the covered outputs become zeros without a read of the copy or the activations.
template <class T, int NP>
void gemm_kquant_x4(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N, uint64_t p,
                    uint64_t g0, uint64_t g1) {
    if (g0 >= g1) return;
    if (NP == 1 && 2 * p + 1 >= N) {
        gemm_kquant_x4_single<T>(W, X, out, p, g0, g1);
        return;
    }
    const uint64_t M = W.rows, K = W.cols, nb = K >> 8, xnb = X.blocks;
    const int8_t* const pq = X.pair_quants.data();
    const float* const pd = X.pair_scales.data();
    const float* const pds = X.pair_scaled_sums.data();
    for (uint64_t g = g0; g < g1; ++g) {
        __m128 acc[NP][2];
        for (int q = 0; q < NP; ++q) acc[q][0] = acc[q][1] = _mm_setzero_ps();
        for (uint64_t s = 0; s < nb; ++s) {
            const uint8_t* const G = W.repacked + (g * nb + s) * T::kBytes;
            __m128 d01, d23, m01, m23;  // per tile row pair: [f(r), f(r), f(r1), f(r1)]
            __m128 d4 = _mm_setzero_ps(), dmin4 = d4;
            if constexpr (T::kMin) {
                d4 = f16x4_to_f32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(G)));
                dmin4 = f16x4_to_f32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(G + 8)));
            } else {
                const __m128 d = _mm_loadu_ps(reinterpret_cast<const float*>(G));
                d01 = _mm_unpacklo_ps(d, d);
                d23 = _mm_unpackhi_ps(d, d);
            }
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) {
                BlockWeights w;
                T::weights(G, j, w);
                if constexpr (T::kMin) {
                    const __m128 sd = _mm_mul_ps(bytes4_to_f32(G + 16 + 4 * j), d4);
                    const __m128 md = _mm_mul_ps(bytes4_to_f32(G + 48 + 4 * j), dmin4);
                    d01 = _mm_unpacklo_ps(sd, sd), d23 = _mm_unpackhi_ps(sd, sd);
                    m01 = _mm_unpacklo_ps(md, md), m23 = _mm_unpackhi_ps(md, md);
                }
#pragma GCC unroll 4
                for (int q = 0; q < NP; ++q) {
                    const uint64_t pair = p + uint64_t(q);
                    __m128i t01, t23;
                    pair_dots(w, pq + pair * 2 * K + 512 * s + 64 * uint64_t(j), t01, t23);
                    const uint64_t unit = 4 * (pair * xnb + 8 * s + uint64_t(j));
                    const __m128 dx = _mm_loadu_ps(pd + unit);
                    if constexpr (T::kMin) {
                        const __m128 dxs = _mm_loadu_ps(pds + unit);
                        acc[q][0] = _mm_add_ps(acc[q][0], _mm_sub_ps(_mm_mul_ps(_mm_mul_ps(d01, _mm_cvtepi32_ps(t01)), dx),
                                                                     _mm_mul_ps(m01, dxs)));
                        acc[q][1] = _mm_add_ps(acc[q][1], _mm_sub_ps(_mm_mul_ps(_mm_mul_ps(d23, _mm_cvtepi32_ps(t23)), dx),
                                                                     _mm_mul_ps(m23, dxs)));
                    } else {
                        acc[q][0] = _mm_add_ps(acc[q][0], _mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(t01), d01), dx));
                        acc[q][1] = _mm_add_ps(acc[q][1], _mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(t23), d23), dx));
                    }
                }
            }
        }
        for (int q = 0; q < NP; ++q) {
            const uint64_t a = 2 * (p + uint64_t(q)), b = a + 1;
            _mm_storeu_ps(out + a * M + 4 * g, _mm_shuffle_ps(acc[q][0], acc[q][1], _MM_SHUFFLE(2, 0, 2, 0)));
            if (b < N) _mm_storeu_ps(out + b * M + 4 * g, _mm_shuffle_ps(acc[q][0], acc[q][1], _MM_SHUFFLE(3, 1, 3, 1)));
        }
    }
}

}  // namespace

void gemm_q4_k_x4_p1(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N, uint64_t p,
                     uint64_t g0, uint64_t g1) {
    gemm_kquant_x4<Q4_KGroup, 1>(W, X, out, N, p, g0, g1);
}
void gemm_q4_k_x4_p2(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N, uint64_t p,
                     uint64_t g0, uint64_t g1) {
    gemm_kquant_x4<Q4_KGroup, 2>(W, X, out, N, p, g0, g1);
}
void gemm_q4_k_x4_p4(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N, uint64_t p,
                     uint64_t g0, uint64_t g1) {
    gemm_kquant_x4<Q4_KGroup, 4>(W, X, out, N, p, g0, g1);
}
void gemm_q5_k_x4_p1(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N, uint64_t p,
                     uint64_t g0, uint64_t g1) {
    gemm_kquant_x4<Q5_KGroup, 1>(W, X, out, N, p, g0, g1);
}
void gemm_q5_k_x4_p2(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N, uint64_t p,
                     uint64_t g0, uint64_t g1) {
    gemm_kquant_x4<Q5_KGroup, 2>(W, X, out, N, p, g0, g1);
}
void gemm_q5_k_x4_p4(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N, uint64_t p,
                     uint64_t g0, uint64_t g1) {
    gemm_kquant_x4<Q5_KGroup, 4>(W, X, out, N, p, g0, g1);
}
void gemm_q6_k_x4_p1(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N, uint64_t p,
                     uint64_t g0, uint64_t g1) {
    gemm_kquant_x4<Q6_KGroup, 1>(W, X, out, N, p, g0, g1);
}
void gemm_q6_k_x4_p2(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N, uint64_t p,
                     uint64_t g0, uint64_t g1) {
    gemm_kquant_x4<Q6_KGroup, 2>(W, X, out, N, p, g0, g1);
}
void gemm_q6_k_x4_p4(const WeightMatrix& W, const QuantActivations& X, float* out, uint64_t N, uint64_t p,
                     uint64_t g0, uint64_t g1) {
    gemm_kquant_x4<Q6_KGroup, 4>(W, X, out, N, p, g0, g1);
}

}  // namespace orvo

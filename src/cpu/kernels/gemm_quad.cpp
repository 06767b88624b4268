#include "cpu/kernels/gemm_quad.h"

#include <algorithm>
#include <utility>

#include "cpu/block_unpack.h"

namespace orvo {

namespace {

using namespace kern;

// With the activations interleaved by column quads (quantize.h), 32-bit lane l of
// madd(w, x) is column l's dot over a position pair once the pair's two weights fill every
// lane of w. A row's 32-value block is unpacked once into i16 weights in position order and
// each pair broadcast (one shuffle) against every quad of the tile, so the integer block sums
// land per column without a horizontal sum, and the f32 operations per column are those of
// the narrow tiles (each product's operands in the other order, which gives the same bits).

// Per type: natural(b, t, w): the 32 weights of 32-value block t of block b as four i16
// vectors, positions 8v..8v+7 in w[v] (offsets removed, Q6_K's 16-value scales multiplied
// in); row_scales(b, s, m): the factors of one row's block, s[t] (and m[t] for Q4_K/Q5_K) as
// the narrow tiles' scales4 gives them for four rows.
[[gnu::always_inline]] inline void widen_u8(__m128i lo, __m128i hi, __m128i w[4]) {
    const __m128i z = _mm_setzero_si128();
    w[0] = _mm_unpacklo_epi8(lo, z), w[1] = _mm_unpackhi_epi8(lo, z);
    w[2] = _mm_unpacklo_epi8(hi, z), w[3] = _mm_unpackhi_epi8(hi, z);
}
[[gnu::always_inline]] inline void widen_i8(__m128i lo, __m128i hi, __m128i w[4]) {
    w[0] = _mm_srai_epi16(_mm_unpacklo_epi8(lo, lo), 8), w[1] = _mm_srai_epi16(_mm_unpackhi_epi8(lo, lo), 8);
    w[2] = _mm_srai_epi16(_mm_unpacklo_epi8(hi, hi), 8), w[3] = _mm_srai_epi16(_mm_unpackhi_epi8(hi, hi), 8);
}

// Q4_0, Q5_0, Q8_0: one f16 scale at the head of the block.
struct HalfScale {
    static void row_scales(const uint8_t* b, float* s, float*) { s[0] = kF16Table[load_u16(b)]; }
};

struct Q4_0Natural : HalfScale {
    [[gnu::always_inline]] static void natural(const uint8_t* b, int, __m128i w[4]) {
        const __m128i q = load16(b + 2), m = _mm_set1_epi8(0x0F);
        widen_u8(_mm_and_si128(q, m), _mm_and_si128(_mm_srli_epi16(q, 4), m), w);
        const __m128i eight = _mm_set1_epi16(8);
        w[0] = _mm_sub_epi16(w[0], eight), w[1] = _mm_sub_epi16(w[1], eight);
        w[2] = _mm_sub_epi16(w[2], eight), w[3] = _mm_sub_epi16(w[3], eight);
    }
};

struct Q5_0Natural : HalfScale {
    [[gnu::always_inline]] static void natural(const uint8_t* b, int, __m128i w[4]) {
        __m128i lo, hi;
        q5_0_bytes(b, lo, hi);
        widen_i8(lo, hi, w);
    }
};

struct Q8_0Natural : HalfScale {
    [[gnu::always_inline]] static void natural(const uint8_t* b, int, __m128i w[4]) {
        widen_i8(load16(b + 2), load16(b + 18), w);
    }
};

// Q4_K, Q5_K: the eight 6-bit scales and minimums, multiplied out.
struct KMinScales {
    static void row_scales(const uint8_t* b, float* s, float* m) {
        const float d = kF16Table[load_u16(b)], dmin = kF16Table[load_u16(b + 2)];
        for (int t = 0; t < 8; ++t) {
            int sc, mn;
            kquant_scale_min(b + 4, t, sc, mn);
            s[t] = float(sc) * d;
            m[t] = float(mn) * dmin;
        }
    }
};

// The 4-bit values of 32-value block t from the 32 quant bytes at q (low nibbles for t even,
// high for t odd): positions 0..15 in a, 16..31 in c, one per byte.
[[gnu::always_inline]] inline void block_nibbles(const uint8_t* q, int t, __m128i& a, __m128i& c) {
    a = load16(q), c = load16(q + 16);
    if (t & 1) a = _mm_srli_epi16(a, 4), c = _mm_srli_epi16(c, 4);
    const __m128i m = _mm_set1_epi8(0x0F);
    a = _mm_and_si128(a, m), c = _mm_and_si128(c, m);
}

struct Q4_KNatural : KMinScales {
    [[gnu::always_inline]] static void natural(const uint8_t* b, int t, __m128i w[4]) {
        __m128i a, c;
        block_nibbles(b + 16 + 32 * (t >> 1), t, a, c);
        widen_u8(a, c, w);
    }
};

struct Q5_KNatural : KMinScales {
    [[gnu::always_inline]] static void natural(const uint8_t* b, int t, __m128i w[4]) {
        __m128i a, c;
        block_nibbles(b + 48 + 32 * (t >> 1), t, a, c);
        // fifth bit of position i: bit t of qh[i], moved to bit 4 of its byte
        const __m128i cnt = _mm_cvtsi32_si128(t), one = _mm_set1_epi8(1);
        const __m128i h0 = _mm_slli_epi16(_mm_and_si128(_mm_srl_epi16(load16(b + 16), cnt), one), 4);
        const __m128i h1 = _mm_slli_epi16(_mm_and_si128(_mm_srl_epi16(load16(b + 32), cnt), one), 4);
        widen_u8(_mm_or_si128(a, h0), _mm_or_si128(c, h1), w);
    }
};

struct Q6_KNatural {
    static void row_scales(const uint8_t* b, float* s, float*) {
        s[0] = kF16Table[load_u16(b + 208)];
        for (int t = 1; t < 8; ++t) s[t] = s[0];
    }
    [[gnu::always_inline]] static void natural(const uint8_t* b, int t, __m128i w[4]) {
        __m128i v0, v1;
        q6_k_values(b, t, v0, v1);
        widen_i8(v0, v1, w);
        const int8_t* sc = reinterpret_cast<const int8_t*>(b + 192);
        const __m128i s_lo = _mm_set1_epi16(sc[2 * t]), s_hi = _mm_set1_epi16(sc[2 * t + 1]);
        w[0] = _mm_mullo_epi16(w[0], s_lo), w[1] = _mm_mullo_epi16(w[1], s_lo);
        w[2] = _mm_mullo_epi16(w[2], s_hi), w[3] = _mm_mullo_epi16(w[3], s_hi);
    }
};

// Adds pair P's products to the NQ quads' integer sums. The empty asm keeps each sum one
// chain of adds: GCC would otherwise reassociate the 16 pair products into a tree and spill
// the partial products of a wide tile to the stack.
template <int NQ, int P>
[[gnu::always_inline]] inline void quad_pair(const __m128i w[4], const __m128i* x, __m128i acc[NQ]) {
    const __m128i wb = _mm_shuffle_epi32(w[P / 4], (P % 4) * 0x55);
#pragma GCC unroll 12
    for (int g = 0; g < NQ; ++g) {
        acc[g] = _mm_add_epi32(acc[g], _mm_madd_epi16(wb, x[16 * g + P]));
        asm("" : "+x"(acc[g]));
    }
}

template <int NQ, int... P>
[[gnu::always_inline]] inline void quad_pairs(const __m128i w[4], const __m128i* x, __m128i acc[NQ],
                                              std::integer_sequence<int, P...>) {
    (quad_pair<NQ, P + 1>(w, x, acc), ...);
}

// Rows r0 .. r1-1 times the NQ column quads from quad g0 (columns 4*g0 ..; only those below N
// are stored).
template <class T, class U, int NQ>
[[gnu::noinline]] void quad_tile(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N,
                                 uint64_t g0, uint64_t r0, uint64_t r1) {
    const uint64_t M = W.rows, nsb = W.cols / T::kValues, nq = qa.quads;
    const __m128i* xq = reinterpret_cast<const __m128i*>(qa.quad.data());
    for (uint64_t r = r0; r < r1; ++r) {
        const uint8_t* b = W.data + r * W.row_bytes;
        __m128 acc[NQ];
        for (int g = 0; g < NQ; ++g) acc[g] = _mm_setzero_ps();
        for (uint64_t sb = 0; sb < nsb; ++sb, b += T::kBytes) {
            float s[T::kSub], m[T::kSub];
            U::row_scales(b, s, m);
            for (int t = 0; t < int(T::kSub); ++t) {
                const uint64_t j = sb * T::kSub + t;
                __m128i w[4];
                U::natural(b, t, w);
                const __m128i* x = xq + 16 * (j * nq + g0);
                __m128i d[NQ];
                const __m128i w0 = _mm_shuffle_epi32(w[0], 0);
#pragma GCC unroll 12
                for (int g = 0; g < NQ; ++g) d[g] = _mm_madd_epi16(w0, x[16 * g]);
                quad_pairs<NQ>(w, x, d, std::make_integer_sequence<int, 15>{});
                const float* dx = &qa.quad_scales[4 * (j * nq + g0)];
                const __m128 st = _mm_set1_ps(s[t]);
                if constexpr (T::kMin) {
                    const float* sx = &qa.quad_sums[4 * (j * nq + g0)];
                    const __m128 mt = _mm_set1_ps(m[t]);
#pragma GCC unroll 12
                    for (int g = 0; g < NQ; ++g) {
                        const __m128 v = _mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(d[g]), st),
                                                    _mm_mul_ps(_mm_load_ps(sx + 4 * g), mt));
                        acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(v, _mm_load_ps(dx + 4 * g)));
                    }
                } else {
#pragma GCC unroll 12
                    for (int g = 0; g < NQ; ++g)
                        acc[g] = _mm_add_ps(acc[g],
                                            _mm_mul_ps(_mm_cvtepi32_ps(d[g]), _mm_mul_ps(_mm_load_ps(dx + 4 * g), st)));
                }
            }
        }
        for (int g = 0; g < NQ; ++g) {
            alignas(16) float v[4];
            _mm_store_ps(v, acc[g]);
            const uint64_t c0 = 4 * (g0 + g);
            for (uint64_t l = 0; l < 4 && c0 + l < N; ++l) out[(c0 + l) * M + r] = v[l];
        }
    }
}

// Columns in tiles of at most 12 quads (48 columns), as even as the count allows.
template <class T, class U>
void quads(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N, uint64_t r0, uint64_t r1) {
    using Tile = void (*)(const WeightMatrix&, const QuantActivations&, float*, uint64_t, uint64_t, uint64_t,
                          uint64_t);
    static constexpr Tile kTiles[12] = {quad_tile<T, U, 1>, quad_tile<T, U, 2>,  quad_tile<T, U, 3>,
                                        quad_tile<T, U, 4>, quad_tile<T, U, 5>,  quad_tile<T, U, 6>,
                                        quad_tile<T, U, 7>, quad_tile<T, U, 8>,  quad_tile<T, U, 9>,
                                        quad_tile<T, U, 10>, quad_tile<T, U, 11>, quad_tile<T, U, 12>};
    const uint64_t nq = (N + 3) / 4, tiles = (nq + 11) / 12;
    for (uint64_t i = 0, g = 0; i < tiles; ++i) {
        const uint64_t width = nq / tiles + (i < nq % tiles ? 1 : 0);
        kTiles[width - 1](W, qa, out, N, g, r0, r1);
        g += width;
    }
}

}  // namespace

void gemm_quads(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N, uint64_t r0,
                uint64_t r1) {
    switch (W.type) {
        case GgufTensorType::Q4_0: quads<Q4_0Block, Q4_0Natural>(W, qa, out, N, r0, r1); break;
        case GgufTensorType::Q5_0: quads<Q5_0Block, Q5_0Natural>(W, qa, out, N, r0, r1); break;
        case GgufTensorType::Q8_0: quads<Q8_0Block, Q8_0Natural>(W, qa, out, N, r0, r1); break;
        case GgufTensorType::Q4_K: quads<Q4_KBlock, Q4_KNatural>(W, qa, out, N, r0, r1); break;
        case GgufTensorType::Q5_K: quads<Q5_KBlock, Q5_KNatural>(W, qa, out, N, r0, r1); break;
        case GgufTensorType::Q6_K: quads<Q6_KBlock, Q6_KNatural>(W, qa, out, N, r0, r1); break;
        default:
            for (uint64_t c = 0; c < N; ++c) std::fill(out + c * W.rows + r0, out + c * W.rows + r1, 0.0f);
            break;
    }
}

}  // namespace orvo

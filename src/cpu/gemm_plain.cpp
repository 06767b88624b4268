#include "cpu/gemm_plain.h"

#include <algorithm>
#include <type_traits>

#include "cpu/block_unpack.h"
#include "cpu/kernels/gemm_quad.h"

namespace orvo {

namespace {

using namespace kern;

template <int I>
[[gnu::always_inline]] inline __m128 lane(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(I, I, I, I));
}

struct Acts {
    const __m128i* w;   // widened quants, four vectors per block, column stride 4 * nb
    const float* d;     // block scales, column stride nb
    const int32_t* s;   // block sums, column stride nb
    uint64_t K, nb;
};

// One tile: rows r .. r+nr-1 (a short tile repeats its last row and stores only the real
// ones) times columns c0 .. c0+nc-1, one f32 accumulator vector (four rows) per column.
// NC > 0 fixes the column count at compile time so that small counts (the verification of
// drafted tokens) keep everything in registers.
template <class T, int NC>
void row_tile(const WeightMatrix& W, const Acts& a, float* out, uint64_t c0, uint64_t nc, uint64_t r,
              uint64_t nr) {
    if constexpr (NC > 0) nc = NC;
    const uint64_t M = W.rows, nsb = W.cols / T::kValues;
    const uint8_t* rp[4];
    for (uint64_t i = 0; i < 4; ++i) rp[i] = W.data + (r + std::min(i, nr - 1)) * W.row_bytes;
    __m128 acc[NC > 0 ? NC : 32];
    for (uint64_t c = 0; c < nc; ++c) acc[c] = _mm_setzero_ps();

    for (uint64_t sb = 0; sb < nsb; ++sb) {
        const uint8_t* bp[4];
        for (int i = 0; i < 4; ++i) bp[i] = rp[i] + sb * T::kBytes;
        __m128 s4[T::kSub], m4[T::kSub];
        T::scales4(bp, s4, m4);
#pragma GCC unroll 8
        for (int t = 0; t < int(T::kSub); ++t) {
            const uint64_t j = sb * T::kSub + t;
            __m128i w[4][4];
            T::weights(bp[0], t, w[0]);
            T::weights(bp[1], t, w[1]);
            T::weights(bp[2], t, w[2]);
            T::weights(bp[3], t, w[3]);
            for (uint64_t c = 0; c < nc; ++c) {
                const uint64_t col = c0 + c;
                const __m128i* x = a.w + 4 * (col * a.nb + j);
                const __m128i d4 =
                    hsum4(dot_lanes(w[0], x), dot_lanes(w[1], x), dot_lanes(w[2], x), dot_lanes(w[3], x));
                const __m128 dx = _mm_set1_ps(a.d[col * a.nb + j]);
                if constexpr (T::kMin) {
                    const __m128 sx = _mm_set1_ps(float(a.s[col * a.nb + j]));
                    const __m128 v =
                        _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(d4), s4[t]), _mm_mul_ps(sx, m4[t])), dx);
                    acc[c] = _mm_add_ps(acc[c], v);
                } else {
                    acc[c] = _mm_add_ps(acc[c], _mm_mul_ps(_mm_cvtepi32_ps(d4), _mm_mul_ps(dx, s4[t])));
                }
            }
        }
    }
    for (uint64_t c = 0; c < nc; ++c) {
        float* o = out + (c0 + c) * M + r;
        if (nr == 4) {
            _mm_storeu_ps(o, acc[c]);
        } else {
            alignas(16) float tmp[4];
            _mm_store_ps(tmp, acc[c]);
            for (uint64_t i = 0; i < nr; ++i) o[i] = tmp[i];
        }
    }
}

// Rows in tiles of four, columns in groups of up to 32; from kQuadColumns columns on (the
// activations then come in quads), the wide tiles.
template <class T>
void gemm_plain(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N,
                uint64_t r0, uint64_t r1) {
    if (r0 >= r1 || N == 0) return;
    const uint64_t M = W.rows;
    if (W.cols / T::kValues == 0) {
        for (uint64_t c = 0; c < N; ++c) std::fill(out + c * M + r0, out + c * M + r1, 0.0f);
        return;
    }
    if (qa.quads != 0) {
        gemm_quads(W, qa, out, N, r0, r1);
        return;
    }
    const Acts a{reinterpret_cast<const __m128i*>(qa.wide.data()), qa.scales.data(), qa.sums.data(), W.cols, qa.blocks};
    for (uint64_t c0 = 0; c0 < N; c0 += 32) {
        const uint64_t nc = std::min<uint64_t>(32, N - c0);
        for (uint64_t r = r0; r < r1; r += 4) {
            const uint64_t nr = std::min<uint64_t>(4, r1 - r);
            switch (nc) {
                case 1: row_tile<T, 1>(W, a, out, c0, nc, r, nr); break;
                case 2: row_tile<T, 2>(W, a, out, c0, nc, r, nr); break;
                case 3: row_tile<T, 3>(W, a, out, c0, nc, r, nr); break;
                case 4: row_tile<T, 4>(W, a, out, c0, nc, r, nr); break;
                default: row_tile<T, 0>(W, a, out, c0, nc, r, nr); break;
            }
        }
    }
}

// Single-column integer dots with scaled operands. Extracting a nibble or byte at its place
// in the 16-bit lane (a mask, no shift) leaves it multiplied by a power of two; the activation
// vector it meets is shifted left by the complementary amount, so every 16-bit product is
// exactly 256 * w * x and the lane sums are exact multiples of 256, divided out once per block
// of four rows. Offsets are removed from the exact sum (Q4_0: dot - 8 * s_x) instead of from
// every weight. The result is the same i32 as the parity-split dot of block_unpack.h.
// Bounds: |256 * w * x| <= 256 * 15 * 128 (nibbles) or 256 * 128 * 128 (Q8_0); a 32-value
// block sum stays below 2^23 and the shifted activations (at most 127 << 8) fit in i16.

[[gnu::always_inline]] inline __m128i dot4(const __m128i w0, const __m128i w1, const __m128i w2, const __m128i w3,
                    const __m128i xs[4]) {
    const __m128i a = _mm_add_epi32(_mm_madd_epi16(w0, xs[0]), _mm_madd_epi16(w1, xs[1]));
    const __m128i b = _mm_add_epi32(_mm_madd_epi16(w2, xs[2]), _mm_madd_epi16(w3, xs[3]));
    return _mm_add_epi32(a, b);
}

// Q4_0: lane k holds positions 2k (bits 0-3), 16+2k (4-7), 2k+1 (8-11), 17+2k (12-15).
struct Q4_0Scaled {
    [[gnu::always_inline]] static void acts(const __m128i* x, int, __m128i xs[4]) {
        xs[0] = _mm_slli_epi16(x[0], 8), xs[1] = x[1], xs[2] = _mm_slli_epi16(x[2], 4), xs[3] = _mm_slli_epi16(x[3], 8);
    }
    [[gnu::always_inline]] static __m128i dot(const uint8_t* b, int, const __m128i xs[4]) {
        const __m128i q = load16(b + 2);
        return dot4(_mm_and_si128(q, _mm_set1_epi16(0x000F)), _mm_and_si128(q, _mm_set1_epi16(0x0F00)),
                    _mm_and_si128(q, _mm_set1_epi16(0x00F0)), _mm_srli_epi16(q, 12), xs);
    }
    [[gnu::always_inline]] static __m128i finish(__m128i h, int32_t sx) {
        return _mm_sub_epi32(_mm_srai_epi32(h, 8), _mm_set1_epi32(8 * sx));
    }
};

// Q8_0: even bytes shifted up, odd bytes masked in place: both are 256 * the signed byte.
struct Q8_0Scaled {
    [[gnu::always_inline]] static void acts(const __m128i* x, int, __m128i xs[4]) {
        xs[0] = x[0], xs[1] = x[1], xs[2] = x[2], xs[3] = x[3];
    }
    [[gnu::always_inline]] static __m128i dot(const uint8_t* b, int, const __m128i xs[4]) {
        const __m128i a = load16(b + 2), c = load16(b + 18), hi = _mm_set1_epi16(int16_t(0xFF00));
        return dot4(_mm_slli_epi16(a, 8), _mm_and_si128(a, hi), _mm_slli_epi16(c, 8), _mm_and_si128(c, hi), xs);
    }
    [[gnu::always_inline]] static __m128i finish(__m128i h, int32_t) { return _mm_srai_epi32(h, 8); }
};

// Q4_K: sub-block t takes the low (t even) or high (t odd) nibbles of 32 quant bytes;
// lane k of each 16-byte half holds positions 2k and 2k+1 in its two bytes.
struct Q4_KScaled {
    [[gnu::always_inline]] static void acts(const __m128i* x, int t, __m128i xs[4]) {
        if (t & 1) {
            xs[0] = _mm_slli_epi16(x[0], 4), xs[1] = _mm_slli_epi16(x[1], 8);
            xs[2] = _mm_slli_epi16(x[2], 4), xs[3] = _mm_slli_epi16(x[3], 8);
        } else {
            xs[0] = _mm_slli_epi16(x[0], 8), xs[1] = x[1], xs[2] = _mm_slli_epi16(x[2], 8), xs[3] = x[3];
        }
    }
    [[gnu::always_inline]] static __m128i dot(const uint8_t* b, int t, const __m128i xs[4]) {
        const uint8_t* q = b + 16 + 32 * (t >> 1);
        const __m128i a = load16(q), c = load16(q + 16);
        if (t & 1) {
            const __m128i m = _mm_set1_epi16(0x00F0);
            return dot4(_mm_and_si128(a, m), _mm_srli_epi16(a, 12), _mm_and_si128(c, m), _mm_srli_epi16(c, 12), xs);
        }
        const __m128i m0 = _mm_set1_epi16(0x000F), m1 = _mm_set1_epi16(0x0F00);
        return dot4(_mm_and_si128(a, m0), _mm_and_si128(a, m1), _mm_and_si128(c, m0), _mm_and_si128(c, m1), xs);
    }
    [[gnu::always_inline]] static __m128i finish(__m128i h, int32_t) { return _mm_srai_epi32(h, 8); }
};

// Q5_0: the centred signed bytes of block_unpack.h, taken like Q8_0's bytes.
struct Q5_0Scaled {
    [[gnu::always_inline]] static void acts(const __m128i* x, int, __m128i xs[4]) {
        xs[0] = x[0], xs[1] = x[1], xs[2] = x[2], xs[3] = x[3];
    }
    [[gnu::always_inline]] static __m128i dot(const uint8_t* b, int, const __m128i xs[4]) {
        __m128i lo, hi;
        q5_0_bytes(b, lo, hi);
        const __m128i top = _mm_set1_epi16(int16_t(0xFF00));
        return dot4(_mm_slli_epi16(lo, 8), _mm_and_si128(lo, top), _mm_slli_epi16(hi, 8), _mm_and_si128(hi, top), xs);
    }
    [[gnu::always_inline]] static __m128i finish(__m128i h, int32_t) { return _mm_srai_epi32(h, 8); }
};

// Q5_K: the sub-block's nibbles are brought to bits 0-3 and 8-11 of each lane (a shift for
// the high nibbles) and joined with their fifth bits at bits 4 and 12; the low byte is then
// the even position's 5-bit value, the high byte 256 * the odd one's.
struct Q5_KScaled {
    [[gnu::always_inline]] static void acts(const __m128i* x, int, __m128i xs[4]) {
        xs[0] = _mm_slli_epi16(x[0], 8), xs[1] = x[1], xs[2] = _mm_slli_epi16(x[2], 8), xs[3] = x[3];
    }
    [[gnu::always_inline]] static __m128i dot(const uint8_t* b, int t, const __m128i xs[4]) {
        const uint8_t* q = b + 48 + 32 * (t >> 1);
        __m128i a = load16(q), c = load16(q + 16);
        if (t & 1) a = _mm_srli_epi16(a, 4), c = _mm_srli_epi16(c, 4);
        const __m128i cnt = _mm_cvtsi32_si128(t);
        const __m128i n = _mm_set1_epi16(0x0F0F), f = _mm_set1_epi16(0x1010);
        const __m128i h0 = _mm_and_si128(_mm_slli_epi16(_mm_srl_epi16(load16(b + 16), cnt), 4), f);
        const __m128i h1 = _mm_and_si128(_mm_slli_epi16(_mm_srl_epi16(load16(b + 32), cnt), 4), f);
        const __m128i ua = _mm_or_si128(_mm_and_si128(a, n), h0), uc = _mm_or_si128(_mm_and_si128(c, n), h1);
        const __m128i lo = _mm_set1_epi16(0x00FF), hi = _mm_set1_epi16(int16_t(0xFF00));
        return dot4(_mm_and_si128(ua, lo), _mm_and_si128(ua, hi), _mm_and_si128(uc, lo), _mm_and_si128(uc, hi), xs);
    }
    [[gnu::always_inline]] static __m128i finish(__m128i h, int32_t) { return _mm_srai_epi32(h, 8); }
};

// Q6_K: the 16-value half dots are formed unscaled; each madd lane then holds at most
// 2 * 32 * 128 and a half's pair of lanes at most 2^14, so the two halves pack into i16 lanes
// [lo0..lo3, hi0..hi3] and one more madd against [sc_lo x4, sc_hi x4] gives lanes summing to
// sc_lo * dot_lo + sc_hi * dot_hi, the exact i32 of the scale-premultiplied weights.
struct Q6_KScaled {
    [[gnu::always_inline]] static void acts(const __m128i* x, int, __m128i xs[4]) {
        xs[0] = x[0], xs[1] = x[1], xs[2] = x[2], xs[3] = x[3];
    }
    // sc: i16 lanes [sc_2t x4, sc_2t+1 x4] (see scale_pairs)
    [[gnu::always_inline]] static __m128i dot(const uint8_t* b, int t, const __m128i xs[4], __m128i sc) {
        __m128i v0, v1;
        q6_k_values(b, t, v0, v1);
        const __m128i lo = _mm_add_epi32(_mm_madd_epi16(even_i8(v0), xs[0]), _mm_madd_epi16(odd_i8(v0), xs[1]));
        const __m128i hi = _mm_add_epi32(_mm_madd_epi16(even_i8(v1), xs[2]), _mm_madd_epi16(odd_i8(v1), xs[3]));
        return _mm_madd_epi16(_mm_packs_epi32(lo, hi), sc);
    }
    // A block's sixteen int8 scales as i16 pairs: 32-bit lane i of p[v] holds scale 4v+i twice,
    // so that lanes (2t, 2t, 2t+1, 2t+1) of p[t / 2] are the vector dot() takes for block t.
    [[gnu::always_inline]] static void scale_pairs(const uint8_t* b, __m128i p[4]) {
        const __m128i s = load16(b + 192);
        const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(s, s), 8), hi = _mm_srai_epi16(_mm_unpackhi_epi8(s, s), 8);
        p[0] = _mm_unpacklo_epi16(lo, lo), p[1] = _mm_unpackhi_epi16(lo, lo);
        p[2] = _mm_unpacklo_epi16(hi, hi), p[3] = _mm_unpackhi_epi16(hi, hi);
    }
    [[gnu::always_inline]] static __m128i finish(__m128i h, int32_t) { return h; }
};

// Lanes (2h, 2h, 2h+1, 2h+1) of v (h a constant once the caller's loop is unrolled).
[[gnu::always_inline]] inline __m128i scale_lanes(__m128i v, int h) {
    return h ? _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 2, 2)) : _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 1, 0, 0));
}

// Lane i of v in every lane (i a constant once the caller's loop is unrolled).
[[gnu::always_inline]] inline __m128 broadcast_lane(__m128 v, int i) {
    switch (i) {
        case 0: return _mm_shuffle_ps(v, v, 0x00);
        case 1: return _mm_shuffle_ps(v, v, 0x55);
        case 2: return _mm_shuffle_ps(v, v, 0xAA);
        default: return _mm_shuffle_ps(v, v, 0xFF);
    }
}

// [hsum(p0), hsum(p1), hsum(p2), hsum(p3)] formed pairwise, so that only two rows' lane
// vectors are live at a time.
[[gnu::always_inline]] inline __m128i pair_sums(__m128i p0, __m128i p1) {
    return _mm_add_epi32(_mm_unpacklo_epi32(p0, p1), _mm_unpackhi_epi32(p0, p1));
}
[[gnu::always_inline]] inline __m128i join_sums(__m128i s01, __m128i s23) {
    return _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
}

// Four rows of one column with the f32 operations of the plain kernel's single-column tile
// (whole-block integer sums, then one scale product per block), so that a column's values do
// not depend on how many columns are multiplied at once: a verify batch gives exactly the
// logits of one-token steps. Each activation block is loaded (and scaled) once for the four
// rows; one row's weights are unpacked at a time to stay in registers.
//
// Memory order: the next four rows lie right after these (rows are stored one after another),
// and the caller usually moves on to them. While block b of these rows is read, block b of the
// next four is prefetched, a whole group's work ahead of its use, so that no call starts by
// waiting for memory. (A hint: past the end of the matrix it reads nothing.)
template <class T, class S>
[[gnu::noinline]] void four_rows(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t r) {
    const uint64_t nsb = W.cols / T::kValues;
    const uint64_t rb = W.row_bytes;
    const uint8_t* b0 = W.data + r * rb;
    const __m128i* xw = reinterpret_cast<const __m128i*>(qa.wide.data());
    const float* xd = qa.scales.data();
    const int32_t* xs = qa.sums.data();
    __m128 acc = _mm_setzero_ps();
    for (uint64_t sb = 0; sb < nsb; ++sb, b0 += T::kBytes) {
        const uint8_t* const bp[4] = {b0, b0 + rb, b0 + 2 * rb, b0 + 3 * rb};
        // Written out row by row: a loop over bp[] would keep the pointers on the stack.
        const char* const pf = reinterpret_cast<const char*>(b0 + 4 * rb);
#pragma GCC unroll 4
        for (uint64_t o = 0; o < T::kBytes; o += 64) {
            _mm_prefetch(pf + o, _MM_HINT_T0);
            _mm_prefetch(pf + rb + o, _MM_HINT_T0);
            _mm_prefetch(pf + 2 * rb + o, _MM_HINT_T0);
            _mm_prefetch(pf + 3 * rb + o, _MM_HINT_T0);
        }
        if constexpr (T::kMin) {
            __m128 s4[T::kSub], m4[T::kSub];
            T::scales4(bp, s4, m4);
            // the super-block's eight activation scales and sums, broadcast one by one below
            const __m128 dxv[2] = {_mm_loadu_ps(xd + sb * 8), _mm_loadu_ps(xd + sb * 8 + 4)};
            const __m128 sxv[2] = {_mm_cvtepi32_ps(load16(xs + sb * 8)), _mm_cvtepi32_ps(load16(xs + sb * 8 + 4))};
#pragma GCC unroll 8
            for (int t = 0; t < int(T::kSub); ++t) {
                const uint64_t j = sb * T::kSub + t;
                __m128i x[4];
                S::acts(xw + 4 * j, t, x);
                const __m128i s01 = pair_sums(S::dot(bp[0], t, x), S::dot(bp[1], t, x));
                const __m128i s23 = pair_sums(S::dot(bp[2], t, x), S::dot(bp[3], t, x));
                const __m128i d4 = S::finish(join_sums(s01, s23), xs[j]);
                const __m128 dx = broadcast_lane(dxv[t / 4], t % 4);
                const __m128 sx = broadcast_lane(sxv[t / 4], t % 4);
                const __m128 v =
                    _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(d4), s4[t]), _mm_mul_ps(sx, m4[t])), dx);
                acc = _mm_add_ps(acc, v);
            }
        } else if constexpr (std::is_same_v<S, Q6_KScaled>) {
            __m128 s4[T::kSub], m4[T::kSub];
            T::scales4(bp, s4, m4);
            // The four rows' scale pairs, built once per block and read from memory below
            // (kept in registers they would crowd out the dot products).
            alignas(16) __m128i sp[4][4];
            S::scale_pairs(bp[0], sp[0]), S::scale_pairs(bp[1], sp[1]);
            S::scale_pairs(bp[2], sp[2]), S::scale_pairs(bp[3], sp[3]);
            const __m128 dxv[2] = {_mm_loadu_ps(xd + sb * 8), _mm_loadu_ps(xd + sb * 8 + 4)};
#pragma GCC unroll 8
            for (int t = 0; t < int(T::kSub); ++t) {
                const uint64_t j = sb * T::kSub + t;
                __m128i x[4];
                S::acts(xw + 4 * j, t, x);
                const __m128i s01 = pair_sums(S::dot(bp[0], t, x, scale_lanes(sp[0][t / 2], t % 2)),
                                              S::dot(bp[1], t, x, scale_lanes(sp[1][t / 2], t % 2)));
                const __m128i s23 = pair_sums(S::dot(bp[2], t, x, scale_lanes(sp[2][t / 2], t % 2)),
                                              S::dot(bp[3], t, x, scale_lanes(sp[3][t / 2], t % 2)));
                const __m128i d4 = join_sums(s01, s23);
                const __m128 dx = broadcast_lane(dxv[t / 4], t % 4);
                acc = _mm_add_ps(acc, _mm_mul_ps(_mm_cvtepi32_ps(d4), _mm_mul_ps(dx, s4[t])));
            }
        } else {
            __m128 s4[T::kSub], m4[T::kSub];
            T::scales4(bp, s4, m4);
#pragma GCC unroll 8
            for (int t = 0; t < int(T::kSub); ++t) {
                const uint64_t j = sb * T::kSub + t;
                __m128i x[4];
                S::acts(xw + 4 * j, t, x);
                const __m128i s01 = pair_sums(S::dot(bp[0], t, x), S::dot(bp[1], t, x));
                const __m128i s23 = pair_sums(S::dot(bp[2], t, x), S::dot(bp[3], t, x));
                const __m128i d4 = S::finish(join_sums(s01, s23), xs[j]);
                const __m128 dx = _mm_set1_ps(xd[j]);
                acc = _mm_add_ps(acc, _mm_mul_ps(_mm_cvtepi32_ps(d4), _mm_mul_ps(dx, s4[t])));
            }
        }
    }
    _mm_storeu_ps(out + r, acc);
}

}  // namespace

void gemm_q4_0_plain(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N,
                     uint64_t r0, uint64_t r1) {
    gemm_plain<Q4_0Block>(W, qa, out, N, r0, r1);
}
void gemm_q5_0_plain(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N,
                     uint64_t r0, uint64_t r1) {
    gemm_plain<Q5_0Block>(W, qa, out, N, r0, r1);
}
void gemm_q8_0_plain(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N,
                     uint64_t r0, uint64_t r1) {
    gemm_plain<Q8_0Block>(W, qa, out, N, r0, r1);
}
void gemm_q4_k_plain(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N,
                     uint64_t r0, uint64_t r1) {
    gemm_plain<Q4_KBlock>(W, qa, out, N, r0, r1);
}
void gemm_q5_k_plain(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N,
                     uint64_t r0, uint64_t r1) {
    gemm_plain<Q5_KBlock>(W, qa, out, N, r0, r1);
}
void gemm_q6_k_plain(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N,
                     uint64_t r0, uint64_t r1) {
    gemm_plain<Q6_KBlock>(W, qa, out, N, r0, r1);
}

void matvec_four_rows(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t r) {
    switch (W.type) {
        case GgufTensorType::Q4_0: four_rows<Q4_0Block, Q4_0Scaled>(W, qa, out, r); break;
        case GgufTensorType::Q5_0: four_rows<Q5_0Block, Q5_0Scaled>(W, qa, out, r); break;
        case GgufTensorType::Q8_0: four_rows<Q8_0Block, Q8_0Scaled>(W, qa, out, r); break;
        case GgufTensorType::Q4_K: four_rows<Q4_KBlock, Q4_KScaled>(W, qa, out, r); break;
        case GgufTensorType::Q5_K: four_rows<Q5_KBlock, Q5_KScaled>(W, qa, out, r); break;
        case GgufTensorType::Q6_K: four_rows<Q6_KBlock, Q6_KScaled>(W, qa, out, r); break;
        default: std::fill(out + r, out + r + 4, 0.0f); break;
    }
}

}  // namespace orvo

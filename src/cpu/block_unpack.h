#pragma once
// Internal to the matrix kernels: SSE2 unpacking of plain GGUF blocks into 16-bit weights.
// Every helper is forced inline: left to its heuristics, GCC stops inlining small helpers
// once a file's kernels grow past its unit budget, and a kernel that calls them runs several
// times slower.
//
// A 32-value block is delivered as four vectors of eight i16 lanes, split by position parity
// so that a 16-bit multiply-add against activations split the same way lands positions
// 4k..4k+3 (and 16+4k..16+4k+3) in 32-bit lane k:
//   w[0] = positions 0, 2, .., 14     w[1] = positions 1, 3, .., 15
//   w[2] = positions 16, 18, .., 30   w[3] = positions 17, 19, .., 31
// Weights are centred where the format has an offset (Q4_0: n - 8, Q5_0: v - 16, Q6_K: v - 32)
// and Q6_K weights are pre-multiplied by their 16-value int8 scale, so every integer dot the
// kernels form is the exact i32 value the formats define.

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "cpu/f16.h"

namespace orvo::kern {

[[gnu::always_inline]] inline __m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// Signed bytes -> even/odd i16 lanes.
[[gnu::always_inline]] inline __m128i even_i8(__m128i v) { return _mm_srai_epi16(_mm_slli_epi16(v, 8), 8); }
[[gnu::always_inline]] inline __m128i odd_i8(__m128i v) { return _mm_srai_epi16(v, 8); }

// 32 activation quants -> the four parity-split i16 vectors.
[[gnu::always_inline]] inline void split_x32(const int8_t* q, __m128i x[4]) {
    const __m128i a = load16(q), b = load16(q + 16);
    x[0] = even_i8(a), x[1] = odd_i8(a), x[2] = even_i8(b), x[3] = odd_i8(b);
}

// sum over the 4 vectors of madd(w[i], x[i]): lane k = the exact dot of positions
// 4k..4k+3 and 16+4k..16+4k+3.
[[gnu::always_inline]] inline __m128i dot_lanes(const __m128i w[4], const __m128i* x) {
    const __m128i a = _mm_add_epi32(_mm_madd_epi16(w[0], x[0]), _mm_madd_epi16(w[1], x[1]));
    const __m128i b = _mm_add_epi32(_mm_madd_epi16(w[2], x[2]), _mm_madd_epi16(w[3], x[3]));
    return _mm_add_epi32(a, b);
}

// Four lane vectors -> [hsum(p0), hsum(p1), hsum(p2), hsum(p3)].
[[gnu::always_inline]] inline __m128i hsum4(__m128i p0, __m128i p1, __m128i p2, __m128i p3) {
    const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(p0, p1), _mm_unpackhi_epi32(p0, p1));
    const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(p2, p3), _mm_unpackhi_epi32(p2, p3));
    return _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
}

// 16 bytes of nibbles (byte i: position i low, position 16+i high) -> four vectors.
[[gnu::always_inline]] inline void split_nibbles(__m128i q, __m128i w[4]) {
    const __m128i m = _mm_set1_epi16(0x000F);
    w[0] = _mm_and_si128(q, m);
    w[1] = _mm_and_si128(_mm_srli_epi16(q, 8), m);
    w[2] = _mm_and_si128(_mm_srli_epi16(q, 4), m);
    w[3] = _mm_srli_epi16(q, 12);
}

// Two 16-byte registers of nibbles (positions 0..15 and 16..31), low or high halves.
[[gnu::always_inline]] inline void split_nibbles_lo(__m128i a, __m128i b, __m128i w[4]) {
    const __m128i m = _mm_set1_epi16(0x000F);
    w[0] = _mm_and_si128(a, m);
    w[1] = _mm_and_si128(_mm_srli_epi16(a, 8), m);
    w[2] = _mm_and_si128(b, m);
    w[3] = _mm_and_si128(_mm_srli_epi16(b, 8), m);
}
[[gnu::always_inline]] inline void split_nibbles_hi(__m128i a, __m128i b, __m128i w[4]) {
    const __m128i m = _mm_set1_epi16(0x000F);
    w[0] = _mm_and_si128(_mm_srli_epi16(a, 4), m);
    w[1] = _mm_srli_epi16(a, 12);
    w[2] = _mm_and_si128(_mm_srli_epi16(b, 4), m);
    w[3] = _mm_srli_epi16(b, 12);
}

[[gnu::always_inline]] inline uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

[[gnu::always_inline]] inline uint16_t load_u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Exact f16 -> f32 of four halves (low 64 bits of h8): normals rebiased by a multiply with
// 2^112 (exact, and it turns half subnormals into f32 normals), infinities and NaNs get an
// all-ones exponent with their mantissa bits kept.
[[gnu::always_inline]] inline __m128 f16x4_to_f32(__m128i h8) {
    const __m128i h = _mm_unpacklo_epi16(h8, _mm_setzero_si128());
    const __m128i sign = _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x8000)), 16);
    const __m128i o = _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x7FFF)), 13);
    __m128 f = _mm_mul_ps(_mm_castsi128_ps(o), _mm_set1_ps(0x1p112f));
    const __m128i infnan = _mm_cmpgt_epi32(_mm_and_si128(h, _mm_set1_epi32(0x7C00)), _mm_set1_epi32(0x7BFF));
    f = _mm_or_ps(f, _mm_castsi128_ps(_mm_and_si128(infnan, _mm_set1_epi32(0x7F800000))));
    return _mm_or_ps(f, _mm_castsi128_ps(sign));
}

// Every f16 bit pattern as f32 (f16_to_f32 of the index), for the per-block scale gathers:
// four table loads cost fewer instructions than a four-lane vector conversion.
extern const float* const kF16Table;

// The f16 at byte offset `off` of four blocks, as four f32 lanes.
[[gnu::always_inline]] inline __m128 gather_f16x4(const uint8_t* const b[4], uint64_t off) {
    const __m128 a = _mm_unpacklo_ps(_mm_load_ss(kF16Table + load_u16(b[0] + off)),
                                     _mm_load_ss(kF16Table + load_u16(b[1] + off)));
    const __m128 c = _mm_unpacklo_ps(_mm_load_ss(kF16Table + load_u16(b[2] + off)),
                                     _mm_load_ss(kF16Table + load_u16(b[3] + off)));
    return _mm_movelh_ps(a, c);
}

// Four bytes (one per row) as four f32 lanes.
[[gnu::always_inline]] inline __m128 bytes4_to_f32(const uint8_t* p) {
    const __m128i z = _mm_setzero_si128();
    const __m128i v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(load_u32(p))), z), z);
    return _mm_cvtepi32_ps(v);
}

// Per-type block readers. Each has:
//   kValues (32 or 256), kBytes, kSub (32-value blocks per block), kMin (K-quant minimums);
//   weights(block, t, w): the 32 weights of 32-value block t of the block;
//   scales4(b, s4, m4): for the same block of four rows (b[i] = row i's block), per 32-value
//     block t the factor of each row as one vector, s4[t] = d (or f32(sc) * d for
//     Q4_K/Q5_K), and m4[t] = f32(m) * dmin for Q4_K/Q5_K.

struct Q4_0Block {
    static constexpr uint64_t kValues = 32, kBytes = 18, kSub = 1;
    static constexpr bool kMin = false;
    [[gnu::always_inline]] static void scales4(const uint8_t* const b[4], __m128* s4, __m128*) {
        s4[0] = gather_f16x4(b, 0);
    }
    [[gnu::always_inline]] static void weights(const uint8_t* b, int, __m128i w[4]) {
        split_nibbles(load16(b + 2), w);
        const __m128i eight = _mm_set1_epi16(8);
        w[0] = _mm_sub_epi16(w[0], eight);
        w[1] = _mm_sub_epi16(w[1], eight);
        w[2] = _mm_sub_epi16(w[2], eight);
        w[3] = _mm_sub_epi16(w[3], eight);
    }
};

// The 32 centred values of a Q5_0 block as signed bytes: `lo` holds values 0..15, `hi`
// values 16..31. The fifth bits are spread to bytes (bit i of qh -> byte i), so the
// centring happens on bytes: n - 16 where the bit is clear, n where it is set.
[[gnu::always_inline]] inline void q5_0_bytes(const uint8_t* b, __m128i& lo, __m128i& hi) {
    const __m128i q = load16(b + 6);
    __m128i v = _mm_cvtsi32_si128(int(load_u32(b + 2)));
    v = _mm_unpacklo_epi8(v, v);
    v = _mm_unpacklo_epi16(v, v);  // qh bytes 0..3, each four times
    const __m128i bits = _mm_set1_epi64x(0x8040201008040201LL);
    const __m128i set_lo = _mm_cmpeq_epi8(_mm_and_si128(_mm_unpacklo_epi32(v, v), bits), bits);
    const __m128i set_hi = _mm_cmpeq_epi8(_mm_and_si128(_mm_unpackhi_epi32(v, v), bits), bits);
    const __m128i m0f = _mm_set1_epi8(0x0F), off = _mm_set1_epi8(int8_t(0xF0));
    lo = _mm_add_epi8(_mm_and_si128(q, m0f), _mm_andnot_si128(set_lo, off));
    hi = _mm_add_epi8(_mm_and_si128(_mm_srli_epi16(q, 4), m0f), _mm_andnot_si128(set_hi, off));
}

struct Q5_0Block {
    static constexpr uint64_t kValues = 32, kBytes = 22, kSub = 1;
    static constexpr bool kMin = false;
    [[gnu::always_inline]] static void scales4(const uint8_t* const b[4], __m128* s4, __m128*) {
        s4[0] = gather_f16x4(b, 0);
    }
    [[gnu::always_inline]] static void weights(const uint8_t* b, int, __m128i w[4]) {
        __m128i lo, hi;
        q5_0_bytes(b, lo, hi);
        w[0] = even_i8(lo), w[1] = odd_i8(lo), w[2] = even_i8(hi), w[3] = odd_i8(hi);
    }
};

struct Q8_0Block {
    static constexpr uint64_t kValues = 32, kBytes = 34, kSub = 1;
    static constexpr bool kMin = false;
    [[gnu::always_inline]] static void scales4(const uint8_t* const b[4], __m128* s4, __m128*) {
        s4[0] = gather_f16x4(b, 0);
    }
    [[gnu::always_inline]] static void weights(const uint8_t* b, int, __m128i w[4]) {
        const __m128i a = load16(b + 2), c = load16(b + 18);
        w[0] = even_i8(a), w[1] = odd_i8(a), w[2] = even_i8(c), w[3] = odd_i8(c);
    }
};

// Byte I of every 32-bit lane, as f32.
template <int I>
[[gnu::always_inline]] inline __m128 byte_lane_f32(__m128i v) {
    return _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(v, 8 * I), _mm_set1_epi32(0xFF)));
}

[[gnu::always_inline]] inline __m128i gather_u32x4(const uint8_t* const b[4], uint64_t off) {
    return _mm_setr_epi32(int(load_u32(b[0] + off)), int(load_u32(b[1] + off)), int(load_u32(b[2] + off)),
                          int(load_u32(b[3] + off)));
}

// Scale and minimum t (0..7) of one Q4_K/Q5_K block from its twelve packed bytes q.
[[gnu::always_inline]] inline void kquant_scale_min(const uint8_t* q, int t, int& sc, int& m) {
    if (t < 4) {
        sc = q[t] & 63;
        m = q[t + 4] & 63;
    } else {
        sc = (q[t + 4] & 15) | ((q[t - 4] >> 6) << 4);
        m = (q[t + 4] >> 4) | ((q[t] >> 6) << 4);
    }
}

// The eight 6-bit scales and minimums of four rows' Q4_K/Q5_K blocks, unpacked together:
// with the packed bytes as A = q[0..3], B = q[4..7], C = q[8..11] of each row,
// scales 0..3 = A & 63, scales 4..7 = (C & 15) | ((A >> 6) << 4),
// mins 0..3 = B & 63, mins 4..7 = (C >> 4) | ((B >> 6) << 4).
[[gnu::always_inline]] inline void kmin_scales4(const uint8_t* const b[4], __m128* s4, __m128* m4) {
    const __m128i A = gather_u32x4(b, 4), B = gather_u32x4(b, 8), C = gather_u32x4(b, 12);
    const __m128i m3f = _mm_set1_epi8(0x3F), m0f = _mm_set1_epi8(0x0F), m30 = _mm_set1_epi8(0x30);
    const __m128i sc_lo = _mm_and_si128(A, m3f);
    const __m128i sc_hi = _mm_or_si128(_mm_and_si128(C, m0f), _mm_and_si128(_mm_srli_epi16(A, 2), m30));
    const __m128i mn_lo = _mm_and_si128(B, m3f);
    const __m128i mn_hi =
        _mm_or_si128(_mm_and_si128(_mm_srli_epi16(C, 4), m0f), _mm_and_si128(_mm_srli_epi16(B, 2), m30));
    const __m128 d4 = gather_f16x4(b, 0), dmin4 = gather_f16x4(b, 2);
    s4[0] = _mm_mul_ps(byte_lane_f32<0>(sc_lo), d4);
    s4[1] = _mm_mul_ps(byte_lane_f32<1>(sc_lo), d4);
    s4[2] = _mm_mul_ps(byte_lane_f32<2>(sc_lo), d4);
    s4[3] = _mm_mul_ps(byte_lane_f32<3>(sc_lo), d4);
    s4[4] = _mm_mul_ps(byte_lane_f32<0>(sc_hi), d4);
    s4[5] = _mm_mul_ps(byte_lane_f32<1>(sc_hi), d4);
    s4[6] = _mm_mul_ps(byte_lane_f32<2>(sc_hi), d4);
    s4[7] = _mm_mul_ps(byte_lane_f32<3>(sc_hi), d4);
    m4[0] = _mm_mul_ps(byte_lane_f32<0>(mn_lo), dmin4);
    m4[1] = _mm_mul_ps(byte_lane_f32<1>(mn_lo), dmin4);
    m4[2] = _mm_mul_ps(byte_lane_f32<2>(mn_lo), dmin4);
    m4[3] = _mm_mul_ps(byte_lane_f32<3>(mn_lo), dmin4);
    m4[4] = _mm_mul_ps(byte_lane_f32<0>(mn_hi), dmin4);
    m4[5] = _mm_mul_ps(byte_lane_f32<1>(mn_hi), dmin4);
    m4[6] = _mm_mul_ps(byte_lane_f32<2>(mn_hi), dmin4);
    m4[7] = _mm_mul_ps(byte_lane_f32<3>(mn_hi), dmin4);
}

struct Q4_KBlock {
    static constexpr uint64_t kValues = 256, kBytes = 144, kSub = 8;
    static constexpr bool kMin = true;
    [[gnu::always_inline]] static void scales4(const uint8_t* const b[4], __m128* s4, __m128* m4) {
        kmin_scales4(b, s4, m4);
    }
    [[gnu::always_inline]] static void weights(const uint8_t* b, int t, __m128i w[4]) {
        const uint8_t* q = b + 16 + 32 * (t >> 1);
        const __m128i a = load16(q), c = load16(q + 16);
        if (t & 1) split_nibbles_hi(a, c, w);
        else split_nibbles_lo(a, c, w);
    }
};

struct Q5_KBlock {
    static constexpr uint64_t kValues = 256, kBytes = 176, kSub = 8;
    static constexpr bool kMin = true;
    [[gnu::always_inline]] static void scales4(const uint8_t* const b[4], __m128* s4, __m128* m4) {
        kmin_scales4(b, s4, m4);
    }
    [[gnu::always_inline]] static void weights(const uint8_t* b, int t, __m128i w[4]) {
        const uint8_t* q = b + 48 + 32 * (t >> 1);
        const __m128i a = load16(q), c = load16(q + 16);
        if (t & 1) split_nibbles_hi(a, c, w);
        else split_nibbles_lo(a, c, w);
        // fifth bit of position i: bit t of qh[i]
        const __m128i cnt = _mm_cvtsi32_si128(t);
        const __m128i h0 = _mm_srl_epi16(load16(b + 16), cnt);
        const __m128i h1 = _mm_srl_epi16(load16(b + 32), cnt);
        const __m128i s = _mm_set1_epi16(0x0010);
        w[0] = _mm_or_si128(w[0], _mm_and_si128(_mm_slli_epi16(h0, 4), s));
        w[1] = _mm_or_si128(w[1], _mm_and_si128(_mm_srli_epi16(h0, 4), s));
        w[2] = _mm_or_si128(w[2], _mm_and_si128(_mm_slli_epi16(h1, 4), s));
        w[3] = _mm_or_si128(w[3], _mm_and_si128(_mm_srli_epi16(h1, 4), s));
    }
};

// Q6_K sub-block t = 4h + s of 32 values, centred to -32..31, as two vectors of 16 bytes:
// low bits from ql[64h + 32*(s&1) ..] (low nibbles for s < 2, high for s >= 2), top bits
// 2s..2s+1 of qh[32h ..].
[[gnu::always_inline]] inline void q6_k_values(const uint8_t* b, int t, __m128i& v0, __m128i& v1) {
    const int h = t >> 2, s = t & 3;
    const uint8_t* ql = b + 64 * h + 32 * (s & 1);
    const uint8_t* qh = b + 128 + 32 * h;
    __m128i l0 = load16(ql), l1 = load16(ql + 16);
    __m128i h0 = load16(qh), h1 = load16(qh + 16);
    const __m128i m4 = _mm_set1_epi8(0x0F), m30 = _mm_set1_epi8(0x30);
    if (s >= 2) {
        l0 = _mm_srli_epi16(l0, 4);
        l1 = _mm_srli_epi16(l1, 4);
    }
    l0 = _mm_and_si128(l0, m4);
    l1 = _mm_and_si128(l1, m4);
    switch (s) {  // bits 2s..2s+1 -> bits 4..5
        case 0: h0 = _mm_slli_epi16(h0, 4), h1 = _mm_slli_epi16(h1, 4); break;
        case 1: h0 = _mm_slli_epi16(h0, 2), h1 = _mm_slli_epi16(h1, 2); break;
        case 2: break;
        default: h0 = _mm_srli_epi16(h0, 2), h1 = _mm_srli_epi16(h1, 2); break;
    }
    const __m128i c32 = _mm_set1_epi8(32);
    v0 = _mm_sub_epi8(_mm_or_si128(l0, _mm_and_si128(h0, m30)), c32);
    v1 = _mm_sub_epi8(_mm_or_si128(l1, _mm_and_si128(h1, m30)), c32);
}

struct Q6_KBlock {
    static constexpr uint64_t kValues = 256, kBytes = 210, kSub = 8;
    static constexpr bool kMin = false;
    [[gnu::always_inline]] static void scales4(const uint8_t* const b[4], __m128* s4, __m128*) {
        s4[0] = gather_f16x4(b, 208);
        for (int t = 1; t < 8; ++t) s4[t] = s4[0];
    }
    [[gnu::always_inline]] static void weights(const uint8_t* b, int t, __m128i w[4]) {
        __m128i v0, v1;
        q6_k_values(b, t, v0, v1);
        const int8_t* sc = reinterpret_cast<const int8_t*>(b + 192);
        const __m128i s_lo = _mm_set1_epi16(sc[2 * t]), s_hi = _mm_set1_epi16(sc[2 * t + 1]);
        w[0] = _mm_mullo_epi16(even_i8(v0), s_lo);
        w[1] = _mm_mullo_epi16(odd_i8(v0), s_lo);
        w[2] = _mm_mullo_epi16(even_i8(v1), s_hi);
        w[3] = _mm_mullo_epi16(odd_i8(v1), s_hi);
    }
};

}  // namespace orvo::kern

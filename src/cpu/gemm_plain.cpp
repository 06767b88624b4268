#include "cpu/gemm_plain.h"

#include <algorithm>

#include "cpu/block_unpack.h"

namespace orvo {

namespace {

using namespace kern;

template <int I>
inline __m128 lane(__m128 v) {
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

// Rows in tiles of four, columns in groups of up to 32.
template <class T>
void gemm_plain(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N,
                uint64_t r0, uint64_t r1) {
    if (r0 >= r1 || N == 0) return;
    const uint64_t M = W.rows;
    if (W.cols / T::kValues == 0) {
        for (uint64_t c = 0; c < N; ++c) std::fill(out + c * M + r0, out + c * M + r1, 0.0f);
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

// Four rows of one column with the f32 operations of the plain kernel's single-column tile
// (whole-block integer sums, then one scale product per block), so that a column's values do
// not depend on how many columns are multiplied at once: a verify batch gives exactly the
// logits of one-token steps. Loads one row's weights at a time to stay in registers.
template <class T>
void four_rows(const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t r) {
    const uint64_t nsb = W.cols / T::kValues;
    const uint64_t rb = W.row_bytes;
    const uint8_t* const r0p = W.data + r * rb;
    const __m128i* xw = reinterpret_cast<const __m128i*>(qa.wide.data());
    const float* xd = qa.scales.data();
    const int32_t* xs = qa.sums.data();
    __m128 acc = _mm_setzero_ps();
    for (uint64_t sb = 0; sb < nsb; ++sb) {
        const uint8_t* const b0 = r0p + sb * T::kBytes;
        const uint8_t* const bp[4] = {b0, b0 + rb, b0 + 2 * rb, b0 + 3 * rb};
        __m128 s4[T::kSub], m4[T::kSub];
        T::scales4(bp, s4, m4);
#pragma GCC unroll 8
        for (int t = 0; t < int(T::kSub); ++t) {
            const uint64_t j = sb * T::kSub + t;
            const __m128i* x = xw + 4 * j;
            __m128i w[4];
            T::weights(b0, t, w);
            const __m128i p0 = dot_lanes(w, x);
            T::weights(b0 + rb, t, w);
            const __m128i p1 = dot_lanes(w, x);
            T::weights(b0 + 2 * rb, t, w);
            const __m128i p2 = dot_lanes(w, x);
            T::weights(b0 + 3 * rb, t, w);
            const __m128i p3 = dot_lanes(w, x);
            const __m128i d4 = hsum4(p0, p1, p2, p3);
            const __m128 dx = _mm_set1_ps(xd[j]);
            if constexpr (T::kMin) {
                const __m128 sx = _mm_set1_ps(float(xs[j]));
                const __m128 v = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(d4), s4[t]), _mm_mul_ps(sx, m4[t])), dx);
                acc = _mm_add_ps(acc, v);
            } else {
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
        case GgufTensorType::Q4_0: four_rows<Q4_0Block>(W, qa, out, r); break;
        case GgufTensorType::Q5_0: four_rows<Q5_0Block>(W, qa, out, r); break;
        case GgufTensorType::Q8_0: four_rows<Q8_0Block>(W, qa, out, r); break;
        case GgufTensorType::Q4_K: four_rows<Q4_KBlock>(W, qa, out, r); break;
        case GgufTensorType::Q5_K: four_rows<Q5_KBlock>(W, qa, out, r); break;
        case GgufTensorType::Q6_K: four_rows<Q6_KBlock>(W, qa, out, r); break;
        default: std::fill(out + r, out + r + 4, 0.0f); break;
    }
}

}  // namespace orvo

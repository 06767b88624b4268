#pragma once

// Quantized matrix times int8 activations for up to 8 tokens: the mq family.
//
// A warp computes one or two weight rows. The row is walked in steps; in one step every lane
// takes a fixed unit of one weight block (mq_wload fills the lane's weight registers, WR) and
// dots it with the matching int8 activations of each token (mq_wcompute over the tokens,
// mq_unit per token: exact dp4a integer sums, block scales applied in f32). The lanes' partial sums are then added by a butterfly and
// lane 0 stores, adds or gates the results.
//
// Lane units per type (bir = block within the row):
//   q8_0               2 lanes a block, 16 blocks a step: half (lane % 2) of the 32 quants
//   q4_0 q4_1 q5_0 q5_1 1 lane a block, 32 blocks a step: the block's 16 nibble bytes
//   q4k q5k            8 lanes a block, 4 blocks a step: g = (lane % 8) / 2, half = lane % 2:
//                      nibble bytes 32g + 16 half .. + 15 (16 values each of sub-blocks 2g, 2g+1)
//   q6k                8 lanes a block, 4 blocks a step: h = (lane % 8) / 4, e = lane % 4:
//                      values 128h + 32s + 8e .. + 7 of each quarter s = 0..3
// mq_wload, mq_wcompute and mq_unit are host-callable, so tests run a whole warp's row walk on
// the host.

#include "cuda/kernels/common.cuh"

namespace orvo::gpu {

template <uint32_t T>
inline constexpr uint32_t mq_lanes_per_block =
    T == kWeightQ8_0 ? 2u : ((T == kWeightQ4K || T == kWeightQ5K || T == kWeightQ6K) ? 8u : 1u);
template <uint32_t T>
inline constexpr uint32_t mq_blocks_per_step = 32u / mq_lanes_per_block<T>;

// Steps that cover a row of blocks_per_row blocks.
template <uint32_t T>
ORVO_HD uint32_t mq_steps(uint32_t blocks_per_row) {
    return (blocks_per_row + mq_blocks_per_step<T> - 1) / mq_blocks_per_step<T>;
}

// One lane's weight registers for one step. `ok` is false past the row's last block; such a
// unit is neither loaded nor computed.
template <uint32_t T>
struct WR;
template <>
struct WR<kWeightQ8_0> {
    U32x4 q;
    float d;
    uint32_t bir;
    bool ok;
};
struct WRNibble {  // q4_0, q4_1, q5_0, q5_1
    U32x4 q;
    float d, m;
    uint32_t qh;
    uint32_t bir;
    bool ok;
};
template <>
struct WR<kWeightQ4_0> : WRNibble {};
template <>
struct WR<kWeightQ4_1> : WRNibble {};
template <>
struct WR<kWeightQ5_0> : WRNibble {};
template <>
struct WR<kWeightQ5_1> : WRNibble {};
struct WRK {  // q4k, q5k
    U32x4 head;  // d, dmin, 12 scale bytes
    U32x4 q;     // 16 nibble bytes
    U32x4 hb;    // q5k: 16 high-bit bytes
    uint32_t bir;
    bool ok;
};
template <>
struct WR<kWeightQ4K> : WRK {};
template <>
struct WR<kWeightQ5K> : WRK {};
template <>
struct WR<kWeightQ6K> {
    U32x2 ql0;  // ql bytes 64h + 8e .. + 7 (quarters 0 and 2)
    U32x2 ql1;  // ql bytes 64h + 32 + 8e .. + 7 (quarters 1 and 3)
    U32x2 qh;   // qh bytes 32h + 8e .. + 7
    U32x2 sc;   // scale bytes 8h .. 8h + 7
    float d;
    uint32_t bir;
    bool ok;
};

// The weight registers of `lane` for step `step` of row `row` of m.
template <uint32_t T>
ORVO_HD WR<T> mq_wload(const Mat& m, uint32_t row, uint32_t step, uint32_t steps, uint32_t lane) {
    WR<T> w{};
    w.bir = step * mq_blocks_per_step<T> + lane / mq_lanes_per_block<T>;
    w.ok = step < steps && w.bir < m.blocks_per_row;
    if (!w.ok) return w;
    const uint64_t b = uint64_t(row) * m.blocks_per_row + w.bir;
    const uint8_t* p0 = reinterpret_cast<const uint8_t*>(m.plane0);
    if constexpr (T == kWeightQ8_0) {
        w.q = load16(p0 + b * 32 + 16 * (lane % 2));
        w.d = h2f(load2(reinterpret_cast<const uint8_t*>(m.plane1) + b * 2));
    } else if constexpr (T == kWeightQ4K || T == kWeightQ5K) {
        const uint32_t j = lane % 8, g = j / 2, half = j % 2;
        const uint8_t* blk = p0 + b * (T == kWeightQ5K ? 176 : 144);
        w.head = load16(blk);
        w.q = load16(blk + (T == kWeightQ5K ? 48 : 16) + 32 * g + 16 * half);
        if constexpr (T == kWeightQ5K) w.hb = load16(blk + 16 + 16 * half);
    } else if constexpr (T == kWeightQ6K) {
        const uint32_t j = lane % 8, h = j / 4, e = j % 4;
        w.ql0 = load8(p0 + b * 128 + 64 * h + 8 * e);
        w.ql1 = load8(p0 + b * 128 + 64 * h + 32 + 8 * e);
        w.qh = load8(reinterpret_cast<const uint8_t*>(m.plane1) + b * 64 + 32 * h + 8 * e);
        w.sc = load8(reinterpret_cast<const uint8_t*>(m.plane2) + b * 16 + 8 * h);
        w.d = h2f(load2(reinterpret_cast<const uint8_t*>(m.plane3) + b * 2));
    } else {
        w.q = load16(p0 + b * 16);
        w.d = h2f(load2(reinterpret_cast<const uint8_t*>(m.plane1) + b * 2));
        if constexpr (T == kWeightQ4_1 || T == kWeightQ5_1)
            w.m = h2f(load2(reinterpret_cast<const uint8_t*>(m.plane2) + b * 2));
        if constexpr (T == kWeightQ5_0) w.qh = load4(reinterpret_cast<const uint8_t*>(m.plane2) + b * 4);
        if constexpr (T == kWeightQ5_1) w.qh = load4(reinterpret_cast<const uint8_t*>(m.plane3) + b * 4);
    }
    return w;
}

// The 6-bit scale and min of sub-block j from scale words s0 (bytes 0..3), s1 (4..7) and s2
// (8..11), without indexing registers at run time.
ORVO_HD void scale_min_k4_words(uint32_t s0, uint32_t s1, uint32_t s2, uint32_t j, int& sc, int& m) {
    if (j < 4) {
        sc = int((s0 >> (8 * j)) & 63);
        m = int((s1 >> (8 * j)) & 63);
    } else {
        const uint32_t sh = 8 * (j - 4);
        sc = int(((s2 >> sh) & 15) | (((s0 >> (sh + 6)) & 3) << 4));
        m = int(((s2 >> (sh + 4)) & 15) | (((s1 >> (sh + 6)) & 3) << 4));
    }
}

// Adds the lane's unit of NW weight rows (the same block of each) times one token's
// activations to acc[0 .. NW-1]. xq: the token's int8 activations; ds: its {d, sum} pairs.
template <uint32_t T, int NW>
ORVO_HD void mq_unit(const WR<T> (&w)[NW], uint32_t lane, const uint8_t* xq, const float* ds, float (&acc)[NW]) {
    const uint32_t bir = w[0].bir;
    if constexpr (T == kWeightQ8_0) {
        const U32x4 a = load16(xq + 32 * bir + 16 * (lane % 2));
        const float da = ds[2 * bir];
        for (int n = 0; n < NW; ++n) {
            int s = 0;
            for (int i = 0; i < 4; ++i) s = dp4a(w[n].q.w[i], a.w[i], s);
            acc[n] += (da * w[n].d) * float(s);
        }
    } else if constexpr (T == kWeightQ4K || T == kWeightQ5K) {
        const uint32_t j = lane % 8, g = j / 2, half = j % 2;
        const uint8_t* x = xq + 256 * bir + 64 * g + 16 * half;
        const U32x4 xa = load16(x), xb = load16(x + 32);
        const float* pa = ds + 2 * (8 * bir + 2 * g);
        const float da = pa[0], sa = pa[1], db = pa[2], sb = pa[3];
        for (int n = 0; n < NW; ++n) {
            int suma = 0, sumb = 0;
            for (int i = 0; i < 4; ++i) {
                uint32_t qa = w[n].q.w[i] & 0x0F0F0F0Fu, qb = (w[n].q.w[i] >> 4) & 0x0F0F0F0Fu;
                if constexpr (T == kWeightQ5K) {
                    qa |= ((w[n].hb.w[i] >> (2 * g)) & 0x01010101u) << 4;
                    qb |= ((w[n].hb.w[i] >> (2 * g + 1)) & 0x01010101u) << 4;
                }
                suma = dp4a(qa, xa.w[i], suma);
                sumb = dp4a(qb, xb.w[i], sumb);
            }
            int sca, ma, scb, mb;
            scale_min_k4_words(w[n].head.w[1], w[n].head.w[2], w[n].head.w[3], 2 * g, sca, ma);
            scale_min_k4_words(w[n].head.w[1], w[n].head.w[2], w[n].head.w[3], 2 * g + 1, scb, mb);
            const float d = h2f(uint16_t(w[n].head.w[0])), dmin = h2f(uint16_t(w[n].head.w[0] >> 16));
            const float X = (da * float(sca)) * float(suma) + (db * float(scb)) * float(sumb);
            const float Y = sa * (da * float(ma)) + sb * (db * float(mb));
            acc[n] += d * X - 0.5f * (dmin * Y);
        }
    } else if constexpr (T == kWeightQ6K) {
        const uint32_t j = lane % 8, h = j / 4, e = j % 4;
        U32x2 x[4];
        float dx[4];
        for (uint32_t s = 0; s < 4; ++s) {
            x[s] = load8(xq + 256 * bir + 128 * h + 32 * s + 8 * e);
            dx[s] = ds[2 * (8 * bir + 4 * h + s)];
        }
        for (int n = 0; n < NW; ++n) {
            float inner = 0.0f;
            for (uint32_t s = 0; s < 4; ++s) {
                const U32x2& src = (s % 2 == 0) ? w[n].ql0 : w[n].ql1;
                int sum = 0;
                for (int i = 0; i < 2; ++i) {
                    const uint32_t lo = s >= 2 ? (src.w[i] >> 4) & 0x0F0F0F0Fu : src.w[i] & 0x0F0F0F0Fu;
                    const uint32_t hi = ((w[n].qh.w[i] >> (2 * s)) & 0x03030303u) << 4;
                    sum = dp4a(sub_bytes(lo | hi, 0x20202020u), x[s].w[i], sum);
                }
                // scale[8h + 2s + e/2]: byte 2s + e/2 of the lane's eight scale bytes.
                const int sc = int(int8_t(uint8_t(w[n].sc.w[s / 2] >> (8 * ((2 * s) % 4 + e / 2)))));
                inner += (dx[s] * float(sc)) * float(sum);
            }
            acc[n] += w[n].d * inner;
        }
    } else {
        const U32x4 xlo = load16(xq + 32 * bir), xhi = load16(xq + 32 * bir + 16);
        const float da = ds[2 * bir], sa = ds[2 * bir + 1];
        for (int n = 0; n < NW; ++n) {
            int s = 0;
            for (int i = 0; i < 4; ++i) {
                uint32_t lo = w[n].q.w[i] & 0x0F0F0F0Fu, hi = (w[n].q.w[i] >> 4) & 0x0F0F0F0Fu;
                if constexpr (T == kWeightQ5_0 || T == kWeightQ5_1) {
                    lo |= spread4(w[n].qh >> (4 * i));
                    hi |= spread4(w[n].qh >> (16 + 4 * i));
                }
                if constexpr (T == kWeightQ4_0) {
                    lo = sub_bytes_sat(lo, 0x08080808u);
                    hi = sub_bytes_sat(hi, 0x08080808u);
                } else if constexpr (T == kWeightQ5_0) {
                    lo = sub_bytes(lo, 0x10101010u);
                    hi = sub_bytes(hi, 0x10101010u);
                }
                s = dp4a(lo, xlo.w[i], s);
                s = dp4a(hi, xhi.w[i], s);
            }
            if constexpr (T == kWeightQ4_1 || T == kWeightQ5_1)
                acc[n] += (da * w[n].d) * float(s) + sa * (da * w[n].m);
            else
                acc[n] += (da * w[n].d) * float(s);
        }
    }
}

// One step of a lane: its units (NW rows, one WR each) against the activations of every token
// t < min(N, n_tok); token t's activations start at value t * k of xq and pair t * (k / 32) of
// xds. Adds into acc[t][n]. A unit past the row's end (not ok) adds nothing.
template <uint32_t T, int N, int NW>
ORVO_HD void mq_wcompute(const WR<T> (&w)[NW], uint32_t lane, const uint8_t* xq, const float* xds, uint32_t k,
                         int n_tok, float (&acc)[N][NW]) {
    if (!w[0].ok) return;
    ORVO_UNROLL
    for (int t = 0; t < N; ++t)
        if (t < n_tok) mq_unit<T, NW>(w, lane, xq + uint64_t(t) * k, xds + 2 * (uint64_t(t) * (k / 32)), acc[t]);
}

#ifdef __CUDACC__

__device__ __forceinline__ float warp_sum(float v) {
    for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xFFFFFFFFu, v, o);
    return v;
}

// Matrix m of the launch as a value (selects, so the parameter record stays in parameter space).
__device__ __forceinline__ Mat mq_mat(const MqArgs& a, uint32_t m) {
    Mat r = a.mats[0];
    if (m == 1) r = a.mats[1];
    if (m == 2) r = a.mats[2];
    return r;
}

// The kernel body of k_mq_<type>_<op>_<shape>: R rows per warp, N tokens.
template <uint32_t T, uint32_t OP, int R, int N>
__device__ __forceinline__ void mq_body(const MqArgs& a) {
    constexpr int NW = OP == kMqGateUp ? 2 * R : R;  // gateup: slot 2r gate, 2r + 1 up
    const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    const uint32_t first = (blockIdx.x * 4 + warp) * R;
    const uint32_t rows0 = a.mats[0].rows;
    const uint32_t rows1 = a.n_mat > 1 ? a.mats[1].rows : 0u;
    const uint32_t rows2 = a.n_mat > 2 ? a.mats[2].rows : 0u;
    const uint32_t total = OP == kMqGateUp ? rows0 : rows0 + rows1 + rows2;
    if (first >= total) return;

    // Each row's matrix and row within it. A missing second row repeats the first (its loads
    // stay inside the matrix) and is never written.
    Mat mat[NW];
    uint32_t lrow[R], mi[R];
    bool live[R];
    for (int r = 0; r < R; ++r) {
        live[r] = first + r < total;
        const uint32_t g = live[r] ? first + r : first;
        if constexpr (OP == kMqGateUp) {
            mi[r] = 0;
            lrow[r] = g;
            mat[2 * r] = a.mats[0];
            mat[2 * r + 1] = a.mats[1];
        } else {
            mi[r] = g < rows0 ? 0u : (g < rows0 + rows1 ? 1u : 2u);
            lrow[r] = g - (mi[r] == 0 ? 0u : (mi[r] == 1 ? rows0 : rows0 + rows1));
            mat[r] = mq_mat(a, mi[r]);
        }
    }

    const uint8_t* xq = reinterpret_cast<const uint8_t*>(a.xq);
    const float* xds = reinterpret_cast<const float*>(a.xds);
    const uint32_t k = uint32_t(a.k);
    const uint32_t steps = mq_steps<T>(a.mats[0].blocks_per_row);
    float acc[N][NW] = {};
    for (uint32_t s0 = 0; s0 < steps; s0 += 4) {
        WR<T> w[4][NW];
#pragma unroll
        for (uint32_t u = 0; u < 4; ++u)
#pragma unroll
            for (int n = 0; n < NW; ++n) w[u][n] = mq_wload<T>(mat[n], lrow[OP == kMqGateUp ? n / 2 : n], s0 + u, steps, lane);
#pragma unroll
        for (uint32_t u = 0; u < 4; ++u) mq_wcompute<T, N, NW>(w[u], lane, xq, xds, k, a.n_tok, acc);
    }
#pragma unroll
    for (int t = 0; t < N; ++t)
#pragma unroll
        for (int n = 0; n < NW; ++n) acc[t][n] = warp_sum(acc[t][n]);
    if (lane != 0) return;
#pragma unroll
    for (int r = 0; r < R; ++r) {
        if (!live[r]) continue;
        const uint32_t m = mi[r];
        float* out = reinterpret_cast<float*>(m == 0 ? a.out[0] : (m == 1 ? a.out[1] : a.out[2]));
        const uint64_t ldo = uint32_t(m == 0 ? a.ldo[0] : (m == 1 ? a.ldo[1] : a.ldo[2]));
#pragma unroll
        for (int t = 0; t < N; ++t) {
            if (t >= a.n_tok) break;
            float* o = out + uint64_t(t) * ldo + lrow[r];
            if constexpr (OP == kMqStore) *o = acc[t][r];
            else if constexpr (OP == kMqAdd) *o += acc[t][r];
            else *o = acc[t][2 * r + 1] * act_fn(acc[t][2 * r], a.gelu);
        }
    }
}

#endif  // __CUDACC__

}  // namespace orvo::gpu

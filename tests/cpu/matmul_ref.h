#pragma once
// Scalar references of the quantized products, one output at a time.

#include "kernel_ref.h"

namespace orvo::ref {

// Centred integer weight of value i (offsets removed; Q4_K/Q5_K keep 0..31).
inline int centred(GgufTensorType t, const uint8_t* b, int i) {
    const int v = raw_value(t, b, i);
    switch (t) {
        case GgufTensorType::Q4_0: return v - 8;
        case GgufTensorType::Q5_0: return v - 16;
        case GgufTensorType::Q6_K: return v - 32;
        default: return v;
    }
}

// Block scale d (f16 at 0, at 208 for Q6_K) and, for the K types, dmin at 2.
inline float block_d(GgufTensorType t, const uint8_t* b) {
    return half_at(t == GgufTensorType::Q6_K ? b + 208 : b);
}

// Plain-kernel reference: one row r, one column c.
inline float plain(GgufTensorType t, const WeightMatrix& W, const Acts& a, uint64_t r, uint64_t c) {
    const uint64_t bv = block_values(t), bb = block_bytes(t), B = W.cols / bv, K = W.cols;
    const uint8_t* row = W.data + r * W.row_bytes;
    float acc = 0.0f;
    for (uint64_t s = 0; s < B; ++s) {
        const uint8_t* b = row + s * bb;
        const float d = block_d(t, b);
        if (bv == 32) {
            const float dx = a.d[c * a.nb + s];
            const int32_t sx = a.s[c * a.nb + s];
            int32_t dot = 0;
            for (int i = 0; i < 32; ++i) dot += raw_value(t, b, i) * a.q[c * K + 32 * s + i];
            if (t == GgufTensorType::Q4_0) acc = acc + float(dot - 8 * sx) * (dx * d);
            else if (t == GgufTensorType::Q5_0) acc = acc + float(dot - 16 * sx) * (dx * d);
            else acc = acc + float(dot) * (dx * d);
            continue;
        }
        for (int tt = 0; tt < 8; ++tt) {
            const uint64_t j = 8 * s + tt;
            const float dx = a.d[c * a.nb + j];
            const int32_t sx = a.s[c * a.nb + j];
            const int8_t* x = &a.q[c * K + 32 * j];
            if (t == GgufTensorType::Q6_K) {
                const int8_t* sc = reinterpret_cast<const int8_t*>(b + 192);
                int32_t lo = 0, hi = 0;
                for (int i = 0; i < 16; ++i) lo += (raw_value(t, b, 32 * tt + i) - 32) * x[i];
                for (int i = 16; i < 32; ++i) hi += (raw_value(t, b, 32 * tt + i) - 32) * x[i];
                acc = acc + float(sc[2 * tt] * lo + sc[2 * tt + 1] * hi) * (dx * d);
            } else {
                int sc, m;
                kscale(b + 4, tt, sc, m);
                const float fs = float(sc) * d, fm = float(m) * half_at(b + 2);
                int32_t dot = 0;
                for (int i = 0; i < 32; ++i) dot += raw_value(t, b, 32 * tt + i) * x[i];
                acc = acc + ((float(dot) * fs) - (float(sx) * fm)) * dx;
            }
        }
    }
    return acc;
}


// Repacked-kernel reference (computed from the plain rows): row r, column c.
inline float repacked(GgufTensorType t, const WeightMatrix& W, const Acts& a, uint64_t r, uint64_t c) {
    const uint64_t nb = W.cols / 32, bb = block_bytes(t), K = W.cols;
    const uint8_t* row = W.data + r * W.row_bytes;
    float acc = 0.0f;
    for (uint64_t s = 0; s < nb; ++s) {
        const uint8_t* b = row + s * bb;
        int32_t dot = 0;
        for (int i = 0; i < 32; ++i) dot += centred(t, b, i) * a.q[c * K + 32 * s + i];
        acc = acc + (float(dot) * half_at(b)) * a.d[c * a.nb + s];
    }
    return acc;
}

// Group size of the repacked K-quant layouts.
inline uint64_t group_bytes(GgufTensorType t) {
    return t == GgufTensorType::Q4_K ? 592 : t == GgufTensorType::Q5_K ? 720 : 1104;
}

// Repacked K-quant kernels (Q4_K, Q5_K, Q6_K): output row `row`, column `col` of the product, from the group bytes and the pair arrays,
// one value at a time:
//   Q4_K/Q5_K  acc = acc + (((scale * d) * dot) * dx - (min * dmin) * dxs) per 32-value block
//   Q6_K       acc = ((isum * d) * dx) + acc,  isum = sc_lo * dot_lo + sc_hi * dot_hi
inline float repacked_kquant(GgufTensorType t, const WeightMatrix& W, const QuantActivations& X, uint64_t row, uint64_t col) {
    const uint64_t K = W.cols, nb = K >> 8, g = row / 4, r = row % 4, p = col / 2, c = col % 2;
    const uint64_t lane = c + 2 * (r % 2);
    auto act = [&](uint64_t s, uint64_t pos) {  // activation of the column at value 256s + pos
        return int(X.pair_quants[p * 2 * K + 512 * s + 16 * (pos / 8) + 8 * c + pos % 8]);
    };
    float acc = 0.0f;
    for (uint64_t s = 0; s < nb; ++s) {
        const uint8_t* G = W.repacked + (g * nb + s) * group_bytes(t);
        if (t == GgufTensorType::Q6_K) {
            float d;
            std::memcpy(&d, G + 4 * r, 4);
            for (uint64_t k = 0; k < 8; ++k) {
                int32_t isum = 0;
                for (uint64_t sb = 2 * k; sb < 2 * k + 2; ++sb) {
                    int32_t dot = 0;
                    for (uint64_t i = 0; i < 16; ++i) {
                        const uint64_t pos = 16 * sb + i;
                        dot += int8_t(G[80 + 32 * (pos / 8) + 8 * r + pos % 8]) * act(s, pos);
                    }
                    isum += int8_t(G[16 + 4 * sb + r]) * dot;
                }
                const float dx = X.pair_scales[4 * (p * X.blocks + 8 * s + k) + lane];
                acc = ((float(isum) * d) * dx) + acc;
            }
            continue;
        }
        const float d = half_at(G + 2 * r), dmin = half_at(G + 8 + 2 * r);
        for (uint64_t j = 0; j < 8; ++j) {
            int32_t dot = 0;
            for (uint64_t i = 0; i < 32; ++i) {
                const uint8_t byte = G[80 + 32 * (4 * (j / 2) + i / 8) + 8 * r + i % 8];
                int w = j % 2 ? byte >> 4 : byte & 15;
                if (t == GgufTensorType::Q5_K) w += 16 * ((G[592 + 16 * j + 4 * (i / 8) + r] >> (i % 8)) & 1);
                dot += w * act(s, 32 * j + i);
            }
            const uint64_t u = 4 * (p * X.blocks + 8 * s + j) + lane;
            const float sd = float(G[16 + 4 * j + r]) * d, md = float(G[48 + 4 * j + r]) * dmin;
            acc = acc + (((sd * float(dot)) * X.pair_scales[u]) - (md * X.pair_scaled_sums[u]));
        }
    }
    return acc;
}

// Double-precision product of the dequantized row and the original activations.
inline double exact_dot(const float* w, const float* x, uint64_t K) {
    double s = 0;
    for (uint64_t i = 0; i < K; ++i) s += double(w[i]) * double(x[i]);
    return s;
}

}  // namespace orvo::ref

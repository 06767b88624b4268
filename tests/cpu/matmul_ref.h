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

// Double-precision product of the dequantized row and the original activations.
inline double exact_dot(const float* w, const float* x, uint64_t K) {
    double s = 0;
    for (uint64_t i = 0; i < K; ++i) s += double(w[i]) * double(x[i]);
    return s;
}

}  // namespace orvo::ref

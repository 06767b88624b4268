#pragma once
// Scalar references for the CPU matrix kernels, written from the format definitions (one
// value at a time, no vectors), plus seeded generators of weight blocks and activations.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "cpu/quantize.h"
#include "cpu/weight_matrix.h"

namespace orvo::ref {

inline float half(uint16_t h) {
    const int s = h >> 15, e = (h >> 10) & 31, m = h & 1023;
    double v;
    if (e == 31) {
        if (m == 0) return s ? -INFINITY : INFINITY;
        return std::bit_cast<float>(uint32_t(s) << 31 | 0x7F800000u | uint32_t(m) << 13);
    }
    if (e == 0) v = std::ldexp(double(m), -24);
    else v = std::ldexp(double(1024 + m), e - 25);
    return float(s ? -v : v);
}
inline float half_at(const uint8_t* p) { return half(uint16_t(p[0] | p[1] << 8)); }

inline uint64_t block_values(GgufTensorType t) {
    switch (t) {
        case GgufTensorType::Q4_K: case GgufTensorType::Q5_K: case GgufTensorType::Q6_K: return 256;
        case GgufTensorType::F32: case GgufTensorType::F16: case GgufTensorType::BF16: return 1;
        default: return 32;
    }
}
inline uint64_t block_bytes(GgufTensorType t) {
    switch (t) {
        case GgufTensorType::F32: return 4;
        case GgufTensorType::F16: case GgufTensorType::BF16: return 2;
        case GgufTensorType::Q4_0: return 18;
        case GgufTensorType::Q4_1: return 20;
        case GgufTensorType::Q5_0: return 22;
        case GgufTensorType::Q5_1: return 24;
        case GgufTensorType::Q8_0: return 34;
        case GgufTensorType::Q4_K: return 144;
        case GgufTensorType::Q5_K: return 176;
        case GgufTensorType::Q6_K: return 210;
        default: return 0;
    }
}

// 6-bit scale / min of sub-block t from 12 packed bytes.
inline void kscale(const uint8_t* q, int t, int& sc, int& m) {
    if (t < 4) {
        sc = q[t] & 63;
        m = q[t + 4] & 63;
    } else {
        sc = (q[t + 4] & 15) | ((q[t - 4] >> 6) << 4);
        m = (q[t + 4] >> 4) | ((q[t] >> 6) << 4);
    }
}

// Unsigned stored value ("raw") of value i of a block: nibble (Q4_0/Q4_1/Q4_K),
// nibble + 16*fifth bit (Q5_*), int8 (Q8_0), 6-bit value (Q6_K).
inline int raw_value(GgufTensorType t, const uint8_t* b, int i) {
    switch (t) {
        case GgufTensorType::Q4_0: return i < 16 ? (b[2 + i] & 15) : (b[2 + i - 16] >> 4);
        case GgufTensorType::Q4_1: return i < 16 ? (b[4 + i] & 15) : (b[4 + i - 16] >> 4);
        case GgufTensorType::Q5_0:
        case GgufTensorType::Q5_1: {
            const int off = t == GgufTensorType::Q5_0 ? 2 : 4;
            const uint32_t qh = uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
                                uint32_t(b[off + 3]) << 24;
            const uint8_t* qs = b + off + 4;
            const int n = i < 16 ? (qs[i] & 15) : (qs[i - 16] >> 4);
            return n + 16 * int((qh >> i) & 1);
        }
        case GgufTensorType::Q8_0: return int8_t(b[2 + i]);
        case GgufTensorType::Q4_K:
        case GgufTensorType::Q5_K: {
            const uint8_t* qs = b + (t == GgufTensorType::Q4_K ? 16 : 48);
            const int sub = i / 32, l = i % 32;
            const uint8_t byte = qs[32 * (sub / 2) + l];
            int n = (sub % 2) ? (byte >> 4) : (byte & 15);
            if (t == GgufTensorType::Q5_K) n += 16 * ((b[16 + l] >> sub) & 1);
            return n;
        }
        case GgufTensorType::Q6_K: {
            const int h = i / 128, r = i % 128, s = r / 32, l = r % 32;
            const uint8_t* ql = b + 64 * h;
            const uint8_t* qh = b + 128 + 32 * h;
            const int lo = (s == 0) ? (ql[l] & 15) : (s == 1) ? (ql[l + 32] & 15) : (s == 2) ? (ql[l] >> 4) : (ql[l + 32] >> 4);
            return lo | (((qh[l] >> (2 * s)) & 3) << 4);
        }
        default: return 0;
    }
}

// Reference quantizer of one 32-value block. Non-finite products are not specified by the
// format; NaN products give 0, infinities saturate.
inline void quantize_block(const float* x, int8_t* q, float& d, int32_t& sum) {
    float amax = 0.0f;
    int nans = 0;
    for (int i = 0; i < 32; ++i) {
        if (std::isnan(x[i])) { ++nans; continue; }
        if (std::fabs(x[i]) > amax) amax = std::fabs(x[i]);
    }
    if (nans == 32) amax = NAN;
    d = amax / 127.0f;
    const float inv = d != 0.0f ? 1.0f / d : 0.0f;
    sum = 0;
    for (int i = 0; i < 32; ++i) {
        const float t = x[i] * inv;
        float r = std::isnan(t) ? 0.0f : std::round(t);  // halves away from zero
        if (r > 127.0f) r = 127.0f;
        if (r < -128.0f) r = -128.0f;
        q[i] = int8_t(r);
        sum += q[i];
    }
}

// Column-major reference activations: per column c, block j: q, d, sum.
struct Acts {
    uint64_t n = 0, K = 0, nb = 0;
    std::vector<int8_t> q;  // [c][K]
    std::vector<float> d;   // [c][nb]
    std::vector<int32_t> s; // [c][nb]
};
inline Acts quantize(const std::vector<float>& x, uint64_t n, uint64_t K) {
    Acts a;
    a.n = n, a.K = K, a.nb = K / 32;
    a.q.assign(n * K, 0);
    a.d.assign(n * a.nb, 0);
    a.s.assign(n * a.nb, 0);
    for (uint64_t c = 0; c < n; ++c)
        for (uint64_t j = 0; j < a.nb; ++j)
            quantize_block(&x[c * K + 32 * j], &a.q[c * K + 32 * j], a.d[c * a.nb + j], a.s[c * a.nb + j]);
    return a;
}

// Seeded generator of weights and activations with extreme values mixed in.
struct Gen {
    std::mt19937_64 rng;
    explicit Gen(uint64_t seed) : rng(seed) {}
    uint8_t byte() { return uint8_t(rng()); }
    // A finite f16: mostly moderate, sometimes zero, subnormal, tiny, huge or negative.
    uint16_t f16() {
        const int kind = int(rng() % 10);
        uint16_t sign = (rng() & 1) ? 0x8000 : 0;
        switch (kind) {
            case 0: return 0;                                       // zero
            case 1: return sign | uint16_t(1 + rng() % 1023);       // subnormal
            case 2: return sign | 0x7BFF;                           // 65504
            case 3: return sign | uint16_t(0x0400 + rng() % 0x400); // smallest normals
            default: return uint16_t(sign | (uint16_t(0x2000 + rng() % 0x2000)));  // ~2^-7 .. 2
        }
    }
    float normal() { return std::normal_distribution<float>(0.0f, 1.0f)(rng); }
    // One block of a quantized type: random bytes with valid f16 scale fields.
    void block(GgufTensorType t, uint8_t* b) {
        const uint64_t n = block_bytes(t);
        for (uint64_t i = 0; i < n; ++i) b[i] = byte();
        auto put = [&](uint64_t off) {
            const uint16_t h = f16();
            b[off] = uint8_t(h), b[off + 1] = uint8_t(h >> 8);
        };
        switch (t) {
            case GgufTensorType::Q4_0: case GgufTensorType::Q5_0: case GgufTensorType::Q8_0: put(0); break;
            case GgufTensorType::Q4_1: case GgufTensorType::Q5_1: put(0), put(2); break;
            case GgufTensorType::Q4_K: case GgufTensorType::Q5_K: put(0), put(2); break;
            case GgufTensorType::Q6_K: put(208); break;
            default: break;
        }
    }
    // Matrix data of M rows of K values.
    std::vector<uint8_t> matrix(GgufTensorType t, uint64_t M, uint64_t K, uint64_t& row_bytes) {
        const uint64_t bv = block_values(t), bb = block_bytes(t);
        row_bytes = (K / bv) * bb;
        std::vector<uint8_t> data(M * row_bytes + 64);
        for (uint64_t r = 0; r < M; ++r)
            for (uint64_t k = 0; k < K / bv; ++k) block(t, &data[r * row_bytes + k * bb]);
        return data;
    }
    // Activations with a scale per 32-value block drawn from a wide range (and some zeros).
    std::vector<float> acts(uint64_t n, uint64_t K) {
        std::vector<float> x(n * K);
        for (uint64_t i = 0; i < n * K; i += 32) {
            const int kind = int(rng() % 8);
            const float scale = kind == 0 ? 0.0f : kind == 1 ? 1e-30f : kind == 2 ? 1e20f : kind == 3 ? 1e-3f : 1.0f;
            for (uint64_t j = i; j < std::min(i + 32, n * K); ++j) x[j] = normal() * scale;
        }
        return x;
    }
};

inline WeightMatrix make_matrix(GgufTensorType t, uint64_t M, uint64_t K, const std::vector<uint8_t>& data,
                                uint64_t row_bytes) {
    WeightMatrix W;
    W.rows = M, W.cols = K, W.data = data.data(), W.row_bytes = row_bytes, W.type = t;
    return W;
}

inline bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

}  // namespace orvo::ref

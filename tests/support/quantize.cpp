/*
 * Converts f32 test values to and from half, bfloat16 and the GGUF block layouts, with reference
 * decoders for the same layouts. `quantize` and `dequantize` check the type and the block count,
 * then walk the data one block at a time and dispatch each block to a per-type encoder or decoder
 * in the anonymous namespace. Every stored f16 scale goes through `f32_to_f16`, and the K-block
 * encoders round their super-scales through f16 before choosing quants. Each encoder and its
 * decoder must agree byte for byte on the layout, so changing one without the other breaks round
 * trips.
 */
#include "support/quantize.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

namespace orvo::test {

uint16_t f32_to_f16(float v) {
    uint32_t x;
    std::memcpy(&x, &v, 4);
    // Moves the float sign bit (bit 31) to the half sign bit (bit 15).
    uint32_t sign = (x >> 16) & 0x8000u;
    uint32_t exp = (x >> 23) & 0xFFu;
    uint32_t man = x & 0x7FFFFFu;
    // Infinity keeps a zero mantissa, and any NaN gets a fixed top mantissa bit, so a payload held
    // only in low bits cannot turn into infinity.
    if (exp == 0xFF) return static_cast<uint16_t>(sign | 0x7C00u | (man ? 0x200u : 0));
    // Rebiases the exponent from 127 to 15; for 1.0f, exp 127 gives e 15 and the result 0x3C00.
    int32_t e = static_cast<int32_t>(exp) - 127 + 15;
    // Magnitudes of 2^16 and above saturate to infinity.
    if (e >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
    // Values below the normal range become subnormals: the implicit bit is restored and the 24-bit
    // mantissa is shifted right by 14 - e, rounding to nearest even. For 2^-24, e is -9, the shift
    // is 23, and the result is 0x0001.
    if (e <= 0) {
        // Below e = -10 even the largest mantissa rounds to zero, so only the sign is kept.
        if (e < -10) return static_cast<uint16_t>(sign);
        man |= 0x800000u;
        uint32_t shift = static_cast<uint32_t>(14 - e);
        uint32_t half = man >> shift;
        uint32_t rem = man & ((1u << shift) - 1);
        uint32_t mid = 1u << (shift - 1);
        // A carry out of the subnormal mantissa lands in the exponent field and gives the smallest
        // normal half.
        if (rem > mid || (rem == mid && (half & 1))) ++half;
        return static_cast<uint16_t>(sign | half);
    }
    // Keeps the top 10 of the 23 mantissa bits; in the dropped 13 bits, 0x1000 is exactly half a
    // unit.
    uint32_t half = (static_cast<uint32_t>(e) << 10) | (man >> 13);
    uint32_t rem = man & 0x1FFFu;
    // For 65520.0f, e is 30, the kept bits are 0x3FF and the remainder is a tie, so the odd result
    // rounds up into 0x7C00, infinity.
    if (rem > 0x1000u || (rem == 0x1000u && (half & 1))) ++half;  // may carry into the exponent
    return static_cast<uint16_t>(sign | half);
}

float f16_to_f32(uint16_t h) {
    uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1Fu;
    uint32_t man = h & 0x3FFu;
    uint32_t x;
    // Subnormal halves equal mantissa times 2^-24, which is exact in f32; the sign is ORed in
    // afterwards.
    if (exp == 0) {
        if (man == 0) {
            x = sign;
        } else {
            float f = std::ldexp(static_cast<float>(man), -24);
            std::memcpy(&x, &f, 4);
            x |= sign;
        }
    } else if (exp == 31) {
        x = sign | 0x7F800000u | (man << 13);
    } else {
        // Normal halves only need the exponent rebiased by 127 - 15 = 112 and the mantissa widened
        // by 13 bits.
        x = sign | ((exp + 112) << 23) | (man << 13);
    }
    float f;
    std::memcpy(&f, &x, 4);
    return f;
}

uint16_t f32_to_bf16(float v) {
    uint32_t x;
    std::memcpy(&x, &v, 4);
    // A NaN is truncated with a mantissa bit forced on, so a payload held only in the low 16 bits
    // still gives a NaN.
    if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((x >> 16) | 0x40u);
    // Adding 0x7FFF plus the lowest kept bit rounds to nearest even: 0x3F808000 stays 0x3F80,
    // while 0x3F818000 becomes 0x3F82.
    x += 0x7FFFu + ((x >> 16) & 1u);
    return static_cast<uint16_t>(x >> 16);
}

float bf16_to_f32(uint16_t h) {
    uint32_t x = static_cast<uint32_t>(h) << 16;
    float f;
    std::memcpy(&f, &x, 4);
    return f;
}

bool can_quantize(GgufTensorType t) {
    switch (t) {
        case GgufTensorType::F32: case GgufTensorType::F16: case GgufTensorType::BF16:
        case GgufTensorType::Q4_0: case GgufTensorType::Q4_1: case GgufTensorType::Q5_0:
        case GgufTensorType::Q5_1: case GgufTensorType::Q8_0: case GgufTensorType::Q4_K:
        case GgufTensorType::Q5_K: case GgufTensorType::Q6_K:
            return true;
        default:
            return false;
    }
}

size_t quantized_size(GgufTensorType type, size_t n) {
    uint32_t c = static_cast<uint32_t>(type);
    uint64_t bs = block_size_of(c);
    // A partial trailing block is dropped by the division, and a zero block size gives 0 bytes;
    // for Q4_0, 64 values give 64 / 32 * 18 = 36 bytes.
    return bs ? n / bs * block_bytes_of(c) : 0;
}

namespace {

void put_f16(uint8_t* p, float v) {
    uint16_t h = f32_to_f16(v);
    std::memcpy(p, &h, 2);
}
float get_f16(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return f16_to_f32(h);
}

// lround rounds halves away from zero, unlike the even rounding in the float conversions.
int nearest(float x) { return static_cast<int>(std::lround(x)); }

// --- 32-value blocks ---

void q4_0(const float* x, uint8_t* b) {
    // `max` keeps the sign of the value with the largest magnitude, so `d` maps that value exactly
    // to the end of the range.
    float amax = 0, max = 0;
    for (int j = 0; j < 32; ++j)
        if (std::fabs(x[j]) > amax) { amax = std::fabs(x[j]); max = x[j]; }
    // For a peak of 4.0, d is -0.5 and 4.0 encodes as -8 + 8 = 0; a -4.0 in the same block would
    // need 16, is clamped to 15 and decodes as -3.5.
    float d = max / -8.0f;
    // An all-zero block gets d = 0 and every quant 8, which decodes back to zeros.
    float id = d != 0 ? 1.0f / d : 0.0f;
    put_f16(b, d);
    for (int j = 0; j < 16; ++j) {
        int q0 = std::clamp(nearest(x[j] * id) + 8, 0, 15);
        int q1 = std::clamp(nearest(x[j + 16] * id) + 8, 0, 15);
        // Value j goes in the low nibble of byte j and value j + 16 in its high nibble.
        b[2 + j] = static_cast<uint8_t>(q0 | (q1 << 4));
    }
}

void q4_1(const float* x, uint8_t* b) {
    float mn = x[0], mx = x[0];
    for (int j = 1; j < 32; ++j) { mn = std::min(mn, x[j]); mx = std::max(mx, x[j]); }
    // The block's minimum is stored and its range is split into 15 steps; a constant block has d =
    // 0 and quants 0, and it decodes to its stored minimum.
    float d = (mx - mn) / 15.0f;
    float id = d != 0 ? 1.0f / d : 0.0f;
    put_f16(b, d);
    put_f16(b + 2, mn);
    for (int j = 0; j < 16; ++j) {
        int q0 = std::clamp(nearest((x[j] - mn) * id), 0, 15);
        int q1 = std::clamp(nearest((x[j + 16] - mn) * id), 0, 15);
        b[4 + j] = static_cast<uint8_t>(q0 | (q1 << 4));
    }
}

// Low nibbles pack as in Q4_0, and the fifth bit of quant j becomes bit j of a 32-bit mask that
// memcpy writes into the four qh bytes.
void pack5(const int* q, uint8_t* qh, uint8_t* qs) {
    uint32_t h = 0;
    for (int j = 0; j < 16; ++j) {
        qs[j] = static_cast<uint8_t>((q[j] & 0xF) | ((q[j + 16] & 0xF) << 4));
        h |= static_cast<uint32_t>((q[j] >> 4) & 1) << j;
        h |= static_cast<uint32_t>((q[j + 16] >> 4) & 1) << (j + 16);
    }
    std::memcpy(qh, &h, 4);
}

void q5_0(const float* x, uint8_t* b) {
    float amax = 0, max = 0;
    for (int j = 0; j < 32; ++j)
        if (std::fabs(x[j]) > amax) { amax = std::fabs(x[j]); max = x[j]; }
    // Uses the signed-peak scheme of Q4_0 with 32 levels centred on 16.
    float d = max / -16.0f;
    float id = d != 0 ? 1.0f / d : 0.0f;
    put_f16(b, d);
    int q[32];
    for (int j = 0; j < 32; ++j) q[j] = std::clamp(nearest(x[j] * id) + 16, 0, 31);
    pack5(q, b + 2, b + 6);
}

void q5_1(const float* x, uint8_t* b) {
    float mn = x[0], mx = x[0];
    for (int j = 1; j < 32; ++j) { mn = std::min(mn, x[j]); mx = std::max(mx, x[j]); }
    float d = (mx - mn) / 31.0f;
    float id = d != 0 ? 1.0f / d : 0.0f;
    put_f16(b, d);
    put_f16(b + 2, mn);
    int q[32];
    for (int j = 0; j < 32; ++j) q[j] = std::clamp(nearest((x[j] - mn) * id), 0, 31);
    // Because the minimum is stored too, qh starts at byte 4 and the nibbles at byte 8.
    pack5(q, b + 4, b + 8);
}

void q8_0(const float* x, uint8_t* b) {
    float amax = 0;
    for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(x[j]));
    // Symmetric: the largest magnitude maps to ±127, and the clamp never produces -128.
    float d = amax / 127.0f;
    float id = d != 0 ? 1.0f / d : 0.0f;
    put_f16(b, d);
    for (int j = 0; j < 32; ++j) b[2 + j] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(nearest(x[j] * id), -127, 127)));
}

// --- 256-value K blocks ---

// Packs eight 6-bit scales and mins into the 12-byte K-quant scale field.
void pack_scales_k4(const int* sc, const int* m, uint8_t* s) {
    // Factors 0..3 take the low 6 bits of bytes 0..3 (scales) and 4..7 (mins). For factors 4..7,
    // the low 4 bits go in bytes 8..11 (scale low nibble, min high nibble) and the top 2 bits go
    // in the top bits of bytes 0..3 and 4..7. For sc[5] = 45, byte 9 gets 13 and byte 1 gets 2 in
    // its top bits.
    for (int j = 0; j < 4; ++j) {
        s[j] = static_cast<uint8_t>((sc[j] & 63) | ((sc[j + 4] >> 4) << 6));
        s[j + 4] = static_cast<uint8_t>((m[j] & 63) | ((m[j + 4] >> 4) << 6));
        s[j + 8] = static_cast<uint8_t>((sc[j + 4] & 0xF) | ((m[j + 4] & 0xF) << 4));
    }
}

// Inverts `pack_scales_k4` for sub-block j; for j = 5 it rebuilds 13 | 2 << 4 = 45.
void unpack_scales_k4(const uint8_t* s, int j, int& sc, int& m) {
    if (j < 4) {
        sc = s[j] & 63;
        m = s[j + 4] & 63;
    } else {
        sc = (s[j + 4] & 0xF) | ((s[j - 4] >> 6) << 4);
        m = (s[j + 4] >> 4) | ((s[j] >> 6) << 4);
    }
}

// Scales, mins and quants of one K block with `levels` (15 or 31) steps per sub-block.
void k_block(const float* x, int levels, float& d, float& dmin, int* sc, int* m, int* q) {
    float scale[8], minv[8];
    float max_scale = 0, max_min = 0;
    for (int s = 0; s < 8; ++s) {
        float mn = x[32 * s], mx = x[32 * s];
        for (int j = 1; j < 32; ++j) { mn = std::min(mn, x[32 * s + j]); mx = std::max(mx, x[32 * s + j]); }
        // The minimum is capped at zero, so the offset -mn is never negative and fits the unsigned
        // 6-bit min field.
        mn = std::min(mn, 0.0f);
        scale[s] = (mx - mn) / static_cast<float>(levels);
        minv[s] = -mn;
        max_scale = std::max(max_scale, scale[s]);
        max_min = std::max(max_min, minv[s]);
    }
    // Dividing the largest sub-block scale and min by 63 keeps every 6-bit factor within 0..63.
    d = max_scale / 63.0f;
    dmin = max_min / 63.0f;
    // Round through f16 so the quants are chosen against the stored scales.
    d = f16_to_f32(f32_to_f16(d));
    dmin = f16_to_f32(f32_to_f16(dmin));
    for (int s = 0; s < 8; ++s) {
        // A zero super-scale leaves the factor 0. Each quant is (x + dmin * m) / (d * sc), clamped
        // to 0..levels, and a zero step gives quant 0.
        sc[s] = d != 0 ? std::clamp(nearest(scale[s] / d), 0, 63) : 0;
        m[s] = dmin != 0 ? std::clamp(nearest(minv[s] / dmin), 0, 63) : 0;
        float step = d * static_cast<float>(sc[s]);
        float off = dmin * static_cast<float>(m[s]);
        for (int j = 0; j < 32; ++j) {
            float v = x[32 * s + j] + off;
            q[32 * s + j] = step != 0 ? std::clamp(nearest(v / step), 0, levels) : 0;
        }
    }
}

void q4_k(const float* x, uint8_t* b) {
    float d, dmin;
    int sc[8], m[8], q[256];
    k_block(x, 15, d, dmin, sc, m, q);
    put_f16(b, d);
    put_f16(b + 2, dmin);
    pack_scales_k4(sc, m, b + 4);
    // Each 32-byte group g holds sub-blocks 2g (low nibbles) and 2g + 1 (high nibbles); quants
    // never exceed 15, so no mask is needed.
    uint8_t* qs = b + 16;
    for (int g = 0; g < 4; ++g)
        for (int l = 0; l < 32; ++l) qs[32 * g + l] = static_cast<uint8_t>(q[64 * g + l] | (q[64 * g + 32 + l] << 4));
}

void q5_k(const float* x, uint8_t* b) {
    float d, dmin;
    int sc[8], m[8], q[256];
    k_block(x, 31, d, dmin, sc, m, q);
    put_f16(b, d);
    put_f16(b + 2, dmin);
    pack_scales_k4(sc, m, b + 4);
    uint8_t* qh = b + 16;
    uint8_t* qs = b + 48;
    // qh is built with |=, so it must start cleared.
    std::memset(qh, 0, 32);
    for (int g = 0; g < 4; ++g)
        for (int l = 0; l < 32; ++l) {
            int lo = q[64 * g + l], hi = q[64 * g + 32 + l];
            qs[32 * g + l] = static_cast<uint8_t>((lo & 0xF) | ((hi & 0xF) << 4));
            // Bit 2g of qh[l] holds the fifth bit of value l in sub-block 2g, and bit 2g + 1 holds
            // it for sub-block 2g + 1.
            qh[l] |= static_cast<uint8_t>(((lo >> 4) & 1) << (2 * g));
            qh[l] |= static_cast<uint8_t>(((hi >> 4) & 1) << (2 * g + 1));
        }
}

void q6_k(const float* x, uint8_t* b) {
    float scale[16];
    float max_scale = 0, amax_scale = 0;
    for (int s = 0; s < 16; ++s) {
        float amax = 0, max = 0;
        for (int j = 0; j < 16; ++j)
            if (std::fabs(x[16 * s + j]) > amax) { amax = std::fabs(x[16 * s + j]); max = x[16 * s + j]; }
        // Each of the 16 sub-blocks of 16 values gets a signed scale that maps its
        // largest-magnitude value to -32.
        scale[s] = max / -32.0f;
        if (std::fabs(scale[s]) > amax_scale) { amax_scale = std::fabs(scale[s]); max_scale = scale[s]; }
    }
    uint8_t* ql = b;
    uint8_t* qh = b + 128;
    int8_t* scales = reinterpret_cast<int8_t*>(b + 192);
    // The super-scale turns the scale of largest magnitude into -128, so every int8 scale fits.
    float d = max_scale / -128.0f;
    d = f16_to_f32(f32_to_f16(d));
    int q[256];
    for (int s = 0; s < 16; ++s) {
        int sc = d != 0 ? std::clamp(nearest(scale[s] / d), -128, 127) : 0;
        scales[s] = static_cast<int8_t>(sc);
        float step = d * static_cast<float>(sc);
        // Quants are clamped to -32..31 and offset by 32 into 0..63; a zero step stores 32, which
        // decodes to zero.
        for (int j = 0; j < 16; ++j)
            q[16 * s + j] = step != 0 ? std::clamp(nearest(x[16 * s + j] / step), -32, 31) + 32 : 32;
    }
    put_f16(b + 208, d);
    std::memset(ql, 0, 128);
    std::memset(qh, 0, 64);
    // Each half of 128 values fills 64 ql bytes and 32 qh bytes. ql byte l holds values l and l +
    // 64, byte l + 32 holds values l + 32 and l + 96, and qh byte l holds the top 2 bits of all
    // four at bits 0, 2, 4 and 6.
    for (int h = 0; h < 2; ++h) {
        const int* y = q + 128 * h;
        uint8_t* l8 = ql + 64 * h;
        uint8_t* h8 = qh + 32 * h;
        for (int l = 0; l < 32; ++l) {
            l8[l] = static_cast<uint8_t>((y[l] & 0xF) | ((y[l + 64] & 0xF) << 4));
            l8[l + 32] = static_cast<uint8_t>((y[l + 32] & 0xF) | ((y[l + 96] & 0xF) << 4));
            h8[l] = static_cast<uint8_t>((y[l] >> 4) | ((y[l + 32] >> 4) << 2) | ((y[l + 64] >> 4) << 4) | ((y[l + 96] >> 4) << 6));
        }
    }
}

// --- reference dequantizers ---

void dq4_0(const uint8_t* b, float* y) {
    float d = get_f16(b);
    for (int j = 0; j < 16; ++j) {
        // Stored nibbles 0..15 decode to -8..7 times d.
        y[j] = d * static_cast<float>((b[2 + j] & 0xF) - 8);
        y[j + 16] = d * static_cast<float>((b[2 + j] >> 4) - 8);
    }
}
void dq4_1(const uint8_t* b, float* y) {
    float d = get_f16(b), m = get_f16(b + 2);
    for (int j = 0; j < 16; ++j) {
        y[j] = d * static_cast<float>(b[4 + j] & 0xF) + m;
        y[j + 16] = d * static_cast<float>(b[4 + j] >> 4) + m;
    }
}
void unpack5(const uint8_t* qh, const uint8_t* qs, int* q) {
    uint32_t h;
    std::memcpy(&h, qh, 4);
    for (int j = 0; j < 16; ++j) {
        q[j] = (qs[j] & 0xF) | static_cast<int>(((h >> j) & 1) << 4);
        q[j + 16] = (qs[j] >> 4) | static_cast<int>(((h >> (j + 16)) & 1) << 4);
    }
}
void dq5_0(const uint8_t* b, float* y) {
    float d = get_f16(b);
    int q[32];
    unpack5(b + 2, b + 6, q);
    for (int j = 0; j < 32; ++j) y[j] = d * static_cast<float>(q[j] - 16);
}
void dq5_1(const uint8_t* b, float* y) {
    float d = get_f16(b), m = get_f16(b + 2);
    int q[32];
    unpack5(b + 4, b + 8, q);
    for (int j = 0; j < 32; ++j) y[j] = d * static_cast<float>(q[j]) + m;
}
void dq8_0(const uint8_t* b, float* y) {
    float d = get_f16(b);
    for (int j = 0; j < 32; ++j) y[j] = d * static_cast<float>(static_cast<int8_t>(b[2 + j]));
}
void dq4_k(const uint8_t* b, float* y) {
    float d = get_f16(b), dmin = get_f16(b + 2);
    const uint8_t* qs = b + 16;
    for (int g = 0; g < 4; ++g) {
        int sc0, m0, sc1, m1;
        unpack_scales_k4(b + 4, 2 * g, sc0, m0);
        unpack_scales_k4(b + 4, 2 * g + 1, sc1, m1);
        for (int l = 0; l < 32; ++l) {
            // Each value is d * sc * q - dmin * m, with the sub-block's factors rebuilt from the
            // 12-byte field.
            y[64 * g + l] = d * static_cast<float>(sc0) * static_cast<float>(qs[32 * g + l] & 0xF) - dmin * static_cast<float>(m0);
            y[64 * g + 32 + l] = d * static_cast<float>(sc1) * static_cast<float>(qs[32 * g + l] >> 4) - dmin * static_cast<float>(m1);
        }
    }
}
void dq5_k(const uint8_t* b, float* y) {
    float d = get_f16(b), dmin = get_f16(b + 2);
    const uint8_t* qh = b + 16;
    const uint8_t* qs = b + 48;
    for (int g = 0; g < 4; ++g) {
        int sc0, m0, sc1, m1;
        unpack_scales_k4(b + 4, 2 * g, sc0, m0);
        unpack_scales_k4(b + 4, 2 * g + 1, sc1, m1);
        for (int l = 0; l < 32; ++l) {
            // Takes the fifth bit from bit 2g or 2g + 1 of qh[l], mirroring `q5_k`.
            int lo = (qs[32 * g + l] & 0xF) | (((qh[l] >> (2 * g)) & 1) << 4);
            int hi = (qs[32 * g + l] >> 4) | (((qh[l] >> (2 * g + 1)) & 1) << 4);
            y[64 * g + l] = d * static_cast<float>(sc0) * static_cast<float>(lo) - dmin * static_cast<float>(m0);
            y[64 * g + 32 + l] = d * static_cast<float>(sc1) * static_cast<float>(hi) - dmin * static_cast<float>(m1);
        }
    }
}
void dq6_k(const uint8_t* b, float* y) {
    const uint8_t* ql = b;
    const uint8_t* qh = b + 128;
    const int8_t* sc = reinterpret_cast<const int8_t*>(b + 192);
    float d = get_f16(b + 208);
    for (int h = 0; h < 2; ++h) {
        const uint8_t* l8 = ql + 64 * h;
        const uint8_t* h8 = qh + 32 * h;
        float* o = y + 128 * h;
        const int8_t* s = sc + 8 * h;
        for (int l = 0; l < 32; ++l) {
            // Each run of 32 values spans two 16-value sub-blocks, so is is 0 or 1 and the four
            // runs use scales 2 apart. Value 84 of a half (l = 20, third run) uses scale 1 + 4 =
            // 5, and 84 / 16 = 5.
            int is = l / 16;
            int q1 = ((l8[l] & 0xF) | (((h8[l] >> 0) & 3) << 4)) - 32;
            int q2 = ((l8[l + 32] & 0xF) | (((h8[l] >> 2) & 3) << 4)) - 32;
            int q3 = ((l8[l] >> 4) | (((h8[l] >> 4) & 3) << 4)) - 32;
            int q4 = ((l8[l + 32] >> 4) | (((h8[l] >> 6) & 3) << 4)) - 32;
            o[l] = d * static_cast<float>(s[is + 0]) * static_cast<float>(q1);
            o[l + 32] = d * static_cast<float>(s[is + 2]) * static_cast<float>(q2);
            o[l + 64] = d * static_cast<float>(s[is + 4]) * static_cast<float>(q3);
            o[l + 96] = d * static_cast<float>(s[is + 6]) * static_cast<float>(q4);
        }
    }
}

}  // namespace

std::string quantize(GgufTensorType type, std::span<const float> values) {
    uint32_t c = static_cast<uint32_t>(type);
    uint64_t bs = block_size_of(c), bb = block_bytes_of(c);
    // `can_quantize` is tested first, so the remainder is taken only for supported types; a
    // rejected call records a non-fatal failure and returns an empty string.
    if (!can_quantize(type) || values.size() % bs != 0) {
        ADD_FAILURE() << "cannot quantize " << values.size() << " values to " << tensor_type_name(c);
        return {};
    }
    size_t nb = values.size() / bs;
    std::string out(nb * bb, '\0');
    auto* o = reinterpret_cast<uint8_t*>(out.data());
    const float* x = values.data();
    // Each pass advances the input by one block of values and the output by one block of bytes;
    // the F32, F16 and BF16 cases write a single value per pass.
    for (size_t i = 0; i < nb; ++i, x += bs, o += bb) {
        switch (type) {
            case GgufTensorType::F32: std::memcpy(o, x, 4); break;
            case GgufTensorType::F16: put_f16(o, *x); break;
            case GgufTensorType::BF16: { uint16_t h = f32_to_bf16(*x); std::memcpy(o, &h, 2); break; }
            case GgufTensorType::Q4_0: q4_0(x, o); break;
            case GgufTensorType::Q4_1: q4_1(x, o); break;
            case GgufTensorType::Q5_0: q5_0(x, o); break;
            case GgufTensorType::Q5_1: q5_1(x, o); break;
            case GgufTensorType::Q8_0: q8_0(x, o); break;
            case GgufTensorType::Q4_K: q4_k(x, o); break;
            case GgufTensorType::Q5_K: q5_k(x, o); break;
            case GgufTensorType::Q6_K: q6_k(x, o); break;
            default: break;
        }
    }
    return out;
}

std::vector<float> dequantize(GgufTensorType type, std::span<const uint8_t> bytes, size_t n) {
    uint32_t c = static_cast<uint32_t>(type);
    uint64_t bs = block_size_of(c), bb = block_bytes_of(c);
    std::vector<float> y(n);
    // An unsupported type, a partial block or too few bytes fails the test and returns `n` zeros.
    if (!can_quantize(type) || n % bs != 0 || bytes.size() < n / bs * bb) {
        ADD_FAILURE() << "cannot dequantize " << n << " values of " << tensor_type_name(c);
        return y;
    }
    const uint8_t* b = bytes.data();
    float* o = y.data();
    for (size_t i = 0; i < n / bs; ++i, b += bb, o += bs) {
        switch (type) {
            case GgufTensorType::F32: std::memcpy(o, b, 4); break;
            case GgufTensorType::F16: *o = get_f16(b); break;
            case GgufTensorType::BF16: { uint16_t h; std::memcpy(&h, b, 2); *o = bf16_to_f32(h); break; }
            case GgufTensorType::Q4_0: dq4_0(b, o); break;
            case GgufTensorType::Q4_1: dq4_1(b, o); break;
            case GgufTensorType::Q5_0: dq5_0(b, o); break;
            case GgufTensorType::Q5_1: dq5_1(b, o); break;
            case GgufTensorType::Q8_0: dq8_0(b, o); break;
            case GgufTensorType::Q4_K: dq4_k(b, o); break;
            case GgufTensorType::Q5_K: dq5_k(b, o); break;
            case GgufTensorType::Q6_K: dq6_k(b, o); break;
            default: break;
        }
    }
    return y;
}

}  // namespace orvo::test

#pragma once

// Decoding one weight of an uploaded matrix from its device planes. Each value is computed in
// f32 with the operations and order of the standard GGUF decoding, without fused multiply-adds,
// so it equals the CPU's decoding of the same block bit for bit.

#include "cuda/kernels/common.cuh"

namespace orvo::gpu {

ORVO_HD const uint8_t* plane(uint64_t address) { return reinterpret_cast<const uint8_t*>(address); }

// The value at (row, col) of m. Type codes other than the eight known ones decode as q4_0.
ORVO_HD float dequant_at(const Mat& m, uint32_t row, uint32_t col) {
    const bool k_quant = m.type == kWeightQ4K || m.type == kWeightQ5K || m.type == kWeightQ6K;
    const uint32_t bs = k_quant ? 256u : 32u;
    const uint64_t b = uint64_t(row) * m.blocks_per_row + col / bs;
    const uint32_t i = col % bs;
    switch (m.type) {
        case kWeightQ4K:
        case kWeightQ5K: {
            const bool five = m.type == kWeightQ5K;
            const uint8_t* blk = plane(m.plane0) + b * (five ? 176u : 144u);
            const float d = h2f(load2(blk)), dmin = h2f(load2(blk + 2));
            const int j = int(i / 32), l = int(i % 32);
            const uint8_t nib = blk[(five ? 48 : 16) + 32 * (j / 2) + l];
            int q = (j & 1) ? (nib >> 4) : (nib & 15);
            if (five) q += ((blk[16 + l] >> j) & 1) << 4;
            int sc, mn;
            scale_min_k4(blk + 4, j, sc, mn);
            return sub_rn(mul_rn(float(q), mul_rn(float(sc), d)), mul_rn(float(mn), dmin));
        }
        case kWeightQ6K: {
            const uint8_t* ql = plane(m.plane0) + b * 128;
            const uint8_t* qh = plane(m.plane1) + b * 64;
            const int8_t* scales = reinterpret_cast<const int8_t*>(plane(m.plane2) + b * 16);
            const float d = h2f(load2(plane(m.plane3) + b * 2));
            const uint32_t h = i / 128, l = i % 32, s = (i % 128) / 32;
            const uint8_t lo_byte = ql[64 * h + 32 * (s % 2) + l];
            const int lo = s >= 2 ? (lo_byte >> 4) : (lo_byte & 15);
            const int q = lo | (((qh[32 * h + l] >> (2 * s)) & 3) << 4);
            return mul_rn(float(q - 32), mul_rn(float(scales[i / 16]), d));
        }
        case kWeightQ8_0: {
            const int q = int8_t(plane(m.plane0)[b * 32 + i]);
            return mul_rn(float(q), h2f(load2(plane(m.plane1) + b * 2)));
        }
        default: break;
    }
    // The 32-value nibble types: value i in byte i mod 16, low nibble for i < 16.
    const uint8_t nib = plane(m.plane0)[b * 16 + i % 16];
    int q = i < 16 ? (nib & 15) : (nib >> 4);
    const float d = h2f(load2(plane(m.plane1) + b * 2));
    switch (m.type) {
        case kWeightQ4_1:
            return add_rn(mul_rn(float(q), d), h2f(load2(plane(m.plane2) + b * 2)));
        case kWeightQ5_0:
            q += int((load4(plane(m.plane2) + b * 4) >> i) & 1u) << 4;
            return mul_rn(float(q - 16), d);
        case kWeightQ5_1:
            q += int((load4(plane(m.plane3) + b * 4) >> i) & 1u) << 4;
            return add_rn(mul_rn(float(q), d), h2f(load2(plane(m.plane2) + b * 2)));
        default:
            return mul_rn(float(q - 8), d);
    }
}

}  // namespace orvo::gpu

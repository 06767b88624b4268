#pragma once

// Helpers shared by the kernels. Everything marked ORVO_HD compiles both for the device (nvcc)
// and for the host (g++, where the tests call it): device intrinsics have exact host
// emulations here, so a host test of a helper checks the arithmetic the kernels run.

#include <cstdint>

#include "cuda/kernels/kernel_args.h"

#ifdef __CUDACC__
#include <cuda_fp16.h>
#define ORVO_HD __host__ __device__ __forceinline__
#define ORVO_UNROLL _Pragma("unroll")
#else
#define ORVO_UNROLL
#include <cmath>
#include <cstring>

#include "cpu/f16.h"
#define ORVO_HD inline
#endif

namespace orvo::gpu {

// Sixteen bytes as four little-endian words (one 16-byte load).
struct U32x4 {
    uint32_t w[4];
};
// Eight bytes as two words (one 8-byte load).
struct U32x2 {
    uint32_t w[2];
};

// Loads from device memory. The device loads are single vector loads and need their natural
// alignment, which every plane layout and activation offset provides.
ORVO_HD U32x4 load16(const uint8_t* p) {
    U32x4 r;
#ifdef __CUDA_ARCH__
    const uint4 v = *reinterpret_cast<const uint4*>(p);
    r.w[0] = v.x, r.w[1] = v.y, r.w[2] = v.z, r.w[3] = v.w;
#else
    std::memcpy(&r, p, 16);
#endif
    return r;
}
ORVO_HD U32x2 load8(const uint8_t* p) {
    U32x2 r;
#ifdef __CUDA_ARCH__
    const uint2 v = *reinterpret_cast<const uint2*>(p);
    r.w[0] = v.x, r.w[1] = v.y;
#else
    std::memcpy(&r, p, 8);
#endif
    return r;
}
ORVO_HD uint32_t load4(const uint8_t* p) {
#ifdef __CUDA_ARCH__
    return *reinterpret_cast<const uint32_t*>(p);
#else
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
#endif
}
ORVO_HD uint16_t load2(const uint8_t* p) {
#ifdef __CUDA_ARCH__
    return *reinterpret_cast<const uint16_t*>(p);
#else
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
#endif
}

// IEEE binary16 bits to f32 (exact).
ORVO_HD float h2f(uint16_t h) {
#ifdef __CUDA_ARCH__
    return __half2float(__ushort_as_half(h));
#else
    return f16_to_f32(h);
#endif
}

// f32 products and sums that the device compiler never fuses into an fma, for values that must
// equal the CPU's decoding bit for bit.
ORVO_HD float mul_rn(float a, float b) {
#ifdef __CUDA_ARCH__
    return __fmul_rn(a, b);
#else
    return a * b;
#endif
}
ORVO_HD float add_rn(float a, float b) {
#ifdef __CUDA_ARCH__
    return __fadd_rn(a, b);
#else
    return a + b;
#endif
}
ORVO_HD float sub_rn(float a, float b) {
#ifdef __CUDA_ARCH__
    return __fsub_rn(a, b);
#else
    return a - b;
#endif
}

// Signed four-byte dot product added to c (the dp4a instruction).
ORVO_HD int dp4a(uint32_t a, uint32_t b, int c) {
#ifdef __CUDA_ARCH__
    return __dp4a(int(a), int(b), c);
#else
    for (int i = 0; i < 4; ++i) c += int(int8_t(uint8_t(a >> (8 * i)))) * int(int8_t(uint8_t(b >> (8 * i))));
    return c;
#endif
}

// Per-byte a - b modulo 256 (no carries between bytes).
ORVO_HD uint32_t sub_bytes(uint32_t a, uint32_t b) {
#ifdef __CUDA_ARCH__
    return __vsub4(a, b);
#else
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) r |= (((a >> (8 * i)) - (b >> (8 * i))) & 0xFFu) << (8 * i);
    return r;
#endif
}

// Per-byte signed a - b, saturated to -128 .. 127.
ORVO_HD uint32_t sub_bytes_sat(uint32_t a, uint32_t b) {
#ifdef __CUDA_ARCH__
    return __vsubss4(a, b);
#else
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
        int v = int(int8_t(uint8_t(a >> (8 * i)))) - int(int8_t(uint8_t(b >> (8 * i))));
        v = v < -128 ? -128 : (v > 127 ? 127 : v);
        r |= uint32_t(uint8_t(v)) << (8 * i);
    }
    return r;
#endif
}

// Moves bits 0..3 of x to bit 4 of bytes 0..3 (one high quant bit per byte).
ORVO_HD uint32_t spread4(uint32_t x) {
    return ((x & 1u) << 4) | ((x & 2u) << 11) | ((x & 4u) << 18) | ((x & 8u) << 25);
}

// The 6-bit scale and min of sub-block j (0..7) from the 12 scale bytes of a K-quant block.
ORVO_HD void scale_min_k4(const uint8_t* s, int j, int& sc, int& m) {
    if (j < 4) {
        sc = s[j] & 63;
        m = s[j + 4] & 63;
    } else {
        sc = (s[j + 4] & 15) | ((s[j - 4] >> 6) << 4);
        m = (s[j + 4] >> 4) | ((s[j] >> 6) << 4);
    }
}

// The gated activation: SiLU when gelu is 0, otherwise the tanh form of GELU written with the
// logistic function (x * sigmoid(2 * sqrt(2 / pi) * (x + 0.044715 x^3))). Accurate expf.
ORVO_HD float act_fn(float x, int gelu) {
    if (gelu == 0) return x / (1.0f + expf(-x));
    return x / (1.0f + expf(-1.5957691f * (x + 0.044715f * (x * x * x))));
}

// Activation quantization of one 32-value block: d = amax / 127 and each value's quant
// round-half-even(v / d), 0 when d is 0 (NaN quotients give 0, as the device conversion does).
ORVO_HD float act_scale(float amax) { return amax / 127.0f; }
ORVO_HD int act_quant(float v, float d) {
    if (!(d > 0.0f)) return 0;
#ifdef __CUDA_ARCH__
    return __float2int_rn(__fdiv_rn(v, d));
#else
    const float q = std::nearbyint(v / d);
    if (q != q) return 0;
    return q >= 2147483647.0f ? 2147483647 : (q <= -2147483648.0f ? int(-2147483647 - 1) : int(q));
#endif
}

}  // namespace orvo::gpu

// The GPU kernel image: every kernel the GPU engine launches, in one translation unit.
// Built twice by nvcc (an sm_90a cubin and compute_80 PTX) and packed into one fat binary
// that the engine embeds; see README.md in this folder.
//
// Conventions: a warp sum or max is a butterfly over the 32 lanes (offsets 16 .. 1), after which
// every lane holds the result; rsqrtf is the hardware approximation; expf, sinf and cosf are the
// accurate single-precision functions; conversions to fp16 round to nearest even. Row lengths
// (n) of the quantizing kernels are multiples of 32.

#include <cuda_fp16.h>

#include "cuda/kernels/common.cuh"
#include "cuda/kernels/dequant.cuh"
#include "cuda/kernels/mmq.cuh"

using orvo::AttnArgs;
using orvo::GemmArgs;
using orvo::Mat;
using orvo::MqArgs;
using orvo::PrepArgs;
using namespace orvo::gpu;

// The dynamic shared memory of k_prep (sh), k_attn (ash) and the GEMMs (smem).
extern __shared__ __align__(16) float sh[];
extern __shared__ __align__(16) float ash[];
extern __shared__ __align__(16) unsigned char smem[];

namespace {

__device__ __forceinline__ float warp_max(float v) {
    for (int o = 16; o > 0; o >>= 1) v = fmaxf(v, __shfl_xor_sync(0xFFFFFFFFu, v, o));
    return v;
}
__device__ __forceinline__ int warp_sum_int(int v) {
    for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xFFFFFFFFu, v, o);
    return v;
}

// Sum of squares of row[0 .. n-1] over a block of exactly 256 threads, combined as
// 0 + p0 + .. + p7 from the eight warps' partials (every block of a row repeats it).
__device__ __forceinline__ float row_sum_squares_256(const float* row, uint32_t n, float* part) {
    float ss = 0.0f;
    for (uint32_t j = threadIdx.x; j < n; j += 256) ss += row[j] * row[j];
    ss = warp_sum(ss);
    if (threadIdx.x % 32 == 0) part[threadIdx.x / 32] = ss;
    __syncthreads();
    float total = 0.0f;
    for (int w = 0; w < 8; ++w) total += part[w];
    return total;
}

// Quantizes v of every thread: each warp is one 32-value block (see the activation format in
// README.md); writes the quant of value i and, from lane 0, the block's {d, sum}.
__device__ __forceinline__ void quantize_warp_block(float v, uint32_t i, uint32_t row, uint32_t n, int8_t* xq,
                                                    float2* xds) {
    const float d = act_scale(warp_max(fabsf(v)));
    const int q = act_quant(v, d);
    const int s = warp_sum_int(q);
    if (i < n) {
        xq[uint64_t(row) * n + i] = int8_t(q);
        if (threadIdx.x % 32 == 0) xds[uint64_t(row) * (n / 32) + 8 * blockIdx.x + threadIdx.x / 32] = make_float2(d, float(s));
    }
}

}  // namespace

// out[t][c] = dequant(emb, ids[1 + t], c) * scale. Grid (ceil(n / 256), tokens), 256 threads.
extern "C" __global__ void k_embed(const Mat emb, const uint32_t* ids, float* out, uint32_t n, uint32_t n_tok,
                                   float scale) {
    const uint32_t t = blockIdx.y;
    const uint32_t id = ids[1 + t];
    for (uint32_t c = blockIdx.x * blockDim.x + threadIdx.x; c < n; c += gridDim.x * blockDim.x)
        out[uint64_t(t) * n + c] = dequant_at(emb, id, c) * scale;
}

// out[e] = fp16(dequant(m, e / cols, e % cols)) for every element, grid-stride.
extern "C" __global__ void k_dequant_f16(const Mat m, __half* out) {
    const uint64_t count = uint64_t(m.rows) * m.cols;
    for (uint64_t e = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; e < count; e += uint64_t(gridDim.x) * blockDim.x)
        out[e] = __float2half_rn(dequant_at(m, uint32_t(e / m.cols), uint32_t(e % m.cols)));
}

// y = (r * x) * w per row (one block per row, up to 1024 threads); writes y to out and fp16(y)
// to out_half, each only when not null.
extern "C" __global__ void k_rmsnorm(const float* x, const float* w, float* out, __half* out_half, uint32_t n,
                                     float eps) {
    __shared__ float part[32];
    __shared__ float total;
    const float* xr = x + uint64_t(blockIdx.x) * n;
    float ss = 0.0f;
    for (uint32_t i = threadIdx.x; i < n; i += blockDim.x) ss += xr[i] * xr[i];
    ss = warp_sum(ss);
    const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32, warps = (blockDim.x + 31) / 32;
    if (lane == 0) part[warp] = ss;
    __syncthreads();
    if (warp == 0) {
        const float p = warp_sum(lane < warps ? part[lane] : 0.0f);
        if (lane == 0) total = p;
    }
    __syncthreads();
    const float r = rsqrtf(total / float(n) + eps);
    for (uint32_t i = threadIdx.x; i < n; i += blockDim.x) {
        const float y = (r * xr[i]) * w[i];
        if (out) out[uint64_t(blockIdx.x) * n + i] = y;
        if (out_half) out_half[uint64_t(blockIdx.x) * n + i] = __float2half_rn(y);
    }
}

// out[i] = fp16(in[i]), grid-stride.
extern "C" __global__ void k_to_half(const float* in, __half* out, uint64_t count) {
    for (uint64_t i = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; i < count; i += uint64_t(gridDim.x) * blockDim.x)
        out[i] = __float2half_rn(in[i]);
}

// g[i] = u[i] * act(g[i]) in place, grid-stride.
extern "C" __global__ void k_act_mul(float* g, const float* u, uint64_t count, uint32_t gelu) {
    for (uint64_t i = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; i < count; i += uint64_t(gridDim.x) * blockDim.x)
        g[i] = u[i] * act_fn(g[i], int(gelu));
}

// acc[row] += rmsnorm(x[row]) * w, one warp per row (128 threads: four rows a block); n is a
// multiple of 4 and every lane takes whole groups of four floats.
extern "C" __global__ void k_rmsnorm_add(const float* x, const float* w, float* acc, uint32_t n, float eps,
                                         uint32_t rows) {
    const uint32_t row = blockIdx.x * (blockDim.x / 32) + threadIdx.x / 32, lane = threadIdx.x % 32;
    if (row >= rows) return;
    const float4* xr = reinterpret_cast<const float4*>(x + uint64_t(row) * n);
    const float4* w4 = reinterpret_cast<const float4*>(w);
    float4* ar = reinterpret_cast<float4*>(acc + uint64_t(row) * n);
    const uint32_t groups = n / 4;
    float ss = 0.0f;
    for (uint32_t g = lane; g < groups; g += 32) {
        const float4 v = xr[g];
        ss += v.x * v.x + v.y * v.y + v.z * v.z + v.w * v.w;
    }
    const float r = rsqrtf(warp_sum(ss) / float(n) + eps);
    for (uint32_t g = lane; g < groups; g += 32) {
        const float4 v = xr[g], wv = w4[g];
        float4 a = ar[g];
        a.x = fmaf(r * v.x, wv.x, a.x);
        a.y = fmaf(r * v.y, wv.y, a.y);
        a.z = fmaf(r * v.z, wv.z, a.z);
        a.w = fmaf(r * v.w, wv.w, a.w);
        ar[g] = a;
    }
}

// Quantizes rows of x (normalized by w first when w is not null) into xq / xds.
// Grid (ceil(n / 256), rows), exactly 256 threads.
extern "C" __global__ void __launch_bounds__(256) k_norm_quant(const float* x, const float* w, int8_t* xq, float2* xds,
                                                               uint32_t n, float eps) {
    __shared__ float part[8];
    const uint32_t row = blockIdx.y, i = 256 * blockIdx.x + threadIdx.x;
    const float* xr = x + uint64_t(row) * n;
    float v = i < n ? xr[i] : 0.0f;
    if (w) {
        const float r = rsqrtf(row_sum_squares_256(xr, n, part) / float(n) + eps);
        if (i < n) v = (v * r) * w[i];
    }
    quantize_warp_block(v, i, row, n, xq, xds);
}

// h = x * r1 * w1 + res (the post-norm and residual add), written to res_out; then quantizes
// (h * r2) * w2 (the next pre-norm). res_out must not be res: every block reads the whole row.
extern "C" __global__ void __launch_bounds__(256) k_addnorm_quant(const float* x, const float* w1, const float* res,
                                                                  float* res_out, const float* w2, int8_t* xq,
                                                                  float2* xds, uint32_t n, float eps) {
    __shared__ float part1[8];
    __shared__ float part2[8];
    const uint32_t row = blockIdx.y, i = 256 * blockIdx.x + threadIdx.x;
    const float* xr = x + uint64_t(row) * n;
    const float* rr = res + uint64_t(row) * n;
    const float r1 = rsqrtf(row_sum_squares_256(xr, n, part1) / float(n) + eps);
    float ss = 0.0f;
    for (uint32_t j = threadIdx.x; j < n; j += 256) {
        const float h = fmaf(r1 * xr[j], w1[j], rr[j]);
        ss += h * h;
    }
    ss = warp_sum(ss);
    if (threadIdx.x % 32 == 0) part2[threadIdx.x / 32] = ss;
    __syncthreads();
    float total = 0.0f;
    for (int k = 0; k < 8; ++k) total += part2[k];
    const float r2 = rsqrtf(total / float(n) + eps);
    float v = 0.0f;
    if (i < n) {
        const float h = fmaf(r1 * xr[i], w1[i], rr[i]);
        res_out[uint64_t(row) * n + i] = h;
        v = w2[i] * (r2 * h);
    }
    quantize_warp_block(v, i, row, n, xq, xds);
}

// The 96 quantized mat-vec kernels k_mq_<type>_<op>_<shape> (mmq.cuh), in image order: types
// q4k, q5k, q6k, q8_0, q4_0, q4_1, q5_0, q5_1; within a type store, add, gateup; within an op
// r1_n1, r2_n1, r2_n4, r2_n8. 128 threads, no shared memory, one MqArgs.
#define ORVO_MQ_KERNEL(tw, T, ow, OP, sw, R, N)                                                          \
    extern "C" __global__ void __launch_bounds__(128) k_mq_##tw##_##ow##_##sw(const orvo::MqArgs a) { \
        mq_body<T, OP, R, N>(a);                                                                         \
    }
#define ORVO_MQ_SHAPES(tw, T, ow, OP)          \
    ORVO_MQ_KERNEL(tw, T, ow, OP, r1_n1, 1, 1) \
    ORVO_MQ_KERNEL(tw, T, ow, OP, r2_n1, 2, 1) \
    ORVO_MQ_KERNEL(tw, T, ow, OP, r2_n4, 2, 4) \
    ORVO_MQ_KERNEL(tw, T, ow, OP, r2_n8, 2, 8)
#define ORVO_MQ_OPS(tw, T)                       \
    ORVO_MQ_SHAPES(tw, T, store, orvo::kMqStore) \
    ORVO_MQ_SHAPES(tw, T, add, orvo::kMqAdd)     \
    ORVO_MQ_SHAPES(tw, T, gateup, orvo::kMqGateUp)
ORVO_MQ_OPS(q4k, orvo::kWeightQ4K)
ORVO_MQ_OPS(q5k, orvo::kWeightQ5K)
ORVO_MQ_OPS(q6k, orvo::kWeightQ6K)
ORVO_MQ_OPS(q8_0, orvo::kWeightQ8_0)
ORVO_MQ_OPS(q4_0, orvo::kWeightQ4_0)
ORVO_MQ_OPS(q4_1, orvo::kWeightQ4_1)
ORVO_MQ_OPS(q5_0, orvo::kWeightQ5_0)
ORVO_MQ_OPS(q5_1, orvo::kWeightQ5_1)
#undef ORVO_MQ_OPS
#undef ORVO_MQ_SHAPES
#undef ORVO_MQ_KERNEL

// Attention preparation of one head slot of one token: bias, q/k norm, rotary embedding, then
// queries back in place and keys / values into the fp16 caches at position *pos + token.
// Grid (n_q + 2 n_kv, tokens), 128 threads, hd * 4 bytes of dynamic shared memory.
extern "C" __global__ void k_prep(const PrepArgs a) {
    __shared__ float part[32];
    const uint32_t t = blockIdx.y, slot = blockIdx.x, nq = uint32_t(a.n_q), nkv = uint32_t(a.n_kv);
    const uint32_t hd = uint32_t(a.hd), kv_dim = uint32_t(a.kv_dim);
    const int kind = slot < nq ? 0 : (slot < nq + nkv ? 1 : 2);  // query, key, value head
    const uint32_t h = kind == 0 ? slot : (kind == 1 ? slot - nq : slot - nq - nkv);
    const uint64_t p = uint64_t(uint32_t(*reinterpret_cast<const int32_t*>(a.pos))) + t;
    float* src = kind == 0 ? reinterpret_cast<float*>(a.q) + (uint64_t(t) * nq + h) * hd
                           : reinterpret_cast<float*>(kind == 1 ? a.k : a.v) + uint64_t(t) * kv_dim + uint64_t(h) * hd;
    const float* bias = reinterpret_cast<const float*>(kind == 0 ? a.q_bias : (kind == 1 ? a.k_bias : a.v_bias));
    for (uint32_t j = threadIdx.x; j < hd; j += blockDim.x) {
        float v = src[j];
        if (bias) v += bias[uint64_t(h) * hd + j];
        sh[j] = v;
    }
    __syncthreads();

    const float* norm = reinterpret_cast<const float*>(kind == 0 ? a.q_norm : (kind == 1 ? a.k_norm : 0));
    if (norm) {
        float ss = 0.0f;
        for (uint32_t j = threadIdx.x; j < hd; j += blockDim.x) ss += sh[j] * sh[j];
        ss = warp_sum(ss);
        if (threadIdx.x % 32 == 0) part[threadIdx.x / 32] = ss;
        __syncthreads();
        float total = 0.0f;
        for (uint32_t w = 0; w < (blockDim.x + 31) / 32; ++w) total += part[w];
        const float r = rsqrtf(total / float(hd) + a.eps);
        __syncthreads();
        for (uint32_t j = threadIdx.x; j < hd; j += blockDim.x) sh[j] = (r * sh[j]) * norm[j];
        __syncthreads();
    }

    if (kind != 2) {
        const float* freq = reinterpret_cast<const float*>(a.rope_freq);
        const uint32_t half_rot = uint32_t(a.n_rot) / 2;
        for (uint32_t j = threadIdx.x; j < half_rot; j += blockDim.x) {
            float sn, cs;
            sincosf(freq[j] * float(p), &sn, &cs);
            const uint32_t i0 = a.neox ? j : 2 * j, i1 = a.neox ? j + half_rot : 2 * j + 1;
            const float x0 = sh[i0], x1 = sh[i1];
            sh[i0] = x0 * cs - x1 * sn;
            sh[i1] = x0 * sn + x1 * cs;
        }
        __syncthreads();
    }

    if (kind == 0) {
        for (uint32_t j = threadIdx.x; j < hd; j += blockDim.x) src[j] = sh[j];
    } else {
        __half* cache = reinterpret_cast<__half*>(kind == 1 ? a.k_cache : a.v_cache) + a.cache_off + p * kv_dim +
                        uint64_t(h) * hd;
        for (uint32_t j = threadIdx.x; j < hd; j += blockDim.x) cache[j] = __float2half_rn(sh[j]);
    }
}

// One query head of one token against the fp16 cache, causal, optionally windowed.
// Grid (n_q, tokens); hd * 4 threads (up to 8 tokens) or hd * 2; (hd + context) * 4 bytes of
// dynamic shared memory: the scaled query, then the score row. hd is a multiple of 8.
extern "C" __global__ void k_attn(const AttnArgs a) {
    __shared__ float wmax[32];
    __shared__ float wsum[32];
    __shared__ float vsum[8][256];
    const uint32_t h = blockIdx.x, t = blockIdx.y, hd = uint32_t(a.hd), kv_dim = uint32_t(a.kv_dim);
    const uint32_t tid = threadIdx.x, bd = blockDim.x, warps = (bd + 31) / 32;
    const int64_t p = int64_t(*reinterpret_cast<const int32_t*>(a.pos)) + t;
    const int64_t window = a.window;
    const int64_t start = (window > 0 && p >= window) ? p - window + 1 : 0;
    const uint32_t L = uint32_t(p - start + 1);

    const float* q = reinterpret_cast<const float*>(a.q) + (uint64_t(t) * uint32_t(a.n_q) + h) * hd;
    for (uint32_t j = tid; j < hd; j += bd) ash[j] = q[j] * a.scale;
    __syncthreads();
    const uint32_t kvh = h / (uint32_t(a.n_q) / uint32_t(a.n_kv));
    const uint64_t base = a.cache_off + uint64_t(start) * kv_dim + uint64_t(kvh) * hd;
    const __half* kc = reinterpret_cast<const __half*>(a.k_cache) + base;
    const __half* vc = reinterpret_cast<const __half*>(a.v_cache) + base;
    float* score = ash + hd;

    float mx = -1e30f;
    for (uint32_t i = tid; i < L; i += bd) {
        const uint4* kr = reinterpret_cast<const uint4*>(kc + uint64_t(i) * kv_dim);
        float s = 0.0f;
        for (uint32_t j8 = 0; j8 < hd / 8; ++j8) {
            const uint4 raw = kr[j8];
            const __half2* k2 = reinterpret_cast<const __half2*>(&raw);
            float part = 0.0f;
#pragma unroll
            for (int e = 0; e < 4; ++e) {
                const float2 kf = __half22float2(k2[e]);
                part += ash[8 * j8 + 2 * e] * kf.x + ash[8 * j8 + 2 * e + 1] * kf.y;
            }
            s += part;
        }
        score[i] = s;
        mx = fmaxf(mx, s);
    }
    mx = warp_max(mx);
    if (tid % 32 == 0) wmax[tid / 32] = mx;
    __syncthreads();
    float m = wmax[0];
    for (uint32_t w = 1; w < warps; ++w) m = fmaxf(m, wmax[w]);

    float sum = 0.0f;
    for (uint32_t i = tid; i < L; i += bd) {
        const float e = expf(score[i] - m);
        score[i] = e;
        sum += e;
    }
    sum = warp_sum(sum);
    if (tid % 32 == 0) wsum[tid / 32] = sum;
    __syncthreads();
    float S = 0.0f;
    for (uint32_t w = 0; w < warps; ++w) S += wsum[w];

    const uint32_t pairs = hd / 2, groups = bd / pairs, g = tid / pairs, d = tid % pairs;
    if (g < groups) {
        float acc0 = 0.0f, acc1 = 0.0f;
        for (uint32_t i = g; i < L; i += groups) {
            const float wgt = score[i];
            const float2 v = __half22float2(reinterpret_cast<const __half2*>(vc + uint64_t(i) * kv_dim)[d]);
            acc0 += wgt * v.x;
            acc1 += wgt * v.y;
        }
        vsum[g][2 * d] = acc0;
        vsum[g][2 * d + 1] = acc1;
    }
    __syncthreads();
    float* out = reinterpret_cast<float*>(a.out) + (uint64_t(t) * uint32_t(a.n_q) + h) * hd;
    for (uint32_t j = tid; j < hd; j += bd) {
        float s = 0.0f;
        for (uint32_t gg = 0; gg < groups; ++gg) s += vsum[gg][j];
        out[j] = s / S;
    }
}

#include "cuda/kernels/gemm.cuh"

#pragma once

// Tensor-core GEMMs of the prefill path: c[i * ldc + j] (+)= sum_t a[i][t] * w[j][t] for fp16
// activations a (m rows) and an fp16 weight copy w (n rows), both with row stride k, summed in
// f32. A block of exactly 256 threads computes a 128 x 128 tile (rows: tokens, columns: weight
// rows); rows beyond m and n are loaded as zeros and never stored. Included by kernels.cu after
// the other kernels (image order: k_gemm, then k_gemm_wg).

namespace {

__device__ __forceinline__ uint32_t shared_address(const void* p) {
    return uint32_t(__cvta_generic_to_shared(p));
}
// Asynchronous 16-byte copy global -> shared that bypasses L1.
__device__ __forceinline__ void cp_async16(uint32_t dst, const void* src) {
    asm volatile("cp.async.cg.shared.global [%0], [%1], 16;\n" ::"r"(dst), "l"(src) : "memory");
}
__device__ __forceinline__ void cp_async_commit() { asm volatile("cp.async.commit_group;\n" ::: "memory"); }
template <int N>
__device__ __forceinline__ void cp_async_wait() {
    asm volatile("cp.async.wait_group %0;\n" ::"n"(N) : "memory");
}
__device__ __forceinline__ void store_zero16(unsigned char* p) { *reinterpret_cast<uint4*>(p) = make_uint4(0, 0, 0, 0); }

// One result element of the epilogue: stored or added when inside m x n.
__device__ __forceinline__ void gemm_put(const GemmArgs& g, int r, int c, float v) {
    if (r >= g.m || c >= g.n) return;
    float* p = reinterpret_cast<float*>(g.c) + int64_t(r) * g.ldc + c;
    if (g.accumulate) *p += v;
    else *p = v;
}

}  // namespace

// k_gemm (mma.sync m16n8k16, every device of compute capability 8.0 on). Slices of 32 values,
// three shared stages of 128 rows x 80 bytes for each operand (61,440 bytes of dynamic shared
// memory). Warp w owns result rows (w / 4) * 64 .. + 63 and columns (w % 4) * 32 .. + 31.
extern "C" __global__ void __launch_bounds__(256) k_gemm(const GemmArgs g) {
    constexpr int kStage = 10240, kRow = 80;
    const int tid = threadIdx.x, warp = tid / 32, lane = tid % 32;
    const int row0 = blockIdx.y * 128, col0 = blockIdx.x * 128;
    const int T = g.k / 32;
    const __half* A = reinterpret_cast<const __half*>(g.a);
    const __half* W = reinterpret_cast<const __half*>(g.w);
    unsigned char* sa = smem;
    unsigned char* sw = smem + 3 * kStage;

    // Slice t into stage s: piece q (0..511) of a tile is row q / 4, piece q % 4.
    auto load = [&](int t, int s) {
#pragma unroll
        for (int u = 0; u < 2; ++u) {
            const int q = tid + 256 * u, r = q / 4, pc = q % 4;
            const int off = s * kStage + r * kRow + pc * 16;
            const int64_t col = int64_t(t) * 32 + pc * 8;
            if (row0 + r < g.m) cp_async16(shared_address(sa + off), A + int64_t(row0 + r) * g.k + col);
            else store_zero16(sa + off);
            if (col0 + r < g.n) cp_async16(shared_address(sw + off), W + int64_t(col0 + r) * g.k + col);
            else store_zero16(sw + off);
        }
    };

    float acc[4][4][4] = {};
    if (T >= 1) load(0, 0);
    cp_async_commit();
    if (T >= 2) load(1, 1);
    cp_async_commit();
    const int wr = (warp / 4) * 64, wc = (warp % 4) * 32;
    for (int t = 0; t < T; ++t) {
        cp_async_wait<1>();
        __syncthreads();
        if (t + 2 < T) load(t + 2, (t + 2) % 3);
        cp_async_commit();
        const unsigned char* as = sa + (t % 3) * kStage;
        const unsigned char* ws = sw + (t % 3) * kStage;
#pragma unroll
        for (int ks = 0; ks < 32; ks += 16) {
            uint32_t af[4][4], bf[2][4];
#pragma unroll
            for (int i = 0; i < 4; ++i) {
                const uint32_t addr = shared_address(as + (wr + 16 * i + lane % 16) * kRow + (ks + (lane / 16) * 8) * 2);
                asm volatile("ldmatrix.sync.aligned.m8n8.x4.shared.b16 {%0, %1, %2, %3}, [%4];\n"
                             : "=r"(af[i][0]), "=r"(af[i][1]), "=r"(af[i][2]), "=r"(af[i][3])
                             : "r"(addr));
            }
#pragma unroll
            for (int jj = 0; jj < 2; ++jj) {
                const int n = wc + 16 * jj + (lane / 16) * 8 + lane % 8;
                const uint32_t addr = shared_address(ws + n * kRow + (ks + ((lane / 8) % 2) * 8) * 2);
                asm volatile("ldmatrix.sync.aligned.m8n8.x4.shared.b16 {%0, %1, %2, %3}, [%4];\n"
                             : "=r"(bf[jj][0]), "=r"(bf[jj][1]), "=r"(bf[jj][2]), "=r"(bf[jj][3])
                             : "r"(addr));
            }
#pragma unroll
            for (int i = 0; i < 4; ++i)
#pragma unroll
                for (int j = 0; j < 4; ++j) {
                    float* d = acc[i][j];
                    asm volatile(
                        "mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {%0, %1, %2, %3}, {%4, %5, %6, %7}, "
                        "{%8, %9}, {%0, %1, %2, %3};\n"
                        : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
                        : "r"(af[i][0]), "r"(af[i][1]), "r"(af[i][2]), "r"(af[i][3]), "r"(bf[j / 2][(j % 2) * 2]),
                          "r"(bf[j / 2][(j % 2) * 2 + 1]));
                }
        }
    }
    cp_async_wait<0>();

#pragma unroll
    for (int i = 0; i < 4; ++i)
#pragma unroll
        for (int j = 0; j < 4; ++j) {
            const int r = row0 + wr + 16 * i + lane / 4, c = col0 + wc + 8 * j + 2 * (lane % 4);
            gemm_put(g, r, c, acc[i][j][0]);
            gemm_put(g, r, c + 1, acc[i][j][1]);
            gemm_put(g, r + 8, c, acc[i][j][2]);
            gemm_put(g, r + 8, c + 1, acc[i][j][3]);
        }
}

#include "cuda/kernels/gemm_wg.cuh"

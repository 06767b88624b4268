#pragma once

// k_gemm_wg: the sm_90a GEMM on the warpgroup tensor-core instructions (wgmma). Same tile and
// result as k_gemm (gemm.cuh), slices of 64 values in four shared stages. Only the sm_90a code
// has a body; the compute_80 PTX holds an entry of the same name that returns at once (the host
// never launches it there).
//
// Shared memory: 132,096 bytes requested; the buffer start is rounded up to 1,024 bytes and
// 131,072 bytes used from there: activation stages s * 16,384, weight stages 65,536 + s * 16,384.
// A stage is 128 rows of 128 bytes in the 128-byte swizzled order of the wgmma descriptors: the
// 16-byte piece j of row r lies at piece position j ^ (r % 8).

#if defined(__CUDA_ARCH__) && defined(__CUDA_ARCH_FEAT_SM90_ALL)
namespace {

// sm_90 shared-memory matrix descriptor: address / 16 in bits 0-13, leading byte offset / 16
// (1) in bits 16-29, stride byte offset / 16 (64: 8 rows of 128 bytes) in bits 32-45, 128-byte
// swizzle (1) in bits 62-63.
__device__ __forceinline__ uint64_t wg_descriptor(uint32_t shared_addr) {
    return uint64_t((shared_addr & 0x3FFFFu) >> 4) | (uint64_t(1) << 16) | (uint64_t(64) << 32) | (uint64_t(1) << 62);
}

// d[0..63] += A (64 x 16, K-major) * B (16 x 128, K-major), fp16 in, f32 accumulators.
__device__ __forceinline__ void wgmma_m64n128k16(float (&d)[64], uint64_t da, uint64_t db) {
    asm volatile(
        "{\n.reg .pred p;\nsetp.ne.b32 p, %66, 0;\n"
        "wgmma.mma_async.sync.aligned.m64n128k16.f32.f16.f16 {%0, %1, %2, %3, %4, %5, %6, %7, %8, %9, %10, %11, %12, %13, %14, %15, %16, %17, %18, %19, %20, %21, %22, %23, %24, %25, %26, %27, %28, %29, %30, %31, %32, %33, %34, %35, %36, %37, %38, %39, %40, %41, %42, %43, %44, %45, %46, %47, %48, %49, %50, %51, %52, %53, %54, %55, %56, %57, %58, %59, %60, %61, %62, %63}, %64, %65, p, 1, 1, 0, 0;\n}\n"
        : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3]), "+f"(d[4]), "+f"(d[5]), "+f"(d[6]), "+f"(d[7]),
                  "+f"(d[8]), "+f"(d[9]), "+f"(d[10]), "+f"(d[11]), "+f"(d[12]), "+f"(d[13]), "+f"(d[14]), "+f"(d[15]),
                  "+f"(d[16]), "+f"(d[17]), "+f"(d[18]), "+f"(d[19]), "+f"(d[20]), "+f"(d[21]), "+f"(d[22]), "+f"(d[23]),
                  "+f"(d[24]), "+f"(d[25]), "+f"(d[26]), "+f"(d[27]), "+f"(d[28]), "+f"(d[29]), "+f"(d[30]), "+f"(d[31]),
                  "+f"(d[32]), "+f"(d[33]), "+f"(d[34]), "+f"(d[35]), "+f"(d[36]), "+f"(d[37]), "+f"(d[38]), "+f"(d[39]),
                  "+f"(d[40]), "+f"(d[41]), "+f"(d[42]), "+f"(d[43]), "+f"(d[44]), "+f"(d[45]), "+f"(d[46]), "+f"(d[47]),
                  "+f"(d[48]), "+f"(d[49]), "+f"(d[50]), "+f"(d[51]), "+f"(d[52]), "+f"(d[53]), "+f"(d[54]), "+f"(d[55]),
                  "+f"(d[56]), "+f"(d[57]), "+f"(d[58]), "+f"(d[59]), "+f"(d[60]), "+f"(d[61]), "+f"(d[62]), "+f"(d[63])
        : "l"(da), "l"(db), "r"(1));
}

}  // namespace
#endif

extern "C" __global__ void __launch_bounds__(256) k_gemm_wg(const GemmArgs g) {
#if defined(__CUDA_ARCH__) && defined(__CUDA_ARCH_FEAT_SM90_ALL)
    constexpr int kStage = 16384;
    const int tid = threadIdx.x;
    const int row0 = blockIdx.y * 128, col0 = blockIdx.x * 128;
    const int T = g.k / 64;
    const __half* A = reinterpret_cast<const __half*>(g.a);
    const __half* W = reinterpret_cast<const __half*>(g.w);
    const uint32_t raw = shared_address(smem);
    const uint32_t pad = (1024u - (raw & 1023u)) & 1023u;
    unsigned char* sa = smem + pad;
    unsigned char* sw = sa + 4 * kStage;
    const uint32_t sa_addr = raw + pad, sw_addr = sa_addr + 4 * kStage;

    // Slice t into stage s: piece q (0..1023) of a tile is row q / 8, piece q % 8.
    auto load = [&](int t, int s) {
#pragma unroll
        for (int u = 0; u < 4; ++u) {
            const int q = tid + 256 * u, r = q / 8, pc = q % 8;
            const int off = s * kStage + r * 128 + ((pc ^ (r % 8)) * 16);
            const int64_t col = int64_t(t) * 64 + pc * 8;
            if (row0 + r < g.m) cp_async16(sa_addr + off, A + int64_t(row0 + r) * g.k + col);
            else store_zero16(sa + off);
            if (col0 + r < g.n) cp_async16(sw_addr + off, W + int64_t(col0 + r) * g.k + col);
            else store_zero16(sw + off);
        }
    };

    float d[64];
#pragma unroll
    for (int i = 0; i < 64; ++i) d[i] = 0.0f;
#pragma unroll
    for (int s = 0; s < 3; ++s) {
        if (T > s) load(s, s);
        cp_async_commit();
    }
    const int wg = tid / 128;
    for (int t = 0; t < T; ++t) {
        cp_async_wait<2>();
        asm volatile("fence.proxy.async.shared::cta;\n" ::: "memory");
        __syncthreads();
        if (t + 3 < T) load(t + 3, (t + 3) % 4);
        cp_async_commit();
        const uint64_t da = wg_descriptor(sa_addr + (t % 4) * kStage + wg * 8192);
        const uint64_t db = wg_descriptor(sw_addr + (t % 4) * kStage);
        asm volatile("wgmma.fence.sync.aligned;\n" ::: "memory");
#pragma unroll
        for (int ks = 0; ks < 4; ++ks) wgmma_m64n128k16(d, da + 2 * ks, db + 2 * ks);
        asm volatile("wgmma.commit_group.sync.aligned;\n" ::: "memory");
        asm volatile("wgmma.wait_group.sync.aligned 0;\n" ::: "memory");
    }
    cp_async_wait<0>();

    const int v = (tid % 128) / 32, lane = tid % 32;
    const int r = row0 + 64 * wg + 16 * v + lane / 4;
#pragma unroll
    for (int j = 0; j < 16; ++j) {
        const int c = col0 + 8 * j + 2 * (lane % 4);
        gemm_put(g, r, c, d[4 * j]);
        gemm_put(g, r, c + 1, d[4 * j + 1]);
        gemm_put(g, r + 8, c, d[4 * j + 2]);
        gemm_put(g, r + 8, c + 1, d[4 * j + 3]);
    }
#endif
}

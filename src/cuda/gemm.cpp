/*
 * Builds and uses the fp16 copies of the projection matrices. Each matrix is dequantized on the
 * device into a new allocation; the whole set is enqueued and waited for once, and a failure frees
 * every allocation made since the build began. cuda_launch_gemm multiplies fp16 activations with
 * those copies and picks one of two kernels. cuda_f32_to_f16 converts single floats on the host
 * with round-to-nearest-even.
 */
#include "cuda/gemm.h"

#include <algorithm>
#include <bit>

#include "cuda/launch.h"
#include "cuda/settings.h"

namespace orvo {

namespace {

Status dequantize_to_f16(CudaEngine& e, CudaMatrix& m) {
    const uint64_t count = static_cast<uint64_t>(m.mat.rows) * m.mat.cols;
    auto p = cuda_alloc(e, count * 2);
    if (!p) return fail(p.error());
    m.fp16 = *p;
    Mat desc = m.mat;
    CUdeviceptr dst = *p;
    void* params[] = {&desc, &dst};
    // The grid is capped at 16 blocks per SM: with 132 SMs a 4096 x 4096 matrix, 65,536 blocks'
    // worth of 256 elements, gets 2112 blocks.
    const uint64_t blocks = std::min(16 * e.driver.sm_count, (count + 255) / 256);
    return cuda_launch_kernel(e, e.k_dequant_f16, std::max<uint64_t>(blocks, 1), 1, 256, 0, params);
}

}  // namespace

Status cuda_build_fp16_cache(CudaEngine& e) {
    // Allocations from this index on belong to this build; the failure path frees exactly these.
    const size_t first_block = e.allocations.size();
    Status s;
    for (CudaLayer& L : e.layers) {
        for (CudaMatrix* m : {&L.wq, &L.wk, &L.wv, &L.wo, &L.gate, &L.up, &L.down}) {
            s = dequantize_to_f16(e, *m);
            if (!s) break;
        }
        if (!s) break;
    }
    // The copies are complete only after this wait, and fp16_weights is set only then.
    if (s) s = cuda_check(e.driver, e.driver.cuStreamSynchronize(e.stream), "cuStreamSynchronize");
    if (s) {
        e.fp16_weights = true;
        return {};
    }
    // A partial cache is of no use: give its memory back (after the conversions already
    // enqueued have finished writing into it).
    CudaDriver& d = e.driver;
    (void)d.cuStreamSynchronize(e.stream);
    // Results of cuMemFree are ignored; the first error, kept in s, is what is returned.
    for (size_t i = first_block; i < e.allocations.size(); ++i) (void)d.cuMemFree(e.allocations[i]);
    e.allocations.resize(first_block);
    for (CudaLayer& L : e.layers)
        for (CudaMatrix* m : {&L.wq, &L.wk, &L.wv, &L.wo, &L.gate, &L.up, &L.down}) m->fp16 = 0;
    return s;
}

// The grid has one block per 128 x 128 output tile: n = 4096 matrix rows and m = 200 activation
// rows give 32 x 2.
Status cuda_launch_gemm(CudaEngine& e, const CudaMatrix& matrix, CUdeviceptr a, CUdeviceptr c, uint64_t ldc,
                        uint64_t m, bool accumulate) {
    const uint64_t n = matrix.mat.rows, k = matrix.mat.cols;
    // The wg kernel needs k to be a multiple of 64: k = 2304 qualifies, k = 2000 does not.
    const bool wg = e.k_gemm_wg != nullptr && !cuda_no_wg && k % 64 == 0;
    GemmArgs args{};
    args.a = a;
    args.w = matrix.fp16;
    args.c = c;
    args.m = static_cast<int32_t>(m);
    args.n = static_cast<int32_t>(n);
    args.k = static_cast<int32_t>(k);
    args.ldc = static_cast<int32_t>(ldc);
    args.accumulate = accumulate ? 1 : 0;
    void* params[] = {&args};
    return cuda_launch_kernel(e, wg ? e.k_gemm_wg : e.k_gemm, (n + 127) / 128, (m + 127) / 128, kGemmThreads,
                              wg ? kGemmWgSmemBytes : kGemmSmemBytes, params);
}

uint16_t cuda_f32_to_f16(float v) {
    const uint32_t x = std::bit_cast<uint32_t>(v);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t abs = x & 0x7FFFFFFFu;
    // NaN keeps the top 10 payload bits and gets the quiet bit through 0x7E00.
    if (abs > 0x7F800000u) return static_cast<uint16_t>(sign | 0x7E00u | ((abs >> 13) & 0x3FFu));  // NaN
    if (abs >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // rounds beyond 65504
    // Below 2^-14, the smallest normal half: 2^-25 scales to 0.5, a tie with even whole 0, giving
    // 0; 3*2^-25 scales to 1.5 and rounds up to 2. A result of 1024 lands on the lowest normal
    // encoding.
    if (abs < 0x38800000u) {
        // Subnormal (or zero) half: value / 2^-24, rounded to nearest even.
        const float scaled = std::bit_cast<float>(abs) * 16777216.0f;  // exact
        const uint32_t whole = static_cast<uint32_t>(scaled);
        const float rest = scaled - static_cast<float>(whole);
        uint32_t q = whole;
        if (rest > 0.5f || (rest == 0.5f && (whole & 1u) != 0)) ++q;
        return static_cast<uint16_t>(sign | q);
    }
    // Normal: drop 13 mantissa bits with round-to-nearest-even; a carry moves into the exponent.
    const uint32_t rebased = abs - 0x38000000u;  // exponent bias 127 -> 15
    const uint32_t lsb = (rebased >> 13) & 1u;
    // Adding 0xFFF plus the kept lsb rounds up past halfway and sends ties to even.
    return static_cast<uint16_t>(sign | ((rebased + 0xFFFu + lsb) >> 13));
}

}  // namespace orvo

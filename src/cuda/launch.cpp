/*
 * Fills kernel parameter lists and grids and sends each launch through cuda_launch_kernel onto the
 * engine's stream. cuda_launch_matvec splits the targets into groups and builds one zeroed MqArgs
 * per group. It picks the kernel from e.mq_kernels by host type, op and the shape from
 * cuda_matvec_shape. The element launchers pass each argument as its own pointer in kernel order,
 * and the quantizing ones point straight at the engine's xq and xds fields.
 */
#include "cuda/launch.h"

#include <algorithm>
#include <cstring>

#include "cuda/settings.h"

namespace orvo {

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Narrows to the 32-bit grid sizes the driver takes by keeping the low 32 bits.
uint32_t u32(uint64_t v) { return static_cast<uint32_t>(v); }

}  // namespace

Status cuda_launch_kernel(CudaEngine& e, CUfunction kernel, uint64_t gx, uint64_t gy, unsigned threads,
                          unsigned shared, void** params) {
    CudaDriver& d = e.driver;
    return cuda_check(d,
                      d.cuLaunchKernel(kernel, u32(gx), u32(gy), 1, threads, 1, 1, shared, e.stream, params, nullptr),
                      "cuLaunchKernel");
}

// Worked example with one token, cuda_matvec_r 0 and 132 multiprocessors: 25,344 rows or more give
// r2_n1, and 4,096 rows give r1_n1.
uint32_t cuda_matvec_shape(uint64_t n_tok, uint64_t rows, uint64_t sm_count) {
    // Batches of 5..8 tokens take r2_n8 and 2..4 take r2_n4, whatever cuda_matvec_r says; only
    // single-token launches look at it.
    if (n_tok >= 5) return kMqR2N8;
    if (n_tok >= 2) return kMqR2N4;
    if (cuda_matvec_r == 1) return kMqR1N1;
    if (cuda_matvec_r >= 2) return kMqR2N1;
    return rows >= 192 * sm_count ? kMqR2N1 : kMqR1N1;
}

Status cuda_launch_matvec(CudaEngine& e, std::span<const MatvecTarget> targets, uint64_t k, uint64_t n_tok,
                          uint32_t op) {
    size_t first = 0;
    while (first < targets.size()) {
        size_t end = first + 1;
        // Gateup takes targets two at a time as (gate, up). Any other op extends the group over
        // following targets of the same host_type.
        if (op == kMqGateUp) {
            end = std::min(first + 2, targets.size());  // gate and up run as one pair
        } else {
            while (end < targets.size() && targets[end].matrix->host_type == targets[first].matrix->host_type) ++end;
        }
        MqArgs args;
        // Zeroing leaves the unused mats, out and ldo slots at zero, and the padding as well,
        // because the kernel reads the record's raw bytes.
        std::memset(&args, 0, sizeof args);
        uint64_t rows = 0;
        for (size_t j = first; j < end; ++j) {
            args.mats[j - first] = targets[j].matrix->mat;
            args.out[j - first] = targets[j].out;
            args.ldo[j - first] = static_cast<int32_t>(targets[j].ldo);
            rows += targets[j].matrix->mat.rows;
        }
        // Gateup writes one value per gate row into out[0], so only the gate's rows size the grid;
        // the loop's sum would count up's rows as well.
        if (op == kMqGateUp) rows = targets[first].matrix->mat.rows;
        args.xq = e.xq + e.act_row_offset * k;
        // xds holds one 8-byte {d, sum} pair per 32 activations. With k 4096 and act_row_offset 2,
        // xq moves 8,192 bytes and xds moves 2 × 128 × 8 = 2,048 bytes.
        args.xds = e.xds + e.act_row_offset * (k / 32) * 8;
        args.n_tok = static_cast<int32_t>(n_tok);
        args.k = static_cast<int32_t>(k);
        args.n_mat = static_cast<int32_t>(end - first);
        args.gelu = e.config.architecture == Architecture::Gemma3 ? 1 : 0;
        const uint32_t shape = cuda_matvec_shape(n_tok, rows, e.driver.sm_count);
        CUfunction kernel = e.mq_kernels[targets[first].matrix->host_type][op][shape];
        void* params[] = {&args};
        // Four warps per block at one row each gives 4 rows per block; at two rows each it gives
        // 8. For example, 4,096 rows in r2 take 512 blocks.
        const uint64_t per_block = shape == kMqR1N1 ? 4 : 8;
        // The first failing group returns at once, so no later group is launched.
        if (auto s = cuda_launch_kernel(e, kernel, ceil_div(rows, per_block), 1, kMqThreads, 0, params); !s) return s;
        first = end;
    }
    return {};
}

Status cuda_launch_norm_quant(CudaEngine& e, CUdeviceptr x, CUdeviceptr w, uint64_t rows, uint64_t n) {
    uint32_t n32 = u32(n);
    float eps = e.config.norm_eps;
    void* params[] = {&x, &w, &e.xq, &e.xds, &n32, &eps};
    // x splits the n values into 256-wide blocks, and y gives one block row per input row.
    return cuda_launch_kernel(e, e.k_norm_quant, ceil_div(n, 256), rows, 256, 0, params);
}

Status cuda_launch_rmsnorm(CudaEngine& e, CUdeviceptr x, CUdeviceptr w, CUdeviceptr out, CUdeviceptr out_half,
                           uint64_t rows, uint64_t n) {
    uint32_t n32 = u32(n);
    float eps = e.config.norm_eps;
    void* params[] = {&x, &w, &out, &out_half, &n32, &eps};
    // One 256-thread block per row.
    return cuda_launch_kernel(e, e.k_rmsnorm, rows, 1, 256, 0, params);
}

Status cuda_launch_to_half(CudaEngine& e, CUdeviceptr src, CUdeviceptr dst, uint64_t count) {
    void* params[] = {&src, &dst, &count};
    // Each 256-thread block covers 1,024 values.
    return cuda_launch_kernel(e, e.k_to_half, ceil_div(count, 1024), 1, 256, 0, params);
}

Status cuda_launch_rmsnorm_add(CudaEngine& e, CUdeviceptr x, CUdeviceptr w, CUdeviceptr acc, uint64_t rows,
                               uint64_t n) {
    uint32_t n32 = u32(n), rows32 = u32(rows);
    float eps = e.config.norm_eps;
    void* params[] = {&x, &w, &acc, &n32, &eps, &rows32};
    // Each 128-thread block covers four rows. rows is passed as well because the last block can
    // hold fewer than four, for example 6 rows → 2 blocks.
    return cuda_launch_kernel(e, e.k_rmsnorm_add, ceil_div(rows, 4), 1, 128, 0, params);
}

Status cuda_launch_addnorm_quant(CudaEngine& e, CUdeviceptr x, CUdeviceptr w1, CUdeviceptr res,
                                 CUdeviceptr res_out, CUdeviceptr w2, uint64_t rows, uint64_t n) {
    uint32_t n32 = u32(n);
    float eps = e.config.norm_eps;
    void* params[] = {&x, &w1, &res, &res_out, &w2, &e.xq, &e.xds, &n32, &eps};
    return cuda_launch_kernel(e, e.k_addnorm_quant, ceil_div(n, 256), rows, 256, 0, params);
}

Status cuda_launch_act_mul(CudaEngine& e, CUdeviceptr g, CUdeviceptr u, uint64_t count) {
    uint32_t gelu = e.config.architecture == Architecture::Gemma3 ? 1 : 0;
    void* params[] = {&g, &u, &count, &gelu};
    return cuda_launch_kernel(e, e.k_act_mul, ceil_div(count, 1024), 1, 256, 0, params);
}

}  // namespace orvo

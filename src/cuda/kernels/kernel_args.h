#pragma once

// Parameter records of the GPU kernels, shared by the host launchers (g++) and the kernel
// image (nvcc). Every kernel takes these records by value, so both sides must see the same
// bytes: fields, order, padding and size are pinned by the static_asserts below and compared
// with the parameter sizes of the emitted PTX by the tests. Device addresses are plain u64
// on both sides (the driver's device pointer type); kernels cast them.

#include <cstddef>
#include <cstdint>

namespace orvo {

// Kernel weight type codes (the first index of the mat-vec kernel table).
inline constexpr uint32_t kWeightQ4K = 0;
inline constexpr uint32_t kWeightQ6K = 1;
inline constexpr uint32_t kWeightQ8_0 = 2;
inline constexpr uint32_t kWeightQ4_0 = 3;
inline constexpr uint32_t kWeightQ5K = 4;
inline constexpr uint32_t kWeightQ4_1 = 5;
inline constexpr uint32_t kWeightQ5_0 = 6;
inline constexpr uint32_t kWeightQ5_1 = 7;
inline constexpr uint32_t kWeightTypeCount = 8;

// Mat-vec ops (second index) and shapes (third index).
inline constexpr uint32_t kMqStore = 0;   // out = dot
inline constexpr uint32_t kMqAdd = 1;     // out += dot
inline constexpr uint32_t kMqGateUp = 2;  // out[0] = up * act(gate)
inline constexpr uint32_t kMqOpCount = 3;
inline constexpr uint32_t kMqR1N1 = 0;  // one row per warp, one token
inline constexpr uint32_t kMqR2N1 = 1;  // two rows per warp, one token
inline constexpr uint32_t kMqR2N4 = 2;  // two rows per warp, up to 4 tokens
inline constexpr uint32_t kMqR2N8 = 3;  // two rows per warp, up to 8 tokens
inline constexpr uint32_t kMqShapeCount = 4;
inline constexpr uint32_t kMqThreads = 128;  // every mat-vec kernel: 4 warps per block

// Weight descriptor of one uploaded matrix; the first member of the host's CudaMatrix.
// Planes per type: q4k/q5k plane0 = whole GGUF blocks; q6k ql, qh, scales, d; q8_0 qs, d;
// q4_0 qs, d; q4_1 qs, d, m; q5_0 qs, d, qh (u32 per block); q5_1 qs, d, m, qh.
struct Mat {
    uint64_t plane0;
    uint64_t plane1;  // 0 when the type has no second plane
    uint64_t plane2;
    uint64_t plane3;
    uint32_t rows;            // output values
    uint32_t cols;            // values per row
    uint32_t type;            // kernel weight type code
    uint32_t blocks_per_row;  // cols / 256 (q4k, q5k, q6k) or cols / 32
};

// The one parameter of every k_mq_<type>_<op>_<shape> kernel.
struct MqArgs {
    Mat mats[3];      // matrices of the launch, all of one type and row length; unused slots zero
    uint64_t out[3];  // f32 output base per matrix (gateup writes out[0] only)
    uint64_t xq;      // int8 activations, token t at byte t * k
    uint64_t xds;     // f32 pairs {d, sum} per 32 activations, token t at pair t * (k / 32)
    int32_t n_tok;    // tokens of the launch (1 .. 8)
    int32_t k;        // row length = activation row length
    int32_t ldo[3];   // output row stride in floats: out[m][t * ldo[m] + r]
    int32_t n_mat;    // matrices 1 .. 3 (not read by gateup)
    int32_t gelu;     // gateup activation: 0 SiLU, other GELU (tanh form)
};

// The one parameter of k_prep (bias, q/k norm, rotary embedding, KV-cache write).
struct PrepArgs {
    uint64_t q;          // f32 [token][n_q][hd], rotated in place
    uint64_t k;          // f32 [token][kv_dim]
    uint64_t v;          // f32 [token][kv_dim]
    uint64_t k_cache;    // fp16 [pos][n_kv][hd] from cache_off
    uint64_t v_cache;
    uint64_t q_bias;     // 0 = none; n_q * hd values
    uint64_t k_bias;     // 0 = none; kv_dim values
    uint64_t v_bias;     // 0 = none
    uint64_t q_norm;     // 0 = none; hd values shared by all heads
    uint64_t k_norm;     // 0 = none
    uint64_t rope_freq;  // f32 [n_rot / 2] angular frequency per pair
    uint64_t pos;        // device i32: start position of the batch (ids[0])
    int32_t n_q;
    int32_t n_kv;
    int32_t hd;          // head dimension
    int32_t n_rot;       // rotated dimensions
    int32_t neox;        // 0: pairs (2j, 2j+1); other: pairs (j, j + n_rot / 2)
    int32_t kv_dim;      // n_kv * hd
    uint64_t cache_off;  // element offset of the layer in both caches
    float eps;           // of the q and k norms
};

// The one parameter of k_attn (one query head of one token against the cache).
struct AttnArgs {
    uint64_t q;        // f32 prepared queries [token][n_q][hd]
    uint64_t k_cache;  // fp16
    uint64_t v_cache;  // fp16
    uint64_t out;      // f32 [token][n_q][hd]
    uint64_t pos;      // device i32: start position of the batch
    int32_t n_q;
    int32_t n_kv;
    int32_t hd;
    int32_t kv_dim;
    int32_t window;      // sliding-window length, 0 = full causal attention
    uint64_t cache_off;  // element offset of the layer in both caches
    float scale;         // applied to the queries
};

// The one parameter of k_gemm and k_gemm_wg: c[i * ldc + j] (+)= sum_t a[i][t] * w[j][t].
struct GemmArgs {
    uint64_t a;  // fp16 activations, m rows of k values
    uint64_t w;  // fp16 weight copy, n rows of k values
    uint64_t c;  // f32 result
    int32_t m;
    int32_t n;
    int32_t k;
    int32_t ldc;          // result row stride in floats
    uint32_t accumulate;  // 0 store, other add
};

static_assert(sizeof(Mat) == 48 && offsetof(Mat, rows) == 32 && offsetof(Mat, blocks_per_row) == 44);
static_assert(sizeof(MqArgs) == 216 && offsetof(MqArgs, out) == 144 && offsetof(MqArgs, xq) == 168 &&
              offsetof(MqArgs, n_tok) == 184 && offsetof(MqArgs, ldo) == 192 && offsetof(MqArgs, gelu) == 208);
static_assert(sizeof(PrepArgs) == 136 && offsetof(PrepArgs, n_q) == 96 && offsetof(PrepArgs, cache_off) == 120 &&
              offsetof(PrepArgs, eps) == 128);
static_assert(sizeof(AttnArgs) == 80 && offsetof(AttnArgs, n_q) == 40 && offsetof(AttnArgs, cache_off) == 64 &&
              offsetof(AttnArgs, scale) == 72);
static_assert(sizeof(GemmArgs) == 48 && offsetof(GemmArgs, m) == 24 && offsetof(GemmArgs, accumulate) == 40);

// Launch facts the host needs about the kernels' own shared memory.
// k_attn declares 8,448 bytes of static shared memory (an [8][256] f32 value-sum array and two
// 32-entry reduction arrays) on top of its (hd + context) * 4 dynamic bytes; a launch needs both
// within the kernel's limit.
inline constexpr uint32_t kAttnStaticSmemBytes = 8448;
inline constexpr uint32_t kGemmSmemBytes = 61440;      // k_gemm dynamic shared memory
inline constexpr uint32_t kGemmWgSmemBytes = 132096;   // k_gemm_wg dynamic shared memory
inline constexpr uint32_t kGemmThreads = 256;          // both GEMMs: exactly 256 threads, 128 x 128 tiles

}  // namespace orvo

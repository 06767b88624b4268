#pragma once

// The GPU engine of one model session: the bound driver and device, the kernel module with
// every kernel handle, all weights in their device layouts, the RoPE tables, the fp16 KV
// cache, fixed working buffers, pinned staging buffers and the CUDA-graph slots.
// `cuda_engine_init` builds it in one pass and either returns a complete engine or releases
// whatever it had acquired; `cuda_engine_deinit` releases a complete one.
//
// All device memory comes from `cuda_alloc`, is listed in `allocations` in allocation order
// and is freed only by the teardown.
//
// Threads: the set-up runs on the loading thread; afterwards one thread at a time drives the
// engine (the forward entry makes the context current on the calling thread).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "cuda/driver.h"
#include "cuda/kernels/kernel_args.h"
#include "model/gguf.h"
#include "model/model_config.h"

namespace orvo {

// Rows of the largest step (the id buffer and the activation buffers hold this many) and of
// the largest mat-vec batch (quantized activations and logits hold this many).
inline constexpr uint64_t kCudaMaxStepTokens = 256;
inline constexpr uint64_t kCudaMaxMatvecTokens = 8;

// One uploaded weight matrix.
struct CudaMatrix {
    Mat mat{};               // the descriptor the kernels receive
    CUdeviceptr fp16 = 0;    // rows x cols fp16 copy for the prefill GEMMs; 0 until built
    uint32_t host_type = 0;  // mat.type, for host code
};

// The weights of one transformer block. Optional vectors are 0 when absent.
struct CudaLayer {
    CUdeviceptr attn_norm = 0;
    CudaMatrix wq, wk, wv;
    CUdeviceptr bq = 0, bk = 0, bv = 0;
    CUdeviceptr q_norm = 0, k_norm = 0;
    CudaMatrix wo;
    CUdeviceptr ffn_norm = 0;
    CUdeviceptr post_attn_norm = 0, post_ffn_norm = 0;  // gemma3 only
    CudaMatrix gate, up, down;
};

// Sizes of the model as the engine uses them.
struct CudaDims {
    uint64_t E = 0;    // embedding length
    uint64_t H = 0;    // query heads
    uint64_t Hkv = 0;  // key/value heads
    uint64_t D = 0;    // head size
    uint64_t Qd = 0;   // H * D
    uint64_t KVd = 0;  // Hkv * D
    uint64_t F = 0;    // feed-forward length
    uint64_t M = 0;    // max(E, Qd, F)
    uint64_t V = 0;    // vocabulary
    uint64_t L = 0;    // layers
};
CudaDims cuda_dims(const ModelConfig& config);

struct CudaEngine {
    uint64_t ctx = 0;  // context length: positions per layer in the KV cache
    ModelConfig config;
    const IoContext* io = nullptr;
    CudaDriver driver;           // device, name, context, sm_count, compute capability filled
    bool driver_loaded = false;  // only then does the teardown touch the driver
    CUmodule module = nullptr;
    CUstream stream = nullptr;   // the engine's only stream, non-blocking

    CUfunction k_embed = nullptr, k_rmsnorm = nullptr, k_norm_quant = nullptr, k_to_half = nullptr;
    CUfunction k_act_mul = nullptr, k_rmsnorm_add = nullptr, k_addnorm_quant = nullptr, k_dequant_f16 = nullptr;
    CUfunction k_prep = nullptr, k_attn = nullptr, k_gemm = nullptr;
    CUfunction k_gemm_wg = nullptr;  // only on devices of compute capability 9.0
    CUfunction mq_kernels[kWeightTypeCount][kMqOpCount][kMqShapeCount] = {};

    CudaMatrix token_embd;
    CudaMatrix output;             // a copy of token_embd (same planes) when the file has none
    CUdeviceptr output_norm = 0;
    std::vector<CudaLayer> layers;
    CUdeviceptr rope_freq = 0;     // f32 [R/2], every layer but gemma3's sliding ones
    CUdeviceptr rope_freq_swa = 0; // gemma3 sliding-window layers

    std::vector<CUdeviceptr> allocations;
    std::array<CUgraphExec, 27> graph_execs{};  // index tokens * 3 + mode, tokens 1..8
    uint64_t act_row_offset = 0;  // first xq/xds row a mat-vec reads; 0 outside a step
    bool fp16_weights = false;    // the prefill fp16 copies are complete

    // Working buffers (device).
    CUdeviceptr x = 0;             // f32 [256][E] residual stream
    CUdeviceptr x_alt = 0;         // f32 [256][E] second residual buffer (gemma3 decode)
    CUdeviceptr xn = 0;            // f32 [256][E]
    CUdeviceptr xq = 0;            // i8 [8][M] quantized activations
    CUdeviceptr xds = 0;           // f32 pairs [8][M/32] {scale, sum}
    CUdeviceptr x_half = 0;        // fp16 [256][M] GEMM input
    CUdeviceptr q = 0;             // f32 [256][Qd]
    CUdeviceptr k = 0, v = 0;      // f32 [256][KVd]
    CUdeviceptr att = 0;           // f32 [256][Qd]
    CUdeviceptr ffn_gate_out = 0;  // f32 [256][F]
    CUdeviceptr ffn_up_out = 0;    // f32 [256][F]
    CUdeviceptr logits_dev = 0;    // f32 [8][V]
    CUdeviceptr ids_dev = 0;       // 32-bit [1 + 256]: start position, token ids
    CUdeviceptr k_cache = 0;       // fp16 [L][ctx][KVd]
    CUdeviceptr v_cache = 0;

    // Pinned host buffers (reclaimed with the context).
    uint32_t* ids_host = nullptr;   // [1 + 256]
    float* logits_host = nullptr;   // [8][V]
    std::span<float> logits_row;    // row 0 (V values)
    std::span<float> logits_rows;   // all 8 rows
};

// The context length the engine uses: min(requested, trained) when a length is requested,
// else min(trained, 4096).
uint64_t cuda_context_length(uint64_t requested, uint64_t trained);

// Whether the set-up builds the fp16 prefill copies: policy 2 (off) never, 1 (on) always, 0
// (auto) when the copies of all layer matrices take at most 20 GiB (`bytes`).
bool cuda_fp16_cache_wanted(uint8_t policy, uint64_t bytes);

// Whether the GPU engine serves this configuration: llama/mistral, qwen2, qwen3 and gemma3
// (gemma3 without per-layer inputs or logit soft-capping), head size at most 256 and a
// multiple of 32, heads a multiple of the KV heads, the same KV head count in every layer.
bool cuda_accepts_config(const ModelConfig& config);

// Builds the engine for `file`. Reads the process-wide fp16 policy (gpu_fp16_policy) and the
// ORVO_CUDA_* environment. Errors: those of read_model_config; UnsupportedOnGpu (refused
// before the driver is touched, no line); NoCudaDevice (no driver, no device, or a failing
// device-binding call, which is reported); CudaError (module, stream, kernels, launches);
// the weight upload's MissingTensor, UnsupportedQuantType, UnsupportedShape, BadTensorShape,
// BadNormTensor; OutOfMemory; a requested diagnostic's error. On failure nothing of the engine
// remains (device memory, context reference and library are released).
Result<CudaEngine> cuda_engine_init(const IoContext& io, const GgufFile& file, uint64_t requested_ctx);

// Releases a record that cuda_engine_init returned (or built part of). Once per record.
void cuda_engine_deinit(CudaEngine& engine);

// Fills the kernel handles from `module`. A missing required kernel writes the failure line
// and "kernel not found: <name>" and gives CudaError; k_gemm_wg is looked up only at compute
// capability 9.0, and its absence there is reported but not an error. A k_gemm_wg that the
// driver built from the image's PTX (PTX version below 9.0: the empty entry), or whose origin
// cannot be read, is left null with the info line "k_gemm_wg not used: <why>; prefill GEMMs
// use k_gemm".
Status cuda_load_kernels(CudaEngine& engine);

// Info line "CUDA engine on <name> (<sms> SMs): <layers> layers, ctx <ctx>, fp16 prefill
// weights <on|off>".
void log_cuda_engine_ready(std::string_view name, uint64_t sm_count, uint64_t layers, uint64_t ctx, bool fp16);
// Info line "fp16 weight cache disabled: <Name>".
void log_fp16_cache_disabled(EngineError error);
// Plain line "formats: wq=.. wk=.. wv=.. wo=.. gate=.. up=.. down=.. embd=.. out=..".
void log_cuda_weight_formats(const std::array<uint32_t, 9>& types);
// Error line "kernel not found: <name>".
void log_kernel_not_found(std::string_view name);

// Weight type names of the format line and the self-test: "q4_k", "q6_k", "q8_0", "q4_0",
// "q5_k", "q4_1", "q5_0", "q5_1" by kernel weight type code.
std::string_view cuda_weight_type_name(uint32_t type);

// --- device memory and weight upload ---

// cuMemAlloc of max(bytes, 16), recorded in `allocations`. Errors: OutOfMemory (the driver's
// out-of-memory result, no line; or the list cannot grow, the block then freed at once);
// CudaError (reported under "cuMemAlloc").
Result<CUdeviceptr> cuda_alloc(CudaEngine& engine, uint64_t bytes);
// cuda_alloc, then a synchronous upload of `bytes` from `host`.
Result<CUdeviceptr> cuda_alloc_upload(CudaEngine& engine, const void* host, uint64_t bytes);
// An F32 vector tensor of exactly `len` values, uploaded byte for byte. Errors: MissingTensor
// (absent), BadNormTensor (not F32 or not `len` values), allocation and copy errors. No line.
Result<CUdeviceptr> cuda_upload_vector(CudaEngine& engine, const GgufFile& file, std::string_view name, uint64_t len);

// The expected shape of a matrix: `cols` exactly; `rows` exactly, or at least `rows` when
// `rows_at_least` (embedding and output may be padded past the vocabulary; the descriptor
// then covers the first `rows` only).
struct CudaMatrixShape {
    uint64_t cols = 0;
    uint64_t rows = 0;
    bool rows_at_least = false;
};
// A weight matrix in the kernels' device layout. Errors, in the order checked: MissingTensor
// ("missing tensor: <name>"); UnsupportedQuantType ("tensor <name>: type <T> is not supported on
// the CUDA engine"); UnsupportedShape (row length not a whole number of blocks or of 32
// values, no line); BadTensorShape (not the model's shape, the loader's shape line);
// OutOfMemory; CudaError.
Result<CudaMatrix> cuda_upload_matrix(CudaEngine& engine, const GgufFile& file, std::string_view name,
                                      CudaMatrixShape shape);

// The kernel weight type of a GGUF tensor type, or -1 when there is no GPU layout for it.
int cuda_weight_type_of(uint32_t gguf_type);

// "tensor <name>: type <type> is not supported on the CUDA engine" (error line).
void log_tensor_not_on_cuda(std::string_view name, std::string_view type_name);

}  // namespace orvo

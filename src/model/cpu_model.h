#pragma once

// The CPU engine's model: weight views into the mapped GGUF file, the KV cache, the recurrent
// state of delta-rule layers and every scratch buffer of the forward pass, sized at load for
// batches of up to 32 rows (more once `reserve_batch_rows` grows them for image rows).
//
// Ownership: a `CpuModel` owns its buffers (caches, scratch rows, tables, the activation
// record) and its layer array; weight views point into the `GgufFile`, which the caller keeps
// open while the model lives; the worker pool is borrowed.
// Threads: one forward pass at a time per model (the caller serialises); the pool threads of
// that pass share the buffers by disjoint row or head ranges.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "cpu/quantize.h"
#include "cpu/weight_matrix.h"
#include "cpu/worker_pool.h"
#include "model/buffer.h"
#include "model/gguf.h"
#include "model/model_config.h"

namespace orvo {

// Rows of one forward pass as loaded: the prefill chunk, and the largest batch until
// `reserve_batch_rows` makes room for more (an image's rows go through one pass).
inline constexpr uint64_t kCpuBatchRows = 32;

// The layer range a node computes: [first, end) (end clipped to the layer count), and whether
// it computes the final norm and the logits (a local model and a link coordinator do; a link
// worker does not).
struct LayerRange {
    uint64_t first = 0;
    uint64_t end = UINT64_MAX;
    bool owns_output = true;
};

// The weights and geometry of one layer. Views are empty when the tensor is absent.
struct CpuLayer {
    // Gemma geometry (valid when `has_layer_geometry`).
    uint64_t head_size = 0;
    uint64_t n_kv_heads = 0;  // this layer's KV heads (a sharing layer: its source's)
    uint64_t q_width = 0;
    uint64_t kv_width = 0;
    uint64_t kv_offset = 0;  // values into k_cache / v_cache of the region this layer reads
    uint64_t ffn_width = 0;
    VectorView post_attention_norm, post_ffw_norm;
    VectorView post_norm;             // gemma4 with per-layer inputs (gemma3: the ffn_norm view)
    WeightMatrix inp_gate, proj;      // gemma4 with per-layer inputs (gemma3: copies of the token
                                      // embedding view)
    float output_scale = 1.0f;
    bool sliding = false;
    bool owns_kv = false;
    bool value_from_key = false;  // gemma4: no value projection; V is the raw K projection
    bool has_layer_geometry = false;

    // Delta-rule (qwen35 linear) layers.
    uint64_t linear_index = 0;
    WeightMatrix attn_qkv, attn_gate, ssm_alpha, ssm_beta, ssm_out;
    VectorView ssm_conv1d, ssm_dt_bias, ssm_a, ssm_norm;
    bool is_linear = false;

    VectorView attn_norm, attn_norm_bias, ffn_norm_bias;
    WeightMatrix attn_q, attn_k, attn_v;
    VectorView attn_q_bias, attn_k_bias, attn_v_bias;
    VectorView attn_q_norm, attn_k_norm;
    WeightMatrix attn_output;
    VectorView ffn_norm;
    WeightMatrix ffn_gate, ffn_up, ffn_down;
};

// Key and value rows of one gemma4 KV-owning layer that a remote forward must carry.
struct SharedKvRows {
    uint64_t layer = 0;
    std::span<const float> k;  // n x that layer's kv width, starting at the batch's first position
    std::span<const float> v;
};

// What the forward pass hands to the remote-forward hook besides the hidden rows.
struct RemoteForwardExtras {
    std::span<const uint32_t> ids;           // the batch's ids (gemma4), else empty
    std::span<const SharedKvRows> shared_kv; // at most two entries (gemma4), else empty
};

// The seam through which a split model hands its hidden rows to the layers that run elsewhere.
// `fn` rewrites x (n rows of n_embd values) with the rows after the remote layers (all rows, or
// at least the last in mode 1) and returns success or the link's error.
struct RemoteForwardHook {
    void* context = nullptr;
    Status (*fn)(void* context, float* x, uint64_t count, uint64_t n, uint64_t position, uint8_t mode,
                 bool image, const RemoteForwardExtras& extras) = nullptr;
    bool enabled = false;
};

// Stage accumulators, in the order the benchmark prints them.
enum Stage : unsigned { kStageEmbed, kStageNormQuant, kStageQkv, kStageRopeKv, kStageAttn, kStageWo,
                        kStageGateUp, kStageDown, kStageLogits, kStageOther, kStageCount };

struct CpuModel {
    ModelConfig config{};
    uint64_t n_ctx = 0;
    WorkerPool* pool = nullptr;  // borrowed

    WeightMatrix token_embd;
    VectorView output_norm, output_norm_bias;
    WeightMatrix output;  // "output.weight", or the token embedding when the file ties them
    std::vector<CpuLayer> layers;
    uint64_t first_layer = 0, end_layer = 0;
    uint64_t batch_rows = kCpuBatchRows;  // rows the scratch buffers hold (the largest batch)
    bool skip_output = false;   // a link worker: the pass ends after its last layer

    // Widest head of any layer (head_dim, or key_length_swa when larger on gemma models).
    uint64_t max_head = 0;
    // Values of the logits row the output matrix writes (its rows, >= n_vocab); the first
    // n_vocab are the vocabulary's logits.
    uint64_t output_rows = 0;

    // RoPE: inverse frequencies and the per-batch tables (standard family: rope_dims / 2 per
    // row; gemma: sliding and full tables of half a head per row).
    F32Buffer inv_freq, rope_cos, rope_sin;
    F32Buffer rope_cos_swa, rope_sin_swa, rope_cos_full, rope_sin_full;

    // KV cache, f32: standard family [layer][pos][kv_head][head_dim]; gemma: packed regions
    // of KV-owning layers, [pos][kv_head][head_size] each, found through CpuLayer::kv_offset.
    F32Buffer k_cache, v_cache;

    // Scratch rows, `batch_rows` rows each.
    F32Buffer x_rows;             // n_embd: the residual stream
    F32Buffer work_a, work_b;     // max(n_embd, n_head * max_head)
    F32Buffer q_rows;             // n_head * max_head * query_factor
    F32Buffer k_rows, v_rows;     // n_head_kv * max_head
    F32Buffer ffn_gate_rows, ffn_up_rows;  // n_ff
    F32Buffer scores;             // max(n_head, batch_attention_score_rows(threads)) * n_ctx
    QuantActivations activations;
    // The rows last quantized into `activations` and their width.
    const float* quantized_rows = nullptr;
    uint64_t quantized_width = 0;
    F32Buffer logits;             // output_rows values

    // qwen35.
    F32Buffer q_gate_rows, q_only_rows;   // n_head * head_dim
    F32Buffer ssm_qkv_rows, ssm_z_rows, ssm_beta_rows, ssm_alpha_rows, ssm_conv_scratch, ssm_out_rows;
    F32Buffer ssm_conv_state;  // [linear layer][conv_kernel - 1][C]
    F32Buffer ssm_state;       // [linear layer][value head][d_k][d_v]
    uint64_t linear_layer_count = 0;

    // gemma4 per-layer inputs.
    WeightMatrix per_layer_token_embd, per_layer_model_proj;
    VectorView per_layer_proj_norm, rope_freqs;
    F32Buffer per_layer_rows, per_layer_scratch, per_layer_inputs;

    // Rows that replace the token embeddings in the next forward pass (consumed and cleared by
    // it): `input_rows` (link worker, gemma3 image rows through the generator) and
    // `image_rows` (gemma: the batch attends both ways within itself).
    std::span<const float> input_rows;
    std::span<const float> image_rows;

    RemoteForwardHook remote_forward;

    // Assistant drafter capture (allocated by enable_draft_capture).
    F32Buffer capture_hidden;   // batch_rows x n_embd final-normed hidden rows
    F32Buffer capture_logits;   // 8 x output_rows
    uint32_t computed_rows = 0; // bit i: capture_logits row i is valid
    bool capture_enabled = false;

    bool profiling = false;
    std::array<uint64_t, kStageCount> stage_ns{};
    uint64_t last_mark_ns = 0;

    uint64_t n_vocab() const { return config.n_vocab; }
};

// Builds the CPU model of `file` for the layer range `range` (every layer is bound; only the
// range is computed). `requested_ctx` 0 means min(context_length, 4096); otherwise it is
// clipped to context_length. Errors: those of read_model_config; BadRange (empty range);
// MissingTensor, UnsupportedQuantType, BadTensorShape (logged), BadNormTensor; BadModelConfig
// for a configuration whose sizes the engine cannot run (zero heads, heads that do not group,
// activation widths that are not whole blocks of 32, rotary or delta-rule sizes beyond the
// operators' limits, shared-KV layers without a matching source, a layer count beyond the
// layers the file has tensors for, logged); OutOfMemory. Every size that sizes a buffer is
// checked against the file's tensors before anything is allocated (gemma: the feed-forward
// buffers take the widest layer's width, which becomes config.n_ff). On failure nothing
// remains allocated. `file` must outlive the model.
Result<std::unique_ptr<CpuModel>> load_cpu_model(const GgufFile& file, WorkerPool* pool, uint64_t requested_ctx,
                                                 LayerRange range);

// Grows every row buffer so that one forward pass may hold `rows` rows (an image's embedding
// rows are one pass). Nothing changes when the model already holds that many; OutOfMemory
// keeps the earlier capacity.
Status reserve_batch_rows(CpuModel& model, uint64_t rows);

// Allocates the drafter capture buffers once (a second call does nothing). NotSupported for
// qwen35; OutOfMemory (nothing changed) when an allocation fails.
Status enable_draft_capture(CpuModel& model);

// Checks the configuration values that size buffers, divide or index fixed vectors.
// BadModelConfig when the CPU engine cannot run the model.
Status check_model_geometry(const ModelConfig& c);

}  // namespace orvo

#pragma once

// The assistant drafter of a Gemma 4 model: a small "gemma4-assistant" GGUF whose layers attend
// over the KV cache of the target model's last two KV-owning layers.
//
// Ownership: the DraftModel owns its own GgufFile (views point into it), its layer array and
// its scratch rows; it borrows the target CpuModel and the pool, so it must be freed before
// the target. Threads: used by the generating thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "cpu/quantize.h"
#include "cpu/weight_matrix.h"
#include "cpu/worker_pool.h"
#include "model/buffer.h"
#include "model/cpu_model.h"
#include "model/gguf.h"

namespace orvo {

struct DraftLayer {
    uint64_t head_dim = 0;
    uint64_t q_width = 0;
    VectorView attn_norm, attn_q_norm;
    WeightMatrix attn_q, attn_output;
    VectorView post_attention_norm, ffn_norm;
    WeightMatrix ffn_gate, ffn_up, ffn_down;
    VectorView post_ffw_norm;
    uint64_t kv_offset = 0;  // the bound target layer's KV region
    uint64_t kv_width = 0;
    float output_scale = 1.0f;
    bool sliding = false;
};

struct DraftModel {
    WeightMatrix pre_projection;   // n_embd rows x 2 * n_embd_out
    VectorView rope_freqs;         // head_dim / 2 (the target's head_dim)
    WorkerPool* pool = nullptr;    // borrowed
    CpuModel* target = nullptr;    // borrowed; outlives the drafter
    uint64_t n_embd = 0;
    uint64_t n_embd_out = 0;
    uint64_t n_head = 0;
    uint64_t n_vocab = 0;
    uint64_t n_ff_max = 0;
    F32Buffer att_scores;          // target n_ctx x n_head
    uint64_t sliding_window = 0;
    std::vector<DraftLayer> layers;
    WeightMatrix token_embd;       // n_vocab x n_embd (also the output head)
    VectorView output_norm;
    WeightMatrix post_projection;  // n_embd_out rows x n_embd
    F32Buffer rope_sin_swa, rope_sin, rope_cos_swa, rope_cos;
    QuantActivations acts;         // one column
    std::array<F32Buffer, 10> work_rows;
    float norm_eps = 1e-6f;
    GgufFile gguf;                 // declared last so the views above die before the mapping
};

// Loads the drafter at `path` for `target` (a gemma4 CpuModel). Errors: those of open_gguf;
// UnsupportedArchitecture (not "gemma4-assistant"); NotSupported (target not gemma4);
// MissingMetadata; DrafterTargetMismatch; BadTensorShape; MissingTensor; BadNormTensor; the
// weight-view errors; OutOfMemory. Nothing remains on failure.
Result<std::unique_ptr<DraftModel>> load_draft_model(const IoContext& io, const std::string& path, CpuModel* target,
                                                     WorkerPool* pool);

// True for names that may hold a drafter: at most 256 bytes and containing "mtp", "assistant"
// or "draft" in any letter case.
bool is_draft_model_name(std::string_view name);

}  // namespace orvo

#pragma once

// The CPU forward pass: a batch of up to 32 consecutive tokens through the local layers of a
// CpuModel, writing the KV cache (and advancing the recurrent state of delta-rule layers), and
// leaving the last row's logits, every row's final-normed hidden rows for lazy logits, or
// nothing, as the output mode asks.
//
// Threads: one pass at a time per model; the pass drives the model's worker pool with one
// parallel launch at a time. Nothing here allocates.

#include <cstdint>
#include <span>

#include "common/error.h"
#include "model/cpu_model.h"
#include "model/session.h"

namespace orvo {

// Output modes (low two bits of `mode`).
inline constexpr uint8_t kOutputHidden = 0;    // hidden rows only
inline constexpr uint8_t kOutputLastRow = 1;   // logits of the last row into model.logits
inline constexpr uint8_t kOutputAllRows = 2;   // every row's logits on demand (compute_logits_row)

// Runs ids[0 .. n) at cache positions [position, position + n). n is 1 to 32; ids must be
// below the vocabulary size (rows handed in through input_rows / image_rows replace the
// embeddings). Errors: BadBatch (n of 0 or above 32), ContextFull (position + n > n_ctx); in
// both cases nothing is touched; or the error of the remote-forward hook.
Status cpu_forward(CpuModel& model, const uint32_t* ids, uint64_t n, uint64_t position, uint8_t mode);

// The logits of row i of the last output-mode-2 pass (draft capture on, i < 8), computed on
// first request and kept until the next pass.
std::span<const float> compute_logits_row(CpuModel& model, uint64_t row);

// One forward pass on the session's active engine: output mode 1 when `want_logits`, else 0.
Status forward_batch(ModelSession& session, const uint32_t* ids, uint64_t n, uint64_t position, bool want_logits);

// The last row's logits of the session's active engine (n_vocab values) after a forward with
// logits.
std::span<const float> engine_logits(ModelSession& session);

// The context length of the session's active engine.
uint64_t engine_context(const ModelSession& session);

}  // namespace orvo

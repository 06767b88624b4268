#pragma once

// The gated delta-rule operator: the recurrent core of linear-attention layers. For one token
// it updates each value head's state matrix S (d_k rows x d_v columns) and reads the head's
// output from the new state:
//   S <- g S;  S <- S + k^ (beta (v - S^T k^))^T;  o = S^T q^ / sqrt(d_k);
//   out = silu(z) * RMSNorm(o) * w
// with q^, k^ the L2-normalised query and key heads, beta = sigmoid(beta logit) and
// g = exp(softplus(alpha + dt_bias) * A).
//
// Heads are independent: a task updates only its own heads' state and output values, so the
// heads of one token may run on different threads. Tokens must run one after another. Nothing
// here fails or allocates; the caller keeps the shape within `delta_rule_shape_supported`.

#include <cstdint>

#include "cpu/worker_pool.h"

namespace orvo {

// Largest key or value head dim the operator's per-call working vectors hold.
inline constexpr uint64_t kDeltaRuleMaxHeadDim = 256;

// True when the operator can run heads of this shape (1 <= d_k, d_v <= 256; any d_v in that
// range, the state columns past the last block of 16 are handled one by one). Loaders refuse
// models that fail it.
bool delta_rule_shape_supported(uint64_t d_k, uint64_t d_v);

// One token of one linear-attention layer.
struct DeltaRuleJob {
    uint64_t d_k = 0;  // key (and query) head dim
    uint64_t n_k = 0;  // key heads (value head h uses key head h mod n_k)
    uint64_t n_v = 0;  // value heads: the operator's heads
    uint64_t d_v = 0;  // value head dim (inner size / n_v)
    float eps = 0.0f;  // the model's norm epsilon (L2 normalisation and output norm)
    const float* dt_bias = nullptr;      // [n_v]
    const float* a = nullptr;            // [n_v], used as stored
    const float* norm_weight = nullptr;  // [d_v], shared by all heads
    float* state = nullptr;              // [n_v][d_k][d_v], read and updated
    const float* qkv = nullptr;          // [n_k * d_k queries | n_k * d_k keys | n_v * d_v values]
    const float* beta = nullptr;         // [n_v] beta logits
    const float* alpha = nullptr;        // [n_v] decay inputs
    const float* gate = nullptr;         // [n_v * d_v] output gate z
    float* out = nullptr;                // [n_v * d_v]
};

// Value heads [begin, end); begin = end does nothing. A shape outside
// `delta_rule_shape_supported` (or n_k = 0) writes zero outputs and leaves the state alone.
void delta_rule_heads(const DeltaRuleJob& job, uint64_t begin, uint64_t end);

// Pool task over value heads; `context` points at a DeltaRuleJob.
void delta_rule_heads_task(void* context, uint64_t begin, uint64_t end);

// Every value head of the token, one head per chunk on the pool (on the calling thread when
// there is one head or one thread).
void run_delta_rule_heads(WorkerPool& pool, const DeltaRuleJob& job);

}  // namespace orvo

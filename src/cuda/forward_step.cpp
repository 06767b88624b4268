// One forward step of a dense transformer on the GPU: a fixed sequence of launches whose
// host-side values depend only on the engine, the token count and the output mode (the start
// position and the ids are read by the kernels from ids_dev), so a captured step is valid at
// every position.

#include <cmath>

#include "cuda/diagnostics.h"
#include "cuda/forward.h"
#include "cuda/gemm.h"
#include "cuda/launch.h"

namespace orvo {

namespace {

// Per-layer attention settings.
struct LayerAttention {
    // Base of the rotary frequency table for this layer: rope_freq_swa on sliding layers,
    // rope_freq on all others.
    CUdeviceptr rope;
    // 0 on layers without a sliding window; the configured sliding_window on sliding layers.
    int32_t window;
    // Where this layer's slice of k_cache and v_cache begins: i * ctx * KVd, so with ctx 4096 and
    // KVd 512 layer 3 starts at 6,291,456.
    uint64_t cache_off;
};

// Per-step launch builder: holds the engine and the values fixed for one step. Each method
// enqueues its launches on the engine's stream in order and returns the first failing Status
// without enqueuing more.
struct Step {
    CudaEngine& e;
    CudaDims d;
    uint64_t n;
    bool gemma3;
    bool prefill;       // more than 8 tokens: GEMMs on the fp16 copies
    bool separate_norm; // every pre-norm is its own launch (not fused into the previous post-norm)

    // The initializer_list's array lives until the end of the full expression of the call, so the
    // span handed to cuda_launch_matvec stays valid for that call; all targets share one input of
    // length k.
    Status matvec(std::initializer_list<MatvecTarget> targets, uint64_t k, uint32_t op, uint64_t tokens) {
        return cuda_launch_matvec(e, std::span<const MatvecTarget>(targets.begin(), targets.size()), k, tokens, op);
    }
    // Only layers 0 and 1 are passed on to cuda_trace_tensor.
    void trace(uint64_t layer, const char* name, CUdeviceptr p, uint64_t count) {
        if (layer < 2) cuda_trace_tensor(e, name, p, count);
    }

    // Gathers each token's embedding row into x on a grid of ceil(E/256) blocks per token, e.g. E
    // = 2048 gives 8 by n blocks of 256 threads. Gemma 3 scales by sqrt(E), e.g. 48 for E = 2304.
    Status embed() {
        Mat emb = e.token_embd.mat;
        uint32_t width = static_cast<uint32_t>(d.E), tokens = static_cast<uint32_t>(n);
        float scale = gemma3 ? std::sqrt(static_cast<float>(d.E)) : 1.0f;
        void* params[] = {&emb, &e.ids_dev, &e.x, &width, &tokens, &scale};
        if (auto s = cuda_launch_kernel(e, e.k_embed, (d.E + 255) / 256, n, 256, 0, params); !s) return s;
        cuda_trace_tensor(e, "embed", e.x, n * d.E);
        return {};
    }

    // Two launches: k_prep receives q, k, v, their biases and norms, the rotary table and this
    // layer's cache slice, on H + 2*Hkv blocks per token with D*4 bytes of shared memory; k_attn
    // reads q and the cache slice and writes att.
    Status attention(uint64_t i, const CudaLayer& L, const LayerAttention& a) {
        PrepArgs prep{};
        prep.q = e.q;
        prep.k = e.k;
        prep.v = e.v;
        prep.k_cache = e.k_cache;
        prep.v_cache = e.v_cache;
        prep.q_bias = L.bq;
        prep.k_bias = L.bk;
        prep.v_bias = L.bv;
        prep.q_norm = L.q_norm;
        prep.k_norm = L.k_norm;
        prep.rope_freq = a.rope;
        // The position is not a host value: kernels read it from the first word of ids_dev, so a
        // captured graph replays correctly at any position.
        prep.pos = e.ids_dev;
        prep.n_q = static_cast<int32_t>(d.H);
        prep.n_kv = static_cast<int32_t>(d.Hkv);
        prep.hd = static_cast<int32_t>(d.D);
        prep.n_rot = static_cast<int32_t>(e.config.rope_dims);
        // Only bit 0 of rope_halves selects the neox layout.
        prep.neox = e.config.rope_halves & 1;
        prep.kv_dim = static_cast<int32_t>(d.KVd);
        prep.cache_off = a.cache_off;
        prep.eps = e.config.norm_eps;
        void* prep_params[] = {&prep};
        if (auto s = cuda_launch_kernel(e, e.k_prep, d.H + 2 * d.Hkv, n, 128, static_cast<unsigned>(d.D * 4),
                                        prep_params);
            !s)
            return s;

        AttnArgs attn{};
        attn.q = e.q;
        attn.k_cache = e.k_cache;
        attn.v_cache = e.v_cache;
        attn.out = e.att;
        attn.pos = e.ids_dev;
        attn.n_q = static_cast<int32_t>(d.H);
        attn.n_kv = static_cast<int32_t>(d.Hkv);
        attn.hd = static_cast<int32_t>(d.D);
        attn.kv_dim = static_cast<int32_t>(d.KVd);
        attn.window = a.window;
        attn.cache_off = a.cache_off;
        // Gemma 3 takes its scale from the config; the others use 1/sqrt(D), about 0.0884 for D =
        // 128.
        attn.scale = gemma3 ? e.config.attention_scale : 1.0f / std::sqrt(static_cast<float>(d.D));
        void* attn_params[] = {&attn};
        // Prefill steps use half the threads per head: D*2 instead of D*4, e.g. 256 instead of 512
        // for D = 128.
        const unsigned threads = static_cast<unsigned>(d.D * (prefill ? 2 : 4));
        // Shared memory grows with the context: (ctx + D) * 4 bytes, e.g. 16,896 for ctx 4096 and
        // D 128.
        if (auto s = cuda_launch_kernel(e, e.k_attn, d.H, n, threads, static_cast<unsigned>((e.ctx + d.D) * 4),
                                        attn_params);
            !s)
            return s;
        trace(i, "q_rot", e.q, n * d.Qd);
        trace(i, "att", e.att, n * d.Qd);
        return {};
    }

    Status layer(uint64_t i) {
        const CudaLayer& L = e.layers[i];
        // Only the first 64 layers can be marked sliding, and only on Gemma 3.
        const bool sliding = gemma3 && i < 64 && e.config.sliding_layers[i];
        const LayerAttention a{sliding ? e.rope_freq_swa : e.rope_freq,
                               sliding ? static_cast<int32_t>(e.config.sliding_window) : 0, i * e.ctx * d.KVd};
        // The pre-norm of the next layer, or output_norm after the last; the fused Gemma 3 decode
        // path applies it, so the next layer and logits() can skip their own norm.
        const CUdeviceptr next_norm = i + 1 < e.layers.size() ? e.layers[i + 1].attn_norm : e.output_norm;

        // q, k, v
        if (prefill) {
            // One rmsnorm writes both xn and the fp16 x_half that the three GEMMs read.
            if (auto s = cuda_launch_rmsnorm(e, e.x, L.attn_norm, e.xn, e.x_half, n, d.E); !s) return s;
            if (auto s = cuda_launch_gemm(e, L.wq, e.x_half, e.q, d.Qd, n, false); !s) return s;
            if (auto s = cuda_launch_gemm(e, L.wk, e.x_half, e.k, d.KVd, n, false); !s) return s;
            if (auto s = cuda_launch_gemm(e, L.wv, e.x_half, e.v, d.KVd, n, false); !s) return s;
        } else {
            // Layer 0 has no earlier fused launch to norm its input, so it always norms here; with
            // separate_norm every layer does.
            if (i == 0 || separate_norm)
                if (auto s = cuda_launch_norm_quant(e, e.x, L.attn_norm, n, d.E); !s) return s;
            // One launch computes q, k and v from the same quantized input.
            if (auto s = matvec({{&L.wq, e.q, d.Qd}, {&L.wk, e.k, d.KVd}, {&L.wv, e.v, d.KVd}}, d.E, kMqStore, n); !s)
                return s;
        }
        trace(i, "xn", e.xn, n * d.E);
        trace(i, "q", e.q, n * d.Qd);
        trace(i, "k", e.k, n * d.KVd);
        trace(i, "v", e.v, n * d.KVd);

        if (auto s = attention(i, L, a); !s) return s;

        // output projection and residual
        if (prefill) {
            // att is converted into x_half, reusing the buffer the q/k/v GEMMs read.
            if (auto s = cuda_launch_to_half(e, e.att, e.x_half, n * d.Qd); !s) return s;
            if (!gemma3) {
                // accumulate adds the projection into x, which is the residual add.
                if (auto s = cuda_launch_gemm(e, L.wo, e.x_half, e.x, d.E, n, true); !s) return s;
            } else {
                // Gemma 3 stores into xn first because its post-attention norm must apply before
                // the residual add.
                if (auto s = cuda_launch_gemm(e, L.wo, e.x_half, e.xn, d.E, n, false); !s) return s;
                if (auto s = cuda_launch_rmsnorm_add(e, e.xn, L.post_attn_norm, e.x, n, d.E); !s) return s;
            }
        } else {
            // Quantizes att as the wo mat-vec's input, with 0 in place of a norm vector.
            if (auto s = cuda_launch_norm_quant(e, e.att, 0, n, d.Qd); !s) return s;
            if (!gemma3) {
                if (auto s = matvec({{&L.wo, e.x, d.E}}, d.Qd, kMqAdd, n); !s) return s;
            } else {
                if (auto s = matvec({{&L.wo, e.xn, d.E}}, d.Qd, kMqStore, n); !s) return s;
                // Fused post-attention norm and residual add, followed by the ffn_norm pre-norm,
                // which is why this path skips a separate norm before gate and up; x and x_alt are
                // passed in the opposite order to the fused call after the feed-forward.
                if (auto s = cuda_launch_addnorm_quant(e, e.xn, L.post_attn_norm, e.x, e.x_alt, L.ffn_norm, n, d.E); !s)
                    return s;
            }
        }
        trace(i, "x_after_attn", e.x, n * d.E);

        // feed-forward
        if (prefill) {
            if (auto s = cuda_launch_rmsnorm(e, e.x, L.ffn_norm, e.xn, e.x_half, n, d.E); !s) return s;
            if (auto s = cuda_launch_gemm(e, L.gate, e.x_half, e.ffn_gate_out, d.F, n, false); !s) return s;
            if (auto s = cuda_launch_gemm(e, L.up, e.x_half, e.ffn_up_out, d.F, n, false); !s) return s;
            // The product is written back into ffn_gate_out, which then becomes the fp16 input of
            // the down GEMM.
            if (auto s = cuda_launch_act_mul(e, e.ffn_gate_out, e.ffn_up_out, n * d.F); !s) return s;
            if (auto s = cuda_launch_to_half(e, e.ffn_gate_out, e.x_half, n * d.F); !s) return s;
            if (!gemma3) {
                if (auto s = cuda_launch_gemm(e, L.down, e.x_half, e.x, d.E, n, true); !s) return s;
            } else {
                if (auto s = cuda_launch_gemm(e, L.down, e.x_half, e.xn, d.E, n, false); !s) return s;
                if (auto s = cuda_launch_rmsnorm_add(e, e.xn, L.post_ffn_norm, e.x, n, d.E); !s) return s;
            }
        } else {
            if (separate_norm)
                if (auto s = cuda_launch_norm_quant(e, e.x, L.ffn_norm, n, d.E); !s) return s;
            // A mat-vec kernel is named by a single weight type, so gate and up share one gateup
            // launch only when their types match; otherwise two stores and a separate act_mul.
            if (L.gate.host_type == L.up.host_type) {
                if (auto s = matvec({{&L.gate, e.ffn_gate_out, d.F}, {&L.up, e.ffn_gate_out, d.F}}, d.E, kMqGateUp, n);
                    !s)
                    return s;
            } else {
                if (auto s = matvec({{&L.gate, e.ffn_gate_out, d.F}}, d.E, kMqStore, n); !s) return s;
                if (auto s = matvec({{&L.up, e.ffn_up_out, d.F}}, d.E, kMqStore, n); !s) return s;
                if (auto s = cuda_launch_act_mul(e, e.ffn_gate_out, e.ffn_up_out, n * d.F); !s) return s;
            }
            // ffn_gate_out is quantized, with no norm vector, as the down mat-vec's input.
            if (auto s = cuda_launch_norm_quant(e, e.ffn_gate_out, 0, n, d.F); !s) return s;
            if (!gemma3) {
                if (auto s = matvec({{&L.down, e.x, d.E}}, d.F, kMqAdd, n); !s) return s;
            } else {
                if (auto s = matvec({{&L.down, e.xn, d.E}}, d.F, kMqStore, n); !s) return s;
                // On the last layer next_norm is output_norm, which is what lets logits() reuse
                // this quantization.
                if (auto s = cuda_launch_addnorm_quant(e, e.xn, L.post_ffn_norm, e.x_alt, e.x, next_norm, n, d.E); !s)
                    return s;
            }
        }
        trace(i, "h1", e.ffn_gate_out, n * d.F);
        trace(i, "x_layer_out", e.x, n * d.E);
        return {};
    }

    // Mode 2 computes logits for all n rows from row 0; otherwise one row, the last: n = 5 gives
    // first = 4 and rows = 1.
    Status logits(uint8_t mode) {
        const uint64_t rows = mode == 2 ? n : 1;
        const uint64_t first = mode == 2 ? 0 : n - 1;
        if (separate_norm) {
            // x + first*E*4 addresses that token's f32 row, e.g. row 4 with E = 2048 starts 32,768
            // bytes in.
            if (auto s = cuda_launch_norm_quant(e, e.x + first * d.E * 4, e.output_norm, rows, d.E); !s) return s;
        } else {
            e.act_row_offset = first;  // the last layer's fused launch quantized every row
        }
        Status s = matvec({{&e.output, e.logits_dev, d.V}}, d.E, kMqStore, rows);
        // Reset before s is checked, so a failed launch does not leave the offset set for later
        // steps.
        e.act_row_offset = 0;
        if (!s) return s;
        CudaDriver& drv = e.driver;
        // Only enqueued: logits_host holds the result once the caller has waited on the stream.
        return cuda_check(drv, drv.cuMemcpyDtoHAsync(e.logits_host, e.logits_dev, rows * d.V * 4, e.stream),
                          "cuMemcpyDtoHAsync");
    }
};

}  // namespace

// prefill is n > kCudaMaxMatvecTokens, and separate_norm holds for every prefill step and every
// non-Gemma 3 model, so fused norms occur only in Gemma 3 decode steps. Mode 0 stops after the
// layers, with no output norm or logits.
Status cuda_enqueue_forward(CudaEngine& e, uint64_t n, uint8_t mode) {
    const bool gemma3 = e.config.architecture == Architecture::Gemma3;
    const bool prefill = n > kCudaMaxMatvecTokens;
    Step step{e, cuda_dims(e.config), n, gemma3, prefill, prefill || !gemma3};
    if (auto s = step.embed(); !s) return s;
    for (uint64_t i = 0; i < e.layers.size(); ++i)
        if (auto s = step.layer(i); !s) return s;
    if (mode == 0) return {};
    return step.logits(mode);
}

}  // namespace orvo

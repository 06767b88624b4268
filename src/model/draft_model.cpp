/*
 * Loads a gemma4-assistant drafter for a gemma4 target. It opens the GGUF and checks metadata and
 * tensor shapes against the target CpuModel. Each drafter layer is bound to the KV region of one
 * of the target's last two layers. Rope tables, one-column quantized activations and scratch rows
 * are then sized from the widest layer. Any early return destroys the unique_ptr, releasing the
 * file and every buffer made so far.
 */
#include "model/draft_model.h"

#include <algorithm>
#include <cctype>

#include "model/binding.h"
#include "model/layer_binding.h"
#include "model/metadata.h"
#include "model/weights.h"

namespace orvo {

namespace {

Result<F32Buffer> alloc2(uint64_t a, uint64_t b) {
    uint64_t n;
    // A product that overflows 64 bits is reported as OutOfMemory, since no buffer of that size
    // could exist.
    if (!mul_u64(a, b, n)) return fail(EngineError::OutOfMemory);
    return F32Buffer::make(n);
}

}  // namespace

bool is_draft_model_name(std::string_view name) {
    // The 256-byte cap bounds the lowercase copy. Matching is by substring, so "Drafting"
    // qualifies. The cast to unsigned char keeps std::tolower defined for bytes above 127.
    if (name.size() > 256) return false;
    std::string lower(name);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower.find("mtp") != std::string::npos || lower.find("assistant") != std::string::npos ||
           lower.find("draft") != std::string::npos;
}

Result<std::unique_ptr<DraftModel>> load_draft_model(const IoContext& io, const std::string& path, CpuModel* target,
                                                     WorkerPool* pool) {
    auto opened = open_gguf(io, path);
    if (!opened) return fail(opened.error());
    // nothrow new turns an allocation failure into OutOfMemory instead of an exception.
    auto d = std::unique_ptr<DraftModel>(new (std::nothrow) DraftModel());
    if (!d) return fail(EngineError::OutOfMemory);
    // The file is moved into the DraftModel before any view is taken, so every view below points
    // into memory the DraftModel owns.
    d->gguf = std::move(*opened);
    const GgufFile& f = d->gguf;

    if (get_gguf_architecture(f) != "gemma4-assistant") return fail(EngineError::UnsupportedArchitecture);
    const ModelConfig& t = target->config;
    if (t.architecture != Architecture::Gemma4) return fail(EngineError::NotSupported);
    d->pool = pool;
    d->target = target;

    // Turns an absent key into MissingMetadata; optional keys below use value_or defaults instead.
    auto required = [&](std::string_view key) -> Result<uint64_t> {
        auto v = get_arch_u64(f, key);
        if (!v) return fail(EngineError::MissingMetadata);
        return *v;
    };
    ORVO_TRY_ASSIGN(d->n_embd, required("embedding_length"));
    ORVO_TRY_ASSIGN(d->n_embd_out, required("embedding_length_out"));
    // The drafter's output rows must have the target's embedding width, and pre_projection reads
    // twice that width.
    if (d->n_embd_out != t.n_embd) return fail(EngineError::DrafterTargetMismatch);
    ORVO_TRY_ASSIGN(d->n_head, required("attention.head_count"));
    d->norm_eps = get_arch_f32(f, "attention.layer_norm_rms_epsilon").value_or(1e-6f);
    d->sliding_window = get_arch_u64(f, "attention.sliding_window").value_or(t.sliding_window);
    uint64_t n_layers, kl_swa, kl;
    ORVO_TRY_ASSIGN(n_layers, required("block_count"));
    ORVO_TRY_ASSIGN(kl_swa, required("attention.key_length_swa"));
    ORVO_TRY_ASSIGN(kl, required("attention.key_length"));
    // The head sizes must equal the target's because the layers read the target's KV cache with
    // those strides. At least two target layers are needed because layers bind to block_count - 2
    // and block_count - 1.
    if (kl_swa != t.key_length_swa || kl != t.head_dim || t.kv_layers < 2 || t.block_count < 2)
        return fail(EngineError::DrafterTargetMismatch);
    // The embedding width must be whole blocks of 32 for quantized activations; the layer cap
    // bounds the resize below.
    if (d->n_embd == 0 || d->n_head == 0 || d->n_embd % 32 != 0 || n_layers > 4096) return fail(EngineError::BadModelConfig);

    // Global tensors.
    {
        auto te = get_weight_matrix_optional(f, "token_embd.weight");
        if (!te) return fail(te.error());
        // The token embedding also serves as the output head, so its rows must equal the target's
        // vocabulary size.
        if (te->rows != t.n_vocab || te->cols != d->n_embd) return fail(EngineError::DrafterTargetMismatch);
        d->token_embd = *te;
        d->n_vocab = te->rows;
    }
    ORVO_TRY_ASSIGN(d->output_norm, bind_vector(f, "output_norm.weight", d->n_embd));
    {
        auto pre = get_weight_matrix_optional(f, "nextn.pre_projection.weight");
        if (!pre) return fail(pre.error());
        auto post = get_weight_matrix_optional(f, "nextn.post_projection.weight");
        if (!post) return fail(post.error());
        if (pre->cols != 2 * d->n_embd_out || pre->rows != d->n_embd || post->cols != d->n_embd ||
            post->rows != d->n_embd_out)
            return fail(EngineError::BadTensorShape);
        d->pre_projection = *pre;
        d->post_projection = *post;
    }
    ORVO_TRY_ASSIGN(d->rope_freqs, bind_vector(f, "rope_freqs.weight", t.head_dim / 2));

    // Sliding pattern: first min(count, 64) bytes; later layers are full-attention layers.
    auto pattern = get_arch_array(f, "attention.sliding_window_pattern");
    if (!pattern) return fail(EngineError::MissingMetadata);
    bool sliding[64] = {};
    const uint64_t pn = std::min<uint64_t>(pattern->count, 64);
    // Only bytes present in both the count and the data length are read; any layer past 64 stays a
    // full-attention layer.
    for (uint64_t i = 0; i < pn && i < pattern->byte_len; ++i) sliding[i] = pattern->data[i] != 0;

    try {
        d->layers.resize(n_layers);
    } catch (...) {
        return fail(EngineError::OutOfMemory);
    }
    const uint64_t T = t.block_count;
    for (uint64_t i = 0; i < n_layers; ++i) {
        DraftLayer& L = d->layers[i];
        L.sliding = i < 64 && sliding[i];
        L.head_dim = L.sliding ? t.key_length_swa : t.head_dim;
        // Sliding layers bind to target layer T - 2, full layers to T - 1; with 30 target blocks
        // these are layers 28 and 29. The bound layer's sliding flag and head size must agree with
        // the drafter layer.
        const CpuLayer& bound = target->layers[L.sliding ? T - 2 : T - 1];
        if (bound.sliding != L.sliding || bound.head_size != L.head_dim) return fail(EngineError::DrafterTargetMismatch);
        L.q_width = L.head_dim * d->n_head;
        L.kv_offset = bound.kv_offset;
        L.kv_width = bound.kv_width;
        auto name = [&](std::string_view s) { return layer_tensor_name(i, s); };
        ORVO_TRY_ASSIGN(L.attn_norm, bind_vector(f, name("attn_norm.weight"), d->n_embd));
        ORVO_TRY_ASSIGN(L.attn_q_norm, bind_vector(f, name("attn_q_norm.weight"), L.head_dim));
        ORVO_TRY_ASSIGN(L.attn_q, get_weight_matrix_optional(f, name("attn_q.weight")));
        ORVO_TRY_ASSIGN(L.attn_output, get_weight_matrix_optional(f, name("attn_output.weight")));
        ORVO_TRY_ASSIGN(L.post_attention_norm, bind_vector(f, name("post_attention_norm.weight"), d->n_embd));
        ORVO_TRY_ASSIGN(L.ffn_norm, bind_vector(f, name("ffn_norm.weight"), d->n_embd));
        ORVO_TRY_ASSIGN(L.ffn_gate, get_weight_matrix_optional(f, name("ffn_gate.weight")));
        ORVO_TRY_ASSIGN(L.ffn_up, get_weight_matrix_optional(f, name("ffn_up.weight")));
        ORVO_TRY_ASSIGN(L.ffn_down, get_weight_matrix_optional(f, name("ffn_down.weight")));
        ORVO_TRY_ASSIGN(L.post_ffw_norm, bind_vector(f, name("post_ffw_norm.weight"), d->n_embd));
        VectorView scale;
        ORVO_TRY_ASSIGN(scale, bind_vector(f, name("layer_output_scale.weight"), 1));
        // A one-element vector was bound, so data[0] is its only value.
        L.output_scale = scale.data[0];
        // The layer's matrices must fit the drafter's rows and buffers.
        if (L.attn_q.rows != L.q_width || L.attn_output.cols != L.attn_q.rows || L.attn_q.cols != d->n_embd ||
            L.attn_output.rows != d->n_embd || L.ffn_gate.cols != d->n_embd || L.ffn_up.cols != d->n_embd ||
            L.ffn_gate.rows % 32 != 0 || L.q_width % 32 != 0 ||
            L.ffn_up.rows != L.ffn_gate.rows || L.ffn_down.cols != L.ffn_gate.rows || L.ffn_down.rows != d->n_embd)
            return fail(EngineError::BadTensorShape);
        // The widest feed-forward width sizes the shared gate and up rows and the activation
        // buffer.
        d->n_ff_max = std::max(d->n_ff_max, L.ffn_gate.rows);
    }

    const uint64_t hd = t.head_dim, swa = t.key_length_swa;
    // The tables hold half a head of one position each, one pair per head size.
    ORVO_TRY_ASSIGN(d->rope_cos_swa, F32Buffer::make(swa / 2));
    ORVO_TRY_ASSIGN(d->rope_sin_swa, F32Buffer::make(swa / 2));
    ORVO_TRY_ASSIGN(d->rope_cos, F32Buffer::make(hd / 2));
    ORVO_TRY_ASSIGN(d->rope_sin, F32Buffer::make(hd / 2));
    // Widths shown by the layers' tensors (a drafter without layers has no query rows).
    uint64_t q_max = 0;
    for (const DraftLayer& L : d->layers) q_max = std::max(q_max, L.q_width);
    uint64_t K = std::max({2 * d->n_embd_out, q_max, d->n_ff_max});
    // Rounds the widest quantized input up to whole blocks of 32: a largest width of 3000 gives
    // 3008.
    K = (K + 31) / 32 * 32;
    ORVO_TRY_ASSIGN(d->acts, quant_activations_init(K, 1, false));  // never repacked
    // Each scratch row is sized by its entry here; the last holds n_vocab values.
    const uint64_t widths[10] = {2 * d->n_embd_out, d->n_embd, std::max(d->n_embd, d->n_embd_out), q_max, q_max,
                                 d->n_embd, d->n_ff_max, d->n_ff_max, d->n_embd_out, d->n_vocab};
    for (int i = 0; i < 10; ++i) ORVO_TRY_ASSIGN(d->work_rows[i], F32Buffer::make(widths[i]));
    // Reserves one score per cache position for each head. A drafter with no layers gets zero
    // heads and so no scores, and an overflowing product becomes OutOfMemory.
    ORVO_TRY_ASSIGN(d->att_scores, alloc2(target->n_ctx, n_layers != 0 ? d->n_head : 0));
    return d;
}

}  // namespace orvo

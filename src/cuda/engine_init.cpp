// GPU engine set-up and teardown.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "common/log.h"
#include "common/numbers.h"
#include "cuda/diagnostics.h"
#include "cuda/engine.h"
#include "cuda/gemm.h"
#include "cuda/kernels/kernel_image.h"
#include "cuda/kernels/kernel_names.h"
#include "cuda/settings.h"
#include "model/session.h"

namespace orvo {

namespace {

// Only presence counts: the value is never read, so a variable set to "0" or to an empty value
// still switches its feature on.
bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// Compared inclusively with the summed fp16 copy size of all layer matrices under the auto policy;
// 20 * 2^30 bytes.
constexpr uint64_t kFp16AutoLimit = 21474836480ull;  // 20 GiB of fp16 layer weights
// The budget k_attn must fit in, static plus dynamic shared memory, before
// set_shared_memory_limits raises its dynamic limit.
constexpr uint64_t kDefaultSmemLimit = 48 * 1024;    // per block without a raised limit

// Binds device 0: init, device, name, retained primary context made current, SM count and
// compute capability. Failing calls are reported under their labels; every failure is
// NoCudaDevice.
Status bind_device(CudaDriver& d) {
    // Cleared first so that a failure before the retain leaves no context, and the teardown then
    // skips every context call and free.
    d.context = nullptr;
    // Any non-zero driver result is reported with its label and text and becomes NoCudaDevice,
    // whatever the driver's own error was.
    auto check = [&](CUresult r, std::string_view label) -> Status {
        if (r == 0) return {};
        log_cuda_call_failed(label, cuda_error_text(d, r), r);
        return fail(EngineError::NoCudaDevice);
    };
    if (auto s = check(d.cuInit(0), "cuInit"); !s) return s;
    int count = 0;
    if (auto s = check(d.cuDeviceGetCount(&count), "cuDeviceGetCount"); !s) return s;
    // A driver that works but sees no device fails without a line, since no call failed.
    if (count < 1) return fail(EngineError::NoCudaDevice);
    if (auto s = check(d.cuDeviceGet(&d.device, 0), "cuDeviceGet"); !s) return s;
    // Up to 95 bytes are requested and index 95 is then forced to a terminator, so the name array
    // must hold at least 96 chars and is always terminated.
    if (auto s = check(d.cuDeviceGetName(d.name, 95, d.device), "cuDeviceGetName"); !s) return s;
    d.name[95] = 0;
    // A failed retain may leave a value in context; resetting it keeps the teardown from setting
    // or freeing in a context that was never retained.
    if (auto s = check(d.cuDevicePrimaryCtxRetain(&d.context, d.device), "cuDevicePrimaryCtxRetain"); !s) {
        d.context = nullptr;
        return s;
    }
    // The module, stream and every allocation that follow are created in whatever context is
    // current on this thread, so this must succeed before any of them.
    if (auto s = check(d.cuCtxSetCurrent(d.context), "cuCtxSetCurrent"); !s) return s;
    int sms = 0, major = 0, minor = 0;
    if (auto s = check(d.cuDeviceGetAttribute(&sms, kCudaAttrMultiprocessorCount, d.device), "attr sm count"); !s)
        return s;
    // A negative count from the driver is stored as 0 instead of wrapping to a huge unsigned
    // value.
    d.sm_count = sms > 0 ? static_cast<uint64_t>(sms) : 0;
    if (auto s = check(d.cuDeviceGetAttribute(&major, kCudaAttrCcMajor, d.device), "attr cc major"); !s) return s;
    if (auto s = check(d.cuDeviceGetAttribute(&minor, kCudaAttrCcMinor, d.device), "attr cc minor"); !s) return s;
    // Packed as major * 10 + minor: 9.0 gives 90, 8.6 gives 86; cuda_load_kernels tests for
    // exactly 90.
    d.compute_capability = major * 10 + minor;
    return {};
}

// A lookup failure writes two lines, the driver call's and the kernel name's, and is always
// CudaError, so callers only decide whether the absence is fatal.
Result<CUfunction> get_function(CudaEngine& e, const char* name) {
    CUfunction f = nullptr;
    const CUresult r = e.driver.cuModuleGetFunction(&f, e.module, name);
    if (r == 0) return f;
    log_cuda_call_failed("cuModuleGetFunction", cuda_error_text(e.driver, r), r);
    log_kernel_not_found(name);
    return fail(EngineError::CudaError);
}

// Whether the k_gemm_wg the driver loaded is the image's sm_90a code, the only one with a body.
// A device of compute capability 9.0 whose driver cannot load that code (one older than the
// toolkit that built the image) builds every kernel from the compute_80 PTX instead, whose
// k_gemm_wg returns at once: launching it would leave every prefill product unwritten. The
// kernel's PTX version tells the two apart; when it cannot be read the entry is not trusted.
bool gemm_wg_has_body(const CudaEngine& e, CUfunction f) {
    // Holds the reason for the info line; every path that reaches the end has set it, and only a
    // readable version of 90 or more returns early and silently.
    std::string why;
    // The attribute entry point may be absent from the loaded driver; that case is treated the
    // same as an unreadable version.
    if (e.driver.cuFuncGetAttribute == nullptr) {
        why = "the driver cannot tell which code of the kernel image it loaded";
    } else {
        int version = 0;
        const CUresult r = e.driver.cuFuncGetAttribute(&version, kCudaFuncAttrPtxVersion, f);
        if (r != 0) {
            log_cuda_call_failed("cuFuncGetAttribute", cuda_error_text(e.driver, r), r);
            why = "the driver cannot tell which code of the kernel image it loaded";
        } else if (version >= 90) {
            return true;
        } else {
            // The version is printed as read: a driver-reported 80 gives "compute_80 PTX".
            why = "the driver built the kernel image from its compute_" + std::to_string(version) +
                  " PTX, where k_gemm_wg is empty";
        }
    }
    log_info("k_gemm_wg not used: " + why + "; prefill GEMMs use k_gemm");
    return false;
}

// The layer's tensors in record order; vectors checked to the lengths the kernels read.
Status upload_layer(CudaEngine& e, const GgufFile& file, uint64_t i, CudaLayer& L) {
    // Recomputed for each layer from the config; it is cheap and holds no state.
    const CudaDims d = cuda_dims(e.config);
    const bool gemma3 = e.config.architecture == Architecture::Gemma3;
    // Builds the full tensor name: layer 3 with "attn_q.weight" gives "blk.3.attn_q.weight".
    auto name = [&](std::string_view suffix) { return "blk." + std::to_string(i) + "." + std::string(suffix); };
    // Layer matrices must match rows and columns exactly; only the embedding and the output allow
    // extra rows.
    auto matrix = [&](std::string_view suffix, uint64_t cols, uint64_t rows, CudaMatrix& out) -> Status {
        auto m = cuda_upload_matrix(e, file, name(suffix), CudaMatrixShape{cols, rows, false});
        if (!m) return fail(m.error());
        out = *m;
        return {};
    };
    // An optional vector that is absent leaves its field at 0, which the layer record uses as
    // "absent"; an optional vector that exists but has the wrong type or length still fails.
    auto vector = [&](std::string_view suffix, uint64_t len, bool required, CUdeviceptr& out) -> Status {
        auto v = cuda_upload_vector(e, file, name(suffix), len);
        if (v) {
            out = *v;
            return {};
        }
        if (v.error() == EngineError::MissingTensor && !required) return {};
        return fail(v.error());
    };
    // Each tensor is uploaded in this order, so the order fixes both which error is reported first
    // and the order of the allocations list.
    if (auto s = vector("attn_norm.weight", d.E, true, L.attn_norm); !s) return s;
    if (auto s = matrix("attn_q.weight", d.E, d.Qd, L.wq); !s) return s;
    if (auto s = matrix("attn_k.weight", d.E, d.KVd, L.wk); !s) return s;
    if (auto s = matrix("attn_v.weight", d.E, d.KVd, L.wv); !s) return s;
    if (auto s = vector("attn_q.bias", d.Qd, false, L.bq); !s) return s;
    if (auto s = vector("attn_k.bias", d.KVd, false, L.bk); !s) return s;
    if (auto s = vector("attn_v.bias", d.KVd, false, L.bv); !s) return s;
    // The per-head norms are checked against the head size D, not the full projection width.
    if (auto s = vector("attn_q_norm.weight", d.D, false, L.q_norm); !s) return s;
    if (auto s = vector("attn_k_norm.weight", d.D, false, L.k_norm); !s) return s;
    // The output projection maps Qd columns back to E rows, the reverse of wq.
    if (auto s = matrix("attn_output.weight", d.Qd, d.E, L.wo); !s) return s;
    if (auto s = vector("ffn_norm.weight", d.E, true, L.ffn_norm); !s) return s;
    // Gemma3 layers must carry both extra norms; other architectures never read them, even when
    // present.
    if (gemma3) {
        if (auto s = vector("post_attention_norm.weight", d.E, true, L.post_attn_norm); !s) return s;
        if (auto s = vector("post_ffw_norm.weight", d.E, true, L.post_ffn_norm); !s) return s;
    }
    if (auto s = matrix("ffn_gate.weight", d.E, d.F, L.gate); !s) return s;
    if (auto s = matrix("ffn_up.weight", d.E, d.F, L.up); !s) return s;
    return matrix("ffn_down.weight", d.F, d.E, L.down);
}

// RoPE frequency tables: 1 / base^(2j / R) per pair, divided by "rope_freqs.weight" when it
// matches; gemma3 gets a second table for its sliding-window layers and scales the first.
Status upload_rope_tables(CudaEngine& e, const GgufFile& file) {
    const ModelConfig& c = e.config;
    // One entry per rotated pair: rope_dims 128 gives 64 entries, and with base 10000 entry 32 is
    // 1 / 10000^(64/128) = 0.01.
    const uint64_t n = c.rope_dims / 2;
    const float f = static_cast<float>(c.rope_dims);
    std::vector<float> table, swa;
    // Host allocation failure is turned into OutOfMemory instead of escaping as an exception.
    try {
        table.resize(n);
        if (c.architecture == Architecture::Gemma3) swa.resize(n);
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
    for (uint64_t j = 0; j < n; ++j)
        table[j] = 1.0f / std::pow(c.rope_freq_base, static_cast<float>(2 * j) / f);
    const GgufTensor* factors = find_gguf_tensor(file, "rope_freqs.weight");
    // The factors are applied only when the tensor is F32 with exactly n values and n * 4 bytes of
    // data; any other form is ignored without a line.
    if (factors != nullptr && factors->type == static_cast<uint32_t>(GgufTensorType::F32) &&
        factors->element_count() == n && factors->data.size() == n * 4) {
        for (uint64_t j = 0; j < n; ++j) {
            float v;
            std::memcpy(&v, factors->data.data() + j * 4, 4);
            table[j] /= v;
        }
    }
    // The sliding-window table uses its own base with neither the file's factors nor the scale,
    // while the main table is divided by rope_scale after the factors.
    if (c.architecture == Architecture::Gemma3) {
        const float scale = c.rope_scale;
        for (uint64_t j = 0; j < n; ++j) {
            swa[j] = 1.0f / std::pow(c.rope_freq_base_swa, static_cast<float>(2 * j) / f);
            table[j] /= scale;
        }
        // The sliding-window table is uploaded before the main one, so it comes first in the
        // allocations list.
        auto p = cuda_alloc_upload(e, swa.data(), n * 4);
        if (!p) return fail(p.error());
        e.rope_freq_swa = *p;
    }
    auto p = cuda_alloc_upload(e, table.data(), n * 4);
    if (!p) return fail(p.error());
    e.rope_freq = *p;
    return {};
}

// a * b * c * d bytes, or none on overflow.
std::optional<uint64_t> product(std::initializer_list<uint64_t> factors) {
    // Any product that wraps past 2^64 yields no value; 32 layers, ctx 4096, KVd 1024 and 2 bytes
    // give 268435456 bytes per cache.
    uint64_t r = 1;
    for (uint64_t f : factors)
        if (__builtin_mul_overflow(r, f, &r)) return std::nullopt;
    return r;
}

Status allocate_buffers(CudaEngine& e) {
    const CudaDims d = cuda_dims(e.config);
    // Two bytes per value for the fp16 cache; an overflowing size is reported as OutOfMemory, like
    // a failed allocation.
    const auto cache = product({d.L, e.ctx, d.KVd, 2});
    if (!cache) return fail(EngineError::OutOfMemory);
    struct Buffer {
        CUdeviceptr* field;
        uint64_t bytes;
    };
    // Rows of 256 match kCudaMaxStepTokens and rows of 8 match kCudaMaxMatvecTokens; xds is 8 rows
    // of M/32 groups of two floats (8 bytes), and 1028 bytes is (1 + 256) 32-bit ids.
    const Buffer buffers[] = {
        {&e.x, 256 * d.E * 4},        {&e.xn, 256 * d.E * 4},         {&e.x_alt, 256 * d.E * 4},
        {&e.xq, 8 * d.M},             {&e.xds, (d.M / 32) * 64},      {&e.x_half, 256 * d.M * 2},
        {&e.q, 256 * d.Qd * 4},       {&e.k, 256 * d.KVd * 4},        {&e.v, 256 * d.KVd * 4},
        {&e.att, 256 * d.Qd * 4},     {&e.ffn_gate_out, 256 * d.F * 4}, {&e.ffn_up_out, 256 * d.F * 4},
        {&e.logits_dev, 8 * d.V * 4}, {&e.ids_dev, 1028},              {&e.k_cache, *cache},
        {&e.v_cache, *cache},
    };
    // Allocated in table order; on a failure the blocks already made stay in the allocations list
    // and are freed by the caller's teardown.
    for (const Buffer& b : buffers) {
        auto p = cuda_alloc(e, b.bytes);
        if (!p) return fail(p.error());
        *b.field = *p;
    }
    // Mat-vecs start reading at row 0 until a step sets another offset.
    e.act_row_offset = 0;
    // Pinned staging of the same 1028 bytes as ids_dev; its error is passed through unchanged.
    auto ids = cuda_host_alloc(e.driver, 1028);
    if (!ids) return fail(ids.error());
    e.ids_host = static_cast<uint32_t*>(*ids);
    auto logits = cuda_host_alloc(e.driver, 8 * d.V * 4);
    if (!logits) return fail(logits.error());
    e.logits_host = static_cast<float*>(*logits);
    // Both spans view the same pinned block: the first V floats, and all 8 * V.
    e.logits_row = {e.logits_host, d.V};
    e.logits_rows = {e.logits_host, 8 * d.V};
    return {};
}

// Raised dynamic shared-memory limits: the GEMMs always; k_attn when its score row does not
// fit the default limit beside the kernel's own static shared memory.
Status set_shared_memory_limits(CudaEngine& e) {
    // k_gemm's limit is raised unconditionally; k_gemm_wg's only when cuda_load_kernels kept it.
    if (auto s = cuda_set_max_dynamic_smem(e.driver, e.k_gemm, kGemmSmemBytes); !s) return s;
    if (e.k_gemm_wg != nullptr)
        if (auto s = cuda_set_max_dynamic_smem(e.driver, e.k_gemm_wg, kGemmWgSmemBytes); !s) return s;
    // A score row of ctx floats plus D floats: ctx 4096 and D 128 give (4096 + 128) * 4 = 16896
    // bytes, which is then measured against the 48 KiB default together with the static part.
    const uint64_t attn = (e.ctx + cuda_dims(e.config).D) * 4;
    // The driver's limit takes an int, so a larger need is refused as OutOfMemory instead of being
    // truncated.
    if (attn > static_cast<uint64_t>(std::numeric_limits<int>::max())) return fail(EngineError::OutOfMemory);
    if (attn + kAttnStaticSmemBytes > kDefaultSmemLimit)
        return cuda_set_max_dynamic_smem(e.driver, e.k_attn, static_cast<int>(attn));
    return {};
}

// The fp16 prefill copies, as the policy asks; a failed build only disables them.
void build_fp16_copies(CudaEngine& e) {
    // Counts the 7 layer matrices at 2 bytes per value; the embedding and output are not part of
    // the sum.
    uint64_t bytes = 0;
    for (const CudaLayer& L : e.layers)
        for (const CudaMatrix* m : {&L.wq, &L.wk, &L.wv, &L.wo, &L.gate, &L.up, &L.down})
            bytes += static_cast<uint64_t>(m->mat.rows) * m->mat.cols * 2;
    if (!cuda_fp16_cache_wanted(gpu_fp16_policy, bytes)) return;
    // A failed build is only logged; the engine is still returned, and the ready line shows the
    // state fp16_weights was left in.
    if (auto s = cuda_build_fp16_cache(e); !s) log_fp16_cache_disabled(s.error());
}

}  // namespace

// A pure derivation from the config; M sizes buffers shared by several widths, so E 4096, Qd 4096
// and F 14336 give M 14336.
CudaDims cuda_dims(const ModelConfig& c) {
    CudaDims d;
    d.E = c.n_embd;
    d.H = c.n_head;
    d.Hkv = c.n_head_kv;
    d.D = c.head_dim;
    d.Qd = d.H * d.D;
    d.KVd = d.Hkv * d.D;
    d.F = c.n_ff;
    d.M = std::max({d.E, d.Qd, d.F});
    d.V = c.n_vocab;
    d.L = c.block_count;
    return d;
}

// Any policy value other than 1 or 2 behaves as auto.
bool cuda_fp16_cache_wanted(uint8_t policy, uint64_t bytes) {
    if (policy == 2) return false;
    return policy == 1 || bytes <= kFp16AutoLimit;
}

// A requested length of 0 means "default": trained 131072 gives 4096, trained 2048 gives 2048, and
// requested 8192 with trained 4096 gives 4096.
uint64_t cuda_context_length(uint64_t requested, uint64_t trained) {
    if (requested != 0) return requested < trained ? requested : trained;
    return trained < 4096 ? trained : 4096;
}

bool cuda_accepts_config(const ModelConfig& c) {
    switch (c.architecture) {
        case Architecture::Llama:
        case Architecture::Qwen2:
        case Architecture::Qwen3:
            break;
        case Architecture::Gemma3:
            // A NaN soft-cap counts as set.
            if (c.per_layer_input_width != 0 || !(c.final_logit_softcap == 0.0f)) return false;
            break;
        default:
            return false;
    }
    // The attention kernels' head size must be a whole number of 32-value groups, at most 256.
    if (c.head_dim == 0 || c.head_dim > 256 || c.head_dim % 32 != 0) return false;
    // One KV head count for every layer: the cache rows and the kernels have one width.
    for (uint64_t i = 0; i < c.block_count && i < 64; ++i)
        if (c.kv_heads_of(i) != c.n_head_kv) return false;
    // The zero test comes first so the modulo never divides by zero.
    return c.n_head_kv != 0 && c.n_head % c.n_head_kv == 0;
}

std::string_view cuda_weight_type_name(uint32_t type) {
    // Indexed by kernel weight type code; any code past the table prints "unknown".
    static constexpr std::string_view kNames[kWeightTypeCount] = {"q4_k", "q6_k", "q8_0", "q4_0",
                                                                  "q5_k", "q4_1", "q5_0", "q5_1"};
    return type < kWeightTypeCount ? kNames[type] : "unknown";
}

void log_cuda_engine_ready(std::string_view name, uint64_t sm_count, uint64_t layers, uint64_t ctx, bool fp16) {
    std::string line = "CUDA engine on ";
    // Only the text before the first NUL is printed.
    line += name.substr(0, name.find('\0'));
    line += " (" + std::to_string(sm_count) + " SMs): " + std::to_string(layers) + " layers, ctx " +
            std::to_string(ctx) + ", fp16 prefill weights " + (fp16 ? "on" : "off");
    log_info(line);
}

void log_fp16_cache_disabled(EngineError error) {
    std::string line = "fp16 weight cache disabled: ";
    line += error_name(error);
    log_info(line);
}

// Keys and types pair up by index; the line goes straight to stderr as plain text, not through the
// log levels.
void log_cuda_weight_formats(const std::array<uint32_t, 9>& t) {
    static constexpr const char* kKeys[9] = {"wq", "wk", "wv", "wo", "gate", "up", "down", "embd", "out"};
    std::string line = "formats:";
    for (size_t i = 0; i < 9; ++i) {
        line += ' ';
        line += kKeys[i];
        line += '=';
        line += cuda_weight_type_name(t[i]);
    }
    line += '\n';
    write_stderr_text(line);
}

void log_kernel_not_found(std::string_view name) {
    std::string line = "kernel not found: ";
    line += name;
    log_error(line);
}

Status cuda_load_kernels(CudaEngine& e) {
    // The order must match entries 0 to 10 of kNamedKernels; entry 11 is k_gemm_wg, looked up
    // separately.
    CUfunction* named[11] = {&e.k_embed,       &e.k_rmsnorm,     &e.k_norm_quant, &e.k_to_half,
                             &e.k_act_mul,     &e.k_rmsnorm_add, &e.k_addnorm_quant, &e.k_dequant_f16,
                             &e.k_prep,        &e.k_attn,        &e.k_gemm};
    for (size_t i = 0; i < 11; ++i) {
        auto f = get_function(e, kNamedKernels[i]);
        if (!f) return fail(f.error());
        *named[i] = *f;
    }
    // The sm_90a code is the only one with a real k_gemm_wg; elsewhere its entry is empty. Even
    // at compute capability 9.0 the driver may have built the image from its PTX.
    if (e.driver.compute_capability == 90) {
        // A missing k_gemm_wg writes its lines through get_function but leaves the field null
        // instead of failing.
        auto f = get_function(e, kNamedKernels[11]);
        e.k_gemm_wg = f && gemm_wg_has_body(e, *f) ? *f : nullptr;
    }
    // One name buffer, reused for every generated kernel name.
    char name[kMqNameCapacity];
    // Every weight type, op and shape combination is required; the first missing one ends the load
    // with CudaError.
    for (uint32_t t = 0; t < kWeightTypeCount; ++t)
        for (uint32_t o = 0; o < kMqOpCount; ++o)
            for (uint32_t s = 0; s < kMqShapeCount; ++s) {
                format_mq_kernel_name(t, o, s, name);
                auto f = get_function(e, name);
                if (!f) return fail(f.error());
                e.mq_kernels[t][o][s] = *f;
            }
    return {};
}

// The config read and the support check run before any driver call, so a refusal has nothing to
// release.
Result<CudaEngine> cuda_engine_init(const IoContext& io, const GgufFile& file, uint64_t requested_ctx) {
    auto config = read_model_config(file);
    if (!config) return fail(config.error());
    if (!cuda_accepts_config(*config)) return fail(EngineError::UnsupportedOnGpu);

    CudaEngine e;
    e.config = *config;
    e.io = &io;
    e.ctx = cuda_context_length(requested_ctx, config->context_length);
    // Every failure from here on tears down whatever e holds so far and returns the given error.
    auto abort = [&](EngineError err) -> Result<CudaEngine> {
        cuda_engine_deinit(e);
        return fail(err);
    };

    // driver_loaded is set only after a successful load, so an abort here never closes a driver
    // that was not opened.
    auto driver = cuda_driver_load();
    if (!driver) return abort(EngineError::NoCudaDevice);
    e.driver = *driver;
    e.driver_loaded = true;

    // These are process-wide switches, reset on each engine build from the environment at that
    // moment.
    cuda_trace = env_present("ORVO_CUDA_TRACE");
    cuda_no_graph = env_present("ORVO_CUDA_NO_GRAPH");
    cuda_no_wg = env_present("ORVO_CUDA_NO_WG");

    if (auto s = bind_device(e.driver); !s) return abort(s.error());

    const std::span<const uint8_t> image = kernel_image();
    // An empty image means no kernels were compiled into the program; this is NotSupported, not a
    // device error.
    if (image.empty()) {
        log_error("CUDA kernel image missing: this program was built without the CUDA compiler");
        return abort(EngineError::NotSupported);
    }
    auto module = cuda_load_module(e.driver, image.data());
    if (!module) return abort(module.error());
    e.module = *module;
    auto stream = cuda_stream_create(e.driver);
    if (!stream) return abort(stream.error());
    e.stream = *stream;
    if (auto s = cuda_load_kernels(e); !s) return abort(s.error());

    const CudaDims d = cuda_dims(e.config);
    // The embedding may have more rows than the vocabulary; its descriptor covers only the first
    // V.
    auto embd = cuda_upload_matrix(e, file, "token_embd.weight", CudaMatrixShape{d.E, d.V, true});
    if (!embd) return abort(embd.error());
    e.token_embd = *embd;
    auto out_norm = cuda_upload_vector(e, file, "output_norm.weight", d.E);
    if (!out_norm) return abort(out_norm.error());
    e.output_norm = *out_norm;
    if (find_gguf_tensor(file, "output.weight") != nullptr) {
        auto out = cuda_upload_matrix(e, file, "output.weight", CudaMatrixShape{d.E, d.V, true});
        if (!out) return abort(out.error());
        e.output = *out;
    } else {
        // The copy adds no entry to allocations, so the teardown frees the shared planes once.
        e.output = e.token_embd;  // shares the planes; owns nothing
    }

    // Every layer record starts zeroed, so one that fails partway keeps 0 in the fields it never
    // reached.
    try {
        e.layers.resize(d.L);
    } catch (const std::bad_alloc&) {
        return abort(EngineError::OutOfMemory);
    }
    for (uint64_t i = 0; i < d.L; ++i)
        if (auto s = upload_layer(e, file, i, e.layers[i]); !s) return abort(s.error());

    // Only layer 0's formats are printed, taken as representative of all layers.
    if (cuda_trace && !e.layers.empty()) {
        const CudaLayer& L0 = e.layers[0];
        log_cuda_weight_formats({L0.wq.host_type, L0.wk.host_type, L0.wv.host_type, L0.wo.host_type,
                                 L0.gate.host_type, L0.up.host_type, L0.down.host_type, e.token_embd.host_type,
                                 e.output.host_type});
    }
    // Each of these steps allocates or configures through the context and the loaded kernels bound
    // above, so none can move before the kernel load.
    if (auto s = upload_rope_tables(e, file); !s) return abort(s.error());
    if (auto s = allocate_buffers(e); !s) return abort(s.error());
    if (auto s = set_shared_memory_limits(e); !s) return abort(s.error());

    // An unparsable value sets 0 rather than failing the build.
    if (const char* r = std::getenv("ORVO_CUDA_R")) cuda_matvec_r = parse_unsigned(r).value_or(0);
    // The benchmark and the self-test need layer 0, so a model without layers skips them; their
    // errors abort the build.
    if (env_present("ORVO_CUDA_MVBENCH") && !e.layers.empty())
        if (auto s = cuda_mvbench(e); !s) return abort(s.error());
    if (env_present("ORVO_CUDA_SELFTEST") && !e.layers.empty()) {
        const CudaLayer& L0 = e.layers[0];
        const std::pair<const char*, const CudaMatrix*> tensors[] = {
            {"blk.0.attn_q.weight", &L0.wq},    {"blk.0.attn_v.weight", &L0.wv},
            {"blk.0.ffn_gate.weight", &L0.gate}, {"blk.0.ffn_down.weight", &L0.down},
            {"token_embd.weight", &e.token_embd},
        };
        for (const auto& [name, m] : tensors)
            if (auto s = cuda_selftest_tensor(e, file, name, *m); !s) return abort(s.error());
    }
    // Runs after the diagnostics, so they measure the quantized paths before any fp16 copies
    // exist.
    build_fp16_copies(e);
    log_cuda_engine_ready(e.driver.name, e.driver.sm_count, d.L, e.ctx, e.fp16_weights);
    // The GEMM check runs after the ready line, yet a failure there still tears the engine down.
    if (env_present("ORVO_CUDA_GEMMTEST")) {
        if (auto s = cuda_gemmcheck(e); !s) return abort(s.error());
        if (auto s = cuda_gemmbench(e); !s) return abort(s.error());
    }
    return e;
}

void cuda_engine_deinit(CudaEngine& e) {
    CudaDriver& d = e.driver;
    // Without a loaded driver or a context, the device steps are skipped while the host lists are
    // still cleared.
    if (e.driver_loaded && d.context != nullptr) {
        // The session may be freed on another thread than the one that last drove it (the app
        // unloads on a connection thread): freeing needs the context current here.
        (void)d.cuCtxSetCurrent(d.context);
        // Waits for queued work before graphs and memory it may use are destroyed; a failure is
        // reported and the teardown goes on.
        if (e.stream != nullptr) (void)cuda_check(d, d.cuStreamSynchronize(e.stream), "cuStreamSynchronize");
        for (CUgraphExec g : e.graph_execs)
            if (g != nullptr) (void)d.cuGraphExecDestroy(g);
        // Frees every block in the list, including those of a partial build.
        for (CUdeviceptr p : e.allocations) (void)d.cuMemFree(p);
    }
    e.allocations.clear();
    // Releases the host storage of the lists, not only their contents.
    e.allocations.shrink_to_fit();
    e.layers.clear();
    e.layers.shrink_to_fit();
    // The driver is closed last, after every call that needs it.
    if (e.driver_loaded) cuda_driver_close(d);
}

}  // namespace orvo

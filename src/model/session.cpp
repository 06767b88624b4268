/*
 * Builds a ModelSession from options. The GGUF file is opened and the tokenizer built first. Then
 * either a GPU engine from a plugin is used or, failing that, a worker pool with a CPU model or a
 * link coordinator. Next the chat template family is chosen. After that comes an optional gemma4
 * drafter and an optional gemma3 vision encoder, each from an explicit path (failures are fatal)
 * or found by scanning the model's directory (failures skip the candidate). The drafter needs the
 * CPU model, and the vision encoder receives the session pool, which is null on the GPU path.
 */
#include "model/session.h"

#include <sched.h>

#include <filesystem>

#include "common/log.h"
#include "model/metadata.h"
#include "model/model_config.h"
#include "model/tokenizer_gguf.h"

namespace orvo {

// Process-wide setting, written just before the GPU plugin's init runs.
uint8_t gpu_fp16_policy = 0;

uint64_t session_default_threads() {
    // The CPU set is sized for 1024 CPUs. Allocation failure, an affinity error or a zero count
    // all give 4.
    cpu_set_t* set = CPU_ALLOC(1024);
    if (set == nullptr) return 4;
    const size_t size = CPU_ALLOC_SIZE(1024);
    CPU_ZERO_S(size, set);
    uint64_t n = 4;
    // Counts the CPUs this process may run on, not every CPU of the machine.
    if (sched_getaffinity(0, size, set) == 0) n = static_cast<uint64_t>(CPU_COUNT_S(size, set));
    CPU_FREE(set);
    return n == 0 ? 4 : n;
}

std::string model_directory(const std::string& model_path) {
    std::string p = model_path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    // Examples: "m.gguf" gives ".", "/m.gguf" gives "/", "a/b/m.gguf/" gives "a/b".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

namespace {

// Regular files and symbolic links beside the model whose names end in ".gguf", in listing
// order, as (path, name).
std::vector<std::pair<std::string, std::string>> gguf_candidates(const std::string& model_path, bool has_dir) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string dir = model_directory(model_path);
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return out;
    // Any error while listing ends the scan and keeps what was found so far.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // symlink_status judges a link itself without following it, so links are listed even when
        // their target is missing.
        const auto type = it->symlink_status(ec).type();
        if (ec) break;
        if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::symlink) continue;
        std::string name = it->path().filename().string();
        // The suffix match is case-sensitive.
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".gguf") != 0) continue;
        std::string path;
        // A bare model name yields bare candidate names, so paths stay relative to the current
        // directory as the model path was.
        if (!has_dir) path = name;
        else if (dir.back() == '/') path = dir + name;
        else path = dir + "/" + name;
        out.emplace_back(std::move(path), std::move(name));
    }
    return out;
}

bool has_directory_part(const std::string& model_path) {
    std::string p = model_path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // "./m.gguf" has a directory part; "m.gguf" and "m.gguf/" do not.
    return p.find('/') != std::string::npos;
}

std::string lower_ascii(std::string s) {
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

void discover_drafter(IoContext& io, const SessionOptions& o, ModelSession& s) {
    for (auto& [path, name] : gguf_candidates(o.model_path, has_directory_part(o.model_path))) {
        if (!is_draft_model_name(name)) continue;
        {
            auto f = open_gguf(io, path);
            // A file that cannot be opened or has another architecture is skipped. The probe goes
            // out of scope before the drafter loads the same path.
            if (!f) continue;
            if (get_gguf_architecture(*f) != "gemma4-assistant") continue;
        }
        // If draft capture cannot be enabled, the whole search stops; a drafter that fails to load
        // only moves on to the next candidate.
        if (!enable_draft_capture(*s.cpu_model)) return;
        auto d = load_draft_model(io, path, s.cpu_model.get(), s.pool.get());
        if (d) {
            s.drafter = std::move(*d);
            return;
        }
    }
}

void discover_projector(IoContext& io, const SessionOptions& o, ModelSession& s, uint64_t model_width, bool warn_gpu) {
    if (o.plugins.vision_encoder_init == nullptr) return;
    for (auto& [path, name] : gguf_candidates(o.model_path, has_directory_part(o.model_path))) {
        // Names over 256 bytes are skipped before lowercasing; "mmproj" matches anywhere in the
        // name, in any case.
        if (name.size() > 256 || lower_ascii(name).find("mmproj") == std::string::npos) continue;
        auto v = o.plugins.vision_encoder_init(io, path, s.pool.get(), warn_gpu);
        if (!v) continue;
        // A projector whose output width differs from the model's hidden size is passed over.
        if ((*v)->projection_width() != model_width) continue;
        s.vision = std::move(*v);
        return;
    }
}

}  // namespace

Result<std::unique_ptr<ModelSession>> load_session(IoContext& io, const SessionOptions& o) {
    // nothrow new turns an allocation failure into OutOfMemory instead of an exception.
    auto session = std::unique_ptr<ModelSession>(new (std::nothrow) ModelSession());
    if (!session) return fail(EngineError::OutOfMemory);
    ModelSession& s = *session;

    auto file = open_gguf(io, o.model_path);
    if (!file) return fail(file.error());
    s.gguf = std::move(*file);
    // The tokenizer is built from the session's own copy of the file, after the move.
    auto tok = build_tokenizer(s.gguf);
    if (!tok) return fail(tok.error());
    s.tokenizer = std::move(*tok);

    bool on_gpu = false;
    if (o.gpu) {
        if (o.link_enabled) {
            log_warning("Orvo Link runs on the CPU engine for now; ignoring --gpu");
        } else if (read_model_config(s.gguf)) {
            gpu_fp16_policy = o.gpu_fp16;
            if (o.compact != 0) log_warning("--compact is available on the Apple GPU backend only");
            // Without a GPU plugin the result stays NoCudaDevice, and the warning below names that
            // error.
            Result<std::unique_ptr<GpuEngine>> engine = fail(EngineError::NoCudaDevice);
            if (o.plugins.gpu_engine_init != nullptr) engine = o.plugins.gpu_engine_init(io, s.gguf, o.ctx);
            if (engine) {
                s.gpu_engine = std::move(*engine);
                s.engine_kind = EngineKind::gpu;
                on_gpu = true;
            } else {
                std::string msg = "GPU engine unavailable (";
                msg += error_name(engine.error());
                msg += "); using the CPU engine";
                log_warning(msg);
            }
        }
    }

    if (!on_gpu) {
        // A thread count of 0 means the affinity count from session_default_threads.
        auto pool = worker_pool_init(io, o.threads != 0 ? o.threads : session_default_threads());
        if (!pool) return fail(pool.error());
        s.pool = std::move(*pool);
        if (o.link_enabled) {
            if (auto st = setup_link_coordinator(io, o, s); !st) return fail(st.error());
        } else {
            // The range 0 to UINT64_MAX loads every layer of the model.
            auto model = load_cpu_model(s.gguf, s.pool.get(), o.ctx, LayerRange{0, UINT64_MAX, true});
            if (!model) return fail(model.error());
            s.cpu_model = std::move(*model);
        }
        s.engine_kind = EngineKind::cpu;
    }

    s.template_family = choose_template_family(o.raw, get_gguf_string(s.gguf, "tokenizer.chat_template"), s.tokenizer);

    if (s.has_cpu() && s.cpu_model->config.architecture == Architecture::Gemma4 &&
        (o.draft_path.has_value() || o.load_drafter)) {
        const uint64_t k = s.cpu_model->config.kv_layers;
        // A linked session with fewer than kv_layers local layers skips the drafter with a warning
        // and no error.
        if (s.linked && s.local_layer_end < k) {
            log_warning("drafter not used: keep at least " + std::to_string(k) +
                        " layers on this machine (--link-layers) so it can read the shared K/V rows");
        } else if (o.draft_path.has_value()) {
            // With an explicit drafter path, each failure aborts the load; discover_drafter
            // ignores failures.
            if (auto st = enable_draft_capture(*s.cpu_model); !st) return fail(st.error());
            auto d = load_draft_model(io, *o.draft_path, s.cpu_model.get(), s.pool.get());
            if (!d) return fail(d.error());
            s.drafter = std::move(*d);
        } else {
            discover_drafter(io, o, s);
        }
    }

    // Images are encoded on the CPU whichever engine runs the model; on the GPU engine the
    // encoder has a pool of its own (the session has none) and says once that it is on the CPU.
    std::optional<ModelConfig> gpu_config;
    if (on_gpu) {
        if (auto c = read_model_config(s.gguf)) gpu_config = std::move(*c);
    }
    // The vision config comes from the CPU model or, on the GPU path, from a fresh read; when
    // neither is available it is null and no encoder is attached.
    const ModelConfig* config = s.has_cpu() ? &s.cpu_model->config : gpu_config ? &*gpu_config : nullptr;
    if (config != nullptr && config->architecture == Architecture::Gemma3 &&
        (o.mmproj_path.has_value() || o.load_vision)) {
        const bool warn_gpu = on_gpu && !o.vision_cpu;
        if (o.mmproj_path.has_value()) {
            // An explicit projector with no vision plugin is an error, whereas discovery simply
            // returns.
            if (o.plugins.vision_encoder_init == nullptr) return fail(EngineError::NotSupported);
            auto v = o.plugins.vision_encoder_init(io, *o.mmproj_path, s.pool.get(), warn_gpu);
            if (!v) return fail(v.error());
            if ((*v)->projection_width() != config->n_embd) return fail(EngineError::ProjectorMismatch);
            s.vision = std::move(*v);
        } else {
            discover_projector(io, o, s, config->n_embd, warn_gpu);
        }
    }

    if (s.vision) {
        // An image's rows go through one forward pass: make room for them (an image of more
        // than 256 rows cannot be written into a prompt at all).
        const uint64_t rows = s.vision->image_tokens();
        // Only the CPU model reserves batch rows, and only for images of 256 rows or fewer.
        if (s.has_cpu() && rows <= 256) {
            if (auto st = reserve_batch_rows(*s.cpu_model, rows); !st) return fail(st.error());
        }
        // The embedding cache is private to the user: missing folders are made 0700.
        if (o.image_cache_dir.has_value() && io.make_dirs(*o.image_cache_dir, 0700))
            s.vision->set_cache_dir(*o.image_cache_dir);
    }
    return session;
}

// Resetting the pointer destroys the session object at this point.
void free_session(std::unique_ptr<ModelSession> session) { session.reset(); }

}  // namespace orvo

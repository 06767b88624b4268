#include <cstdlib>
#include <cstring>

#include "cuda/engine.h"
#include "cuda/settings.h"

namespace orvo {

namespace {

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// Binds device 0: init, device, name, retained primary context made current, SM count and
// compute capability. Failing calls are reported under their labels; every failure is
// NoCudaDevice.
Status bind_device(CudaDriver& d) {
    d.context = nullptr;
    auto check = [&](CUresult r, std::string_view label) -> Status {
        if (r == 0) return {};
        log_cuda_call_failed(label, cuda_error_text(d, r), r);
        return fail(EngineError::NoCudaDevice);
    };
    if (auto s = check(d.cuInit(0), "cuInit"); !s) return s;
    int count = 0;
    if (auto s = check(d.cuDeviceGetCount(&count), "cuDeviceGetCount"); !s) return s;
    if (count < 1) return fail(EngineError::NoCudaDevice);
    if (auto s = check(d.cuDeviceGet(&d.device, 0), "cuDeviceGet"); !s) return s;
    if (auto s = check(d.cuDeviceGetName(d.name, 95, d.device), "cuDeviceGetName"); !s) return s;
    d.name[95] = 0;
    if (auto s = check(d.cuDevicePrimaryCtxRetain(&d.context, d.device), "cuDevicePrimaryCtxRetain"); !s) {
        d.context = nullptr;
        return s;
    }
    if (auto s = check(d.cuCtxSetCurrent(d.context), "cuCtxSetCurrent"); !s) return s;
    int sms = 0, major = 0, minor = 0;
    if (auto s = check(d.cuDeviceGetAttribute(&sms, kCudaAttrMultiprocessorCount, d.device), "attr sm count"); !s)
        return s;
    d.sm_count = sms > 0 ? static_cast<uint64_t>(sms) : 0;
    if (auto s = check(d.cuDeviceGetAttribute(&major, kCudaAttrCcMajor, d.device), "attr cc major"); !s) return s;
    if (auto s = check(d.cuDeviceGetAttribute(&minor, kCudaAttrCcMinor, d.device), "attr cc minor"); !s) return s;
    d.compute_capability = major * 10 + minor;
    return {};
}

}  // namespace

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
    if (c.head_dim == 0 || c.head_dim > 256 || c.head_dim % 32 != 0) return false;
    return c.n_head_kv != 0 && c.n_head % c.n_head_kv == 0;
}

Result<CudaEngine> cuda_engine_init(const IoContext& io, const GgufFile& file, uint64_t requested_ctx) {
    auto config = read_model_config(file);
    if (!config) return fail(config.error());
    if (!cuda_accepts_config(*config)) return fail(EngineError::UnsupportedOnGpu);

    CudaEngine e;
    e.config = *config;
    e.io = &io;
    e.ctx = cuda_context_length(requested_ctx, config->context_length);
    auto abort = [&](EngineError err) -> Result<CudaEngine> {
        cuda_engine_deinit(e);
        return fail(err);
    };

    auto driver = cuda_driver_load();
    if (!driver) return abort(EngineError::NoCudaDevice);
    e.driver = *driver;
    e.driver_loaded = true;

    cuda_trace = env_present("ORVO_CUDA_TRACE");
    cuda_no_graph = env_present("ORVO_CUDA_NO_GRAPH");
    cuda_no_wg = env_present("ORVO_CUDA_NO_WG");

    if (auto s = bind_device(e.driver); !s) return abort(s.error());

    // The kernel image and the weights are not part of this build yet.
    return abort(EngineError::NotImplemented);
}

void cuda_engine_deinit(CudaEngine& e) {
    CudaDriver& d = e.driver;
    if (e.driver_loaded && d.context != nullptr) {
        if (e.stream != nullptr) (void)cuda_check(d, d.cuStreamSynchronize(e.stream), "cuStreamSynchronize");
        for (CUgraphExec g : e.graph_execs)
            if (g != nullptr) (void)d.cuGraphExecDestroy(g);
        for (CUdeviceptr p : e.allocations) (void)d.cuMemFree(p);
    }
    e.allocations.clear();
    e.allocations.shrink_to_fit();
    if (e.driver_loaded) cuda_driver_close(d);
}

}  // namespace orvo

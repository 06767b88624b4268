/*
 * Loads the CUDA driver library at run time and fills a CudaDriver by copying each resolved symbol
 * into consecutive pointer slots. It also provides the small checked wrappers that GPU operations
 * call. The entry-point table's order must follow the member order of CudaDriver; the
 * static_asserts check only the slot count and the ends. cuda_check turns a non-zero result into
 * one logged line and CudaError, and the wrappers return at the first failing call.
 */
#include "cuda/driver.h"

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <string>

#include "common/log.h"

namespace orvo {

namespace {

// Must equal both the table's length and the number of pointer members from cuInit to
// cuGetErrorString.
constexpr size_t kEntryCount = 42;

// The first field is the exported symbol looked up, with any version suffix; the second is the
// name used in messages.
constexpr std::array<CudaEntryPoint, kEntryCount> kEntryPoints = {{
    {"cuInit", "cuInit"},
    {"cuDriverGetVersion", "cuDriverGetVersion"},
    {"cuDeviceGetCount", "cuDeviceGetCount"},
    {"cuDeviceGet", "cuDeviceGet"},
    {"cuDeviceGetName", "cuDeviceGetName"},
    {"cuDeviceGetAttribute", "cuDeviceGetAttribute"},
    {"cuDeviceTotalMem_v2", "cuDeviceTotalMem"},
    {"cuDevicePrimaryCtxRetain", "cuDevicePrimaryCtxRetain"},
    {"cuDevicePrimaryCtxRelease_v2", "cuDevicePrimaryCtxRelease"},
    {"cuCtxSetCurrent", "cuCtxSetCurrent"},
    {"cuMemGetInfo_v2", "cuMemGetInfo"},
    {"cuMemAlloc_v2", "cuMemAlloc"},
    {"cuMemFree_v2", "cuMemFree"},
    {"cuMemcpyHtoD_v2", "cuMemcpyHtoD"},
    {"cuMemcpyDtoH_v2", "cuMemcpyDtoH"},
    {"cuMemcpyHtoDAsync_v2", "cuMemcpyHtoDAsync"},
    {"cuMemcpyDtoHAsync_v2", "cuMemcpyDtoHAsync"},
    {"cuMemcpyDtoDAsync_v2", "cuMemcpyDtoDAsync"},
    {"cuMemsetD8Async", "cuMemsetD8Async"},
    {"cuMemHostAlloc", "cuMemHostAlloc"},
    {"cuMemFreeHost", "cuMemFreeHost"},
    {"cuModuleLoadData", "cuModuleLoadData"},
    {"cuModuleUnload", "cuModuleUnload"},
    {"cuModuleGetFunction", "cuModuleGetFunction"},
    {"cuFuncSetAttribute", "cuFuncSetAttribute"},
    {"cuLaunchKernel", "cuLaunchKernel"},
    {"cuStreamCreate", "cuStreamCreate"},
    {"cuStreamDestroy_v2", "cuStreamDestroy"},
    {"cuStreamSynchronize", "cuStreamSynchronize"},
    {"cuEventCreate", "cuEventCreate"},
    {"cuEventDestroy_v2", "cuEventDestroy"},
    {"cuEventRecord", "cuEventRecord"},
    {"cuEventSynchronize", "cuEventSynchronize"},
    {"cuEventElapsedTime", "cuEventElapsedTime"},
    {"cuStreamBeginCapture_v2", "cuStreamBeginCapture"},
    {"cuStreamEndCapture", "cuStreamEndCapture"},
    {"cuGraphInstantiateWithFlags", "cuGraphInstantiateWithFlags"},
    {"cuGraphLaunch", "cuGraphLaunch"},
    {"cuGraphExecDestroy", "cuGraphExecDestroy"},
    {"cuGraphDestroy", "cuGraphDestroy"},
    {"cuCtxSynchronize", "cuCtxSynchronize"},
    {"cuGetErrorString", "cuGetErrorString"},
}};

// The entry points are the 42 pointer-sized members right after `lib`, in table order.
constexpr size_t kFirstEntry = offsetof(CudaDriver, cuInit);
// The slots must begin right after `lib`.
static_assert(kFirstEntry == sizeof(void*));
// Together with the first check, these pin the 42 slots as one contiguous run, so adding or
// removing a member fails to compile. Reordering members is not caught, because every slot has the
// same size.
static_assert(offsetof(CudaDriver, cuGetErrorString) == kFirstEntry + (kEntryCount - 1) * sizeof(void*));
static_assert(offsetof(CudaDriver, context) == kFirstEntry + kEntryCount * sizeof(void*));

}  // namespace

// A view of the static table, valid for the whole program.
std::span<const CudaEntryPoint> cuda_entry_points() { return kEntryPoints; }

Result<CudaDriver> cuda_driver_load() {
    // RTLD_NOW binds every symbol at open; RTLD_LOCAL keeps the library's symbols out of the
    // global namespace.
    void* lib = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return fail(EngineError::DriverMissing);
    CudaDriver d;
    auto* slots = reinterpret_cast<unsigned char*>(&d) + kFirstEntry;
    for (size_t i = 0; i < kEntryCount; ++i) {
        // A NUL-terminated copy for dlsym, since a string_view need not end in NUL.
        const std::string symbol(kEntryPoints[i].symbol);
        void* fn = ::dlsym(lib, symbol.c_str());
        if (fn == nullptr) {
            log_cuda_symbol_missing(kEntryPoints[i].name);
            ::dlclose(lib);
            return fail(EngineError::SymbolMissing);
        }
        // memcpy stores the object pointer into a function-pointer slot without a cast between the
        // two pointer kinds.
        std::memcpy(slots + i * sizeof(void*), &fn, sizeof(void*));
    }
    // Not among the required entry points: a driver without it only cannot tell which code of
    // the kernel image it loaded (the engine then leaves the sm_90a-only GEMM alone).
    if (void* fn = ::dlsym(lib, "cuFuncGetAttribute")) std::memcpy(&d.cuFuncGetAttribute, &fn, sizeof fn);
    // `lib` is set only after every required symbol resolved, so a failed load returns no open
    // handle.
    d.lib = lib;
    return d;
}

void cuda_driver_close(CudaDriver& driver) {
    // The context is released only if set-up retained one, and before the library that provides
    // the call is closed.
    if (driver.context != nullptr) (void)driver.cuDevicePrimaryCtxRelease(driver.device);
    if (driver.lib != nullptr) ::dlclose(driver.lib);
}

void log_cuda_symbol_missing(std::string_view name) {
    std::string line = "CUDA driver symbol missing: ";
    line += name;
    log_error(line);
}

void log_cuda_call_failed(std::string_view call, std::string_view text, CUresult code) {
    std::string line = "CUDA ";
    line += call;
    line += " failed: ";
    line += text;
    line += " (";
    line += std::to_string(code);
    line += ")";
    log_error(line);
}

std::string_view cuda_error_text(const CudaDriver& driver, CUresult code) {
    const char* text = nullptr;
    // Covers a missing entry point, a failing lookup and a null text.
    if (driver.cuGetErrorString == nullptr || driver.cuGetErrorString(code, &text) != 0 || text == nullptr)
        return "unknown CUDA error";
    return text;
}

Status cuda_check(const CudaDriver& driver, CUresult result, std::string_view call) {
    // 0 is the driver's success result; only other codes are logged.
    if (result == 0) return {};
    log_cuda_call_failed(call, cuda_error_text(driver, result), result);
    return fail(EngineError::CudaError);
}

Result<float> cuda_event_elapsed_ms(const CudaDriver& d, CUevent start, CUevent end) {
    // The end event must have completed before an elapsed time can be read.
    if (auto s = cuda_check(d, d.cuEventSynchronize(end), "cuEventSynchronize"); !s) return fail(s.error());
    float ms = 0;
    if (auto s = cuda_check(d, d.cuEventElapsedTime(&ms, start, end), "cuEventElapsedTime"); !s)
        return fail(s.error());
    return ms;
}

Result<CUgraphExec> cuda_end_capture(const CudaDriver& d, CUstream stream) {
    CUgraph graph = nullptr;
    if (auto s = cuda_check(d, d.cuStreamEndCapture(stream, &graph), "cuStreamEndCapture"); !s)
        return fail(s.error());
    CUgraphExec exec = nullptr;
    const Status s = cuda_check(d, d.cuGraphInstantiateWithFlags(&exec, graph, 0), "cuGraphInstantiateWithFlags");
    (void)d.cuGraphDestroy(graph);  // only the executable graph is kept
    if (!s) return fail(s.error());
    return exec;
}

Status cuda_set_max_dynamic_smem(const CudaDriver& d, CUfunction kernel, int bytes) {
    return cuda_check(d, d.cuFuncSetAttribute(kernel, kCudaFuncAttrMaxDynamicSmem, bytes), "cuFuncSetAttribute");
}

Result<void*> cuda_host_alloc(const CudaDriver& d, size_t bytes) {
    void* p = nullptr;
    if (auto s = cuda_check(d, d.cuMemHostAlloc(&p, bytes, kCudaHostAllocPortable), "cuMemHostAlloc"); !s)
        return fail(s.error());
    return p;
}

Status cuda_upload_sync(const CudaDriver& d, CUdeviceptr dst, const void* src, size_t bytes) {
    if (auto s = cuda_check(d, d.cuMemcpyHtoD(dst, src, bytes), "cuMemcpyHtoD"); !s) return s;
    // Waits for the whole context, not only one stream, before the host buffer may change.
    return cuda_check(d, d.cuCtxSynchronize(), "cuCtxSynchronize");
}

Result<CUstream> cuda_stream_create(const CudaDriver& d) {
    CUstream stream = nullptr;
    // A non-blocking stream does not synchronize with the legacy default stream.
    if (auto s = cuda_check(d, d.cuStreamCreate(&stream, kCudaStreamNonBlocking), "cuStreamCreate"); !s)
        return fail(s.error());
    return stream;
}

Result<CUmodule> cuda_load_module(const CudaDriver& d, const void* image) {
    CUmodule module = nullptr;
    if (auto s = cuda_check(d, d.cuModuleLoadData(&module, image), "cuModuleLoadData"); !s) return fail(s.error());
    return module;
}

}  // namespace orvo

#pragma once

// The CUDA driver, loaded at run time. The engine has no link-time dependency on CUDA: every
// GPU operation goes through `CudaDriver`, a table of the 42 driver entry points it uses,
// resolved by name from "libcuda.so.1". The declarations below are this engine's own minimal
// view of the driver interface: opaque handles, integer result codes (0 = success) and the
// signatures of the entry points in the table.
//
// Reporting rule shared by every GPU operation: a driver call that returns non-zero is
// reported once by `log_cuda_call_failed` ("CUDA <call> failed: <text> (<code>)") and the
// operation fails with CudaError, unless the operation documents another error.
//
// Threads: loading keeps no process-wide state; each caller owns its record. The system
// loader reference-counts the library, so several records may be open at once.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"

namespace orvo {

using CUresult = int;
using CUdevice = int;
using CUdeviceptr = uint64_t;
struct CudaOpaqueContext;
struct CudaOpaqueModule;
struct CudaOpaqueFunction;
struct CudaOpaqueStream;
struct CudaOpaqueEvent;
struct CudaOpaqueGraph;
struct CudaOpaqueGraphExec;
using CUcontext = CudaOpaqueContext*;
using CUmodule = CudaOpaqueModule*;
using CUfunction = CudaOpaqueFunction*;
using CUstream = CudaOpaqueStream*;
using CUevent = CudaOpaqueEvent*;
using CUgraph = CudaOpaqueGraph*;
using CUgraphExec = CudaOpaqueGraphExec*;

// Driver constants the engine passes.
inline constexpr CUresult kCudaOutOfMemory = 2;           // result of an allocation that does not fit
inline constexpr int kCudaAttrMultiprocessorCount = 16;  // cuDeviceGetAttribute
inline constexpr int kCudaAttrCcMajor = 75;
inline constexpr int kCudaAttrCcMinor = 76;
inline constexpr int kCudaFuncAttrPtxVersion = 5;        // cuFuncGetAttribute: major * 10 + minor
inline constexpr int kCudaFuncAttrMaxDynamicSmem = 8;    // cuFuncSetAttribute
inline constexpr unsigned kCudaHostAllocPortable = 1;    // cuMemHostAlloc
inline constexpr unsigned kCudaStreamNonBlocking = 1;    // cuStreamCreate
inline constexpr int kCudaCaptureThreadLocal = 1;        // cuStreamBeginCapture

// The loaded driver. Entry points are in load order; each member is named after the entry
// point as messages name it (without a version suffix).
struct CudaDriver {
    void* lib = nullptr;

    CUresult (*cuInit)(unsigned flags) = nullptr;
    CUresult (*cuDriverGetVersion)(int* version) = nullptr;
    CUresult (*cuDeviceGetCount)(int* count) = nullptr;
    CUresult (*cuDeviceGet)(CUdevice* device, int ordinal) = nullptr;
    CUresult (*cuDeviceGetName)(char* name, int len, CUdevice device) = nullptr;
    CUresult (*cuDeviceGetAttribute)(int* value, int attribute, CUdevice device) = nullptr;
    CUresult (*cuDeviceTotalMem)(size_t* bytes, CUdevice device) = nullptr;
    CUresult (*cuDevicePrimaryCtxRetain)(CUcontext* context, CUdevice device) = nullptr;
    CUresult (*cuDevicePrimaryCtxRelease)(CUdevice device) = nullptr;
    CUresult (*cuCtxSetCurrent)(CUcontext context) = nullptr;
    CUresult (*cuMemGetInfo)(size_t* free_bytes, size_t* total_bytes) = nullptr;
    CUresult (*cuMemAlloc)(CUdeviceptr* ptr, size_t bytes) = nullptr;
    CUresult (*cuMemFree)(CUdeviceptr ptr) = nullptr;
    CUresult (*cuMemcpyHtoD)(CUdeviceptr dst, const void* src, size_t bytes) = nullptr;
    CUresult (*cuMemcpyDtoH)(void* dst, CUdeviceptr src, size_t bytes) = nullptr;
    CUresult (*cuMemcpyHtoDAsync)(CUdeviceptr dst, const void* src, size_t bytes, CUstream stream) = nullptr;
    CUresult (*cuMemcpyDtoHAsync)(void* dst, CUdeviceptr src, size_t bytes, CUstream stream) = nullptr;
    CUresult (*cuMemcpyDtoDAsync)(CUdeviceptr dst, CUdeviceptr src, size_t bytes, CUstream stream) = nullptr;
    CUresult (*cuMemsetD8Async)(CUdeviceptr dst, unsigned char value, size_t count, CUstream stream) = nullptr;
    CUresult (*cuMemHostAlloc)(void** ptr, size_t bytes, unsigned flags) = nullptr;
    CUresult (*cuMemFreeHost)(void* ptr) = nullptr;
    CUresult (*cuModuleLoadData)(CUmodule* module, const void* image) = nullptr;
    CUresult (*cuModuleUnload)(CUmodule module) = nullptr;
    CUresult (*cuModuleGetFunction)(CUfunction* function, CUmodule module, const char* name) = nullptr;
    CUresult (*cuFuncSetAttribute)(CUfunction function, int attribute, int value) = nullptr;
    CUresult (*cuLaunchKernel)(CUfunction function, unsigned grid_x, unsigned grid_y, unsigned grid_z,
                               unsigned block_x, unsigned block_y, unsigned block_z, unsigned shared_bytes,
                               CUstream stream, void** params, void** extra) = nullptr;
    CUresult (*cuStreamCreate)(CUstream* stream, unsigned flags) = nullptr;
    CUresult (*cuStreamDestroy)(CUstream stream) = nullptr;
    CUresult (*cuStreamSynchronize)(CUstream stream) = nullptr;
    CUresult (*cuEventCreate)(CUevent* event, unsigned flags) = nullptr;
    CUresult (*cuEventDestroy)(CUevent event) = nullptr;
    CUresult (*cuEventRecord)(CUevent event, CUstream stream) = nullptr;
    CUresult (*cuEventSynchronize)(CUevent event) = nullptr;
    CUresult (*cuEventElapsedTime)(float* ms, CUevent start, CUevent end) = nullptr;
    CUresult (*cuStreamBeginCapture)(CUstream stream, int mode) = nullptr;
    CUresult (*cuStreamEndCapture)(CUstream stream, CUgraph* graph) = nullptr;
    CUresult (*cuGraphInstantiateWithFlags)(CUgraphExec* exec, CUgraph graph, unsigned long long flags) = nullptr;
    CUresult (*cuGraphLaunch)(CUgraphExec exec, CUstream stream) = nullptr;
    CUresult (*cuGraphExecDestroy)(CUgraphExec exec) = nullptr;
    CUresult (*cuGraphDestroy)(CUgraph graph) = nullptr;
    CUresult (*cuCtxSynchronize)() = nullptr;
    CUresult (*cuGetErrorString)(CUresult code, const char** text) = nullptr;

    // Filled by the engine set-up; zero after loading.
    CUcontext context = nullptr;  // the retained primary context
    uint64_t sm_count = 0;        // streaming multiprocessors of device 0
    CUdevice device = 0;          // device of ordinal 0
    int compute_capability = 0;   // major * 10 + minor
    char name[96] = {};           // NUL-terminated device name

    // Optional entry point, resolved after the 42 without being required (null when the
    // driver lacks it): the virtual architecture a loaded kernel was built from, which tells
    // the image's sm_90a code from its compute_80 PTX.
    CUresult (*cuFuncGetAttribute)(int* value, int attribute, CUfunction function) = nullptr;
};

// One entry point: the exported symbol looked up (versioned names included) and the name
// used in every message about it.
struct CudaEntryPoint {
    std::string_view symbol;
    std::string_view name;
};

// The 42 entry points in load order.
std::span<const CudaEntryPoint> cuda_entry_points();

// Opens "libcuda.so.1" (immediate binding) and resolves the 42 entry points in order, then
// the optional cuFuncGetAttribute (absent: null, nothing written).
// Errors: DriverMissing (the library cannot be opened; nothing is written); SymbolMissing
// (the first absent symbol is reported by `log_cuda_symbol_missing`, later ones are not
// looked up, the library is closed again). Calls no driver function.
Result<CudaDriver> cuda_driver_load();

// Releases the primary context when `context` is set (result ignored), then closes the
// library. The record must not be used afterwards.
void cuda_driver_close(CudaDriver& driver);

// "CUDA driver symbol missing: <name>" (error line).
void log_cuda_symbol_missing(std::string_view name);

// "CUDA <call> failed: <text> (<code>)" (error line), the code in signed decimal.
void log_cuda_call_failed(std::string_view call, std::string_view text, CUresult code);

// The driver's description of `code`, or "unknown CUDA error" when cuGetErrorString fails or
// gives no text.
std::string_view cuda_error_text(const CudaDriver& driver, CUresult code);

// The reporting rule: success for 0; otherwise the failure line under `call` and CudaError.
Status cuda_check(const CudaDriver& driver, CUresult result, std::string_view call);

// Wrappers shared by the GPU operations; each reports a failing call by the rule above and
// returns CudaError.

// cuEventSynchronize(end), then cuEventElapsedTime(start, end).
Result<float> cuda_event_elapsed_ms(const CudaDriver& driver, CUevent start, CUevent end);
// Ends the capture on `stream`, instantiates the captured graph (flags 0) and destroys the
// captured graph (its result ignored); returns the executable graph.
Result<CUgraphExec> cuda_end_capture(const CudaDriver& driver, CUstream stream);
// Raises the kernel's dynamic shared-memory limit to `bytes`.
Status cuda_set_max_dynamic_smem(const CudaDriver& driver, CUfunction kernel, int bytes);
// Pinned, portable host memory.
Result<void*> cuda_host_alloc(const CudaDriver& driver, size_t bytes);
// Synchronous copy to the device (reported as "cuMemcpyHtoD"), then cuCtxSynchronize.
Status cuda_upload_sync(const CudaDriver& driver, CUdeviceptr dst, const void* src, size_t bytes);
// A non-blocking stream.
Result<CUstream> cuda_stream_create(const CudaDriver& driver);
// Loads a kernel image (a fat binary, passed as it is stored).
Result<CUmodule> cuda_load_module(const CudaDriver& driver, const void* image);

}  // namespace orvo

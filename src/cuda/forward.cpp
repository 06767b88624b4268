// The GPU forward entry and the CUDA-graph cache of decode steps.

#include "cuda/forward.h"

#include <algorithm>
#include <cstring>

#include "common/io.h"
#include "cuda/settings.h"

namespace orvo {

namespace {

Status synchronize(CudaEngine& e) {
    const uint64_t t0 = IoContext::monotonic_ns();
    Status s = cuda_check(e.driver, e.driver.cuStreamSynchronize(e.stream), "cuStreamSynchronize");
    gpu_step_wait_ns.fetch_add(IoContext::monotonic_ns() - t0, std::memory_order_relaxed);
    return s;
}

// Runs the step directly and waits for it.
Status run_direct(CudaEngine& e, uint64_t n, uint8_t mode) {
    const uint64_t t0 = IoContext::monotonic_ns();
    Status s = cuda_enqueue_forward(e, n, mode);
    gpu_step_encode_ns.fetch_add(IoContext::monotonic_ns() - t0, std::memory_order_relaxed);
    if (!s) return s;
    return synchronize(e);
}

// Captures the step into its graph slot. A failure leaves the slot empty.
Status capture(CudaEngine& e, uint64_t n, uint8_t mode, CUgraphExec& slot) {
    CudaDriver& d = e.driver;
    if (auto s = cuda_check(d, d.cuStreamBeginCapture(e.stream, kCudaCaptureThreadLocal), "cuStreamBeginCapture"); !s)
        return s;
    if (auto s = cuda_enqueue_forward(e, n, mode); !s) {
        auto discarded = cuda_end_capture(d, e.stream);
        if (discarded) (void)d.cuGraphExecDestroy(*discarded);
        return s;
    }
    auto exec = cuda_end_capture(d, e.stream);
    if (!exec) return fail(exec.error());
    slot = *exec;
    return {};
}

Status step(CudaEngine& e, const uint32_t* ids, uint64_t n, uint64_t position, uint8_t mode) {
    CudaDriver& d = e.driver;
    e.ids_host[0] = static_cast<uint32_t>(position);
    std::memcpy(e.ids_host + 1, ids, n * sizeof(uint32_t));
    if (auto s = cuda_check(d, d.cuMemcpyHtoDAsync(e.ids_dev, e.ids_host, 4 * n + 4, e.stream), "cuMemcpyHtoDAsync");
        !s)
        return s;
    if (n > kCudaMaxMatvecTokens || cuda_no_graph || cuda_trace) return run_direct(e, n, mode);
    CUgraphExec& slot = e.graph_execs[3 * n + mode];
    if (slot != nullptr) {
        const uint64_t t0 = IoContext::monotonic_ns();
        Status s = cuda_check(d, d.cuGraphLaunch(slot, e.stream), "cuGraphLaunch");
        gpu_step_encode_ns.fetch_add(IoContext::monotonic_ns() - t0, std::memory_order_relaxed);
        if (!s) return s;
        return synchronize(e);
    }
    // First step of this shape: its results come from a direct run; the capture only records.
    if (auto s = run_direct(e, n, mode); !s) return s;
    return capture(e, n, mode, slot);
}

}  // namespace

Status cuda_forward_graph(CudaEngine& e, const uint32_t* ids, uint64_t n, uint64_t position, uint8_t mode) {
    const uint64_t t0 = IoContext::monotonic_ns();
    Status s = step(e, ids, n, position, mode);
    gpu_step_wall_ns.fetch_add(IoContext::monotonic_ns() - t0, std::memory_order_relaxed);
    if (!s) return s;
    gpu_forward_steps.fetch_add(1, std::memory_order_relaxed);
    return {};
}

Status cuda_forward(CudaEngine& e, const uint32_t* ids, uint64_t n, uint64_t position, uint8_t mode) {
    if (position > e.ctx || n > e.ctx - position) return fail(EngineError::ContextFull);
    // The logits buffers hold 8 rows: more rows of logits cannot be returned.
    if (n == 0 || (mode == 2 && n > kCudaMaxMatvecTokens)) return fail(EngineError::NotSupported);
    const uint64_t t0 = IoContext::monotonic_ns();
    CudaDriver& d = e.driver;
    Status s = cuda_check(d, d.cuCtxSetCurrent(d.context), "cuCtxSetCurrent");
    // Steps of at most 8 ids through the mat-vec kernels, or of up to 256 ids (the buffers'
    // rows) through the GEMMs; only the last step asks for logits.
    const uint64_t step_max = e.fp16_weights ? kCudaMaxStepTokens : kCudaMaxMatvecTokens;
    for (uint64_t done = 0; s && done < n;) {
        const uint64_t c = std::min(step_max, n - done);
        const bool last = done + c == n;
        s = cuda_forward_graph(e, ids + done, c, position + done, last ? mode : 0);
        done += c;
    }
    gpu_forward_total_ns.fetch_add(IoContext::monotonic_ns() - t0, std::memory_order_relaxed);
    return s;
}

}  // namespace orvo

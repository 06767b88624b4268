// The GPU probe of GET /api/state: the GPU engine's probe, made once per process.
#include "cuda/probe.h"
#include "server/app.h"

namespace orvo {

bool probe_gpu() { return cuda_gpu_available(); }

}  // namespace orvo

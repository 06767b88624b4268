#pragma once

// Whether a usable GPU is present: the driver loads, cuInit(0) succeeds and at least one
// device exists. Failures are not logged (a missing entry point still writes its
// missing-symbol line while loading).

namespace orvo {

// Probes once per process and keeps the answer: a GPU does not appear or vanish while the
// engine runs, and the probe loads and unloads the driver library. Thread-safe.
bool cuda_gpu_available();

// Probes now, without the cache.
bool cuda_probe_gpu();

}  // namespace orvo

/*
 * Checks for a usable GPU by loading the driver, running cuInit and counting devices, then
 * unloading the driver. cuda_gpu_available keeps the first answer in a function-local static.
 */
#include "cuda/probe.h"

#include "cuda/driver.h"

namespace orvo {

bool cuda_probe_gpu() {
    auto loaded = cuda_driver_load();
    if (!loaded) return false;
    CudaDriver& d = *loaded;
    bool available = false;
    if (d.cuInit(0) == 0) {
        int count = 0;
        available = d.cuDeviceGetCount(&count) == 0 && count >= 1;
    }
    cuda_driver_close(d);
    return available;
}

bool cuda_gpu_available() {
    static const bool available = cuda_probe_gpu();
    return available;
}

}  // namespace orvo

// The GPU probe of GET /api/state: loads the CUDA driver library, initialises it, counts the
// devices and closes the library again. Nothing is cached.
#include <dlfcn.h>

#include "server/app.h"

namespace orvo {

bool probe_gpu() {
    void* lib = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    using InitFn = int (*)(unsigned);
    using CountFn = int (*)(int*);
    auto init = reinterpret_cast<InitFn>(::dlsym(lib, "cuInit"));
    auto count_fn = reinterpret_cast<CountFn>(::dlsym(lib, "cuDeviceGetCount"));
    bool available = false;
    if (init && count_fn && init(0) == 0) {
        int count = 0;
        available = count_fn(&count) == 0 && count >= 1;
    }
    ::dlclose(lib);
    return available;
}

}  // namespace orvo

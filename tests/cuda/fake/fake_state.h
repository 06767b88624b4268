#pragma once

// State of the test-only CUDA driver (tests/cuda/fake: a libcuda.so.1 that tests put first on
// LD_LIBRARY_PATH). The driver keeps no state of its own: everything lives in this small
// shared library, which the driver links and the in-process tests link too, so tests can
// configure the driver, inject failures and read what the engine did, also across a dlclose
// of the driver.
//
// What the fake does: host memory stands in for device memory (a device address is a host
// pointer, so tests read uploads directly); copies happen at once; kernels are recorded, not
// run; a capturing stream records its work into a graph that cuGraphLaunch replays (copies
// again, launches recorded as replayed); events time every interval as `event_ms`. Releasing
// the last reference of the primary context reclaims everything made in it, as the real driver
// does. Calls that need a context fail with 201 unless the retained primary context is current
// on the calling thread.
//
// Child processes are configured through the environment (read when the state library loads):
//   FAKE_CUDA_DEVICES=n        device count (default 1)
//   FAKE_CUDA_CC=86            compute capability (default 90)
//   FAKE_CUDA_SMS=n            multiprocessor count (default 4)
//   FAKE_CUDA_NAME=text        device name (default "Fake GPU")
//   FAKE_CUDA_MEMORY=bytes     device memory (default 8 GiB); beyond it cuMemAlloc gives 2
//   FAKE_CUDA_FAIL=call:k:code the k-th call of `call` (message name) returns `code`
//   FAKE_CUDA_FAIL_AT=n:code   the n-th driver call of any kind returns `code`
//   FAKE_CUDA_MISSING_KERNELS=a,b  cuModuleGetFunction fails (500) for these names
//   FAKE_CUDA_FROM_PTX         the kernel image is built from its compute_80 PTX even at
//                              compute capability 9.0 (as by a driver too old for its sm_90a code)
//   FAKE_CUDA_LOG=path         one line per driver call appended to `path`

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace fake_cuda {

struct Config {
    int device_count = 1;
    int cc_major = 9;
    int cc_minor = 0;
    int sm_count = 4;
    std::string device_name = "Fake GPU";
    uint64_t memory_bytes = 8ull << 30;
    std::string fail_call;          // message name ("cuMemAlloc"); empty = none
    uint64_t fail_occurrence = 0;   // 1-based occurrence of fail_call
    int fail_call_code = 999;
    uint64_t fail_at = 0;           // 1-based index among all driver calls; 0 = none
    int fail_at_code = 999;
    std::set<std::string> missing_kernels;
    // Which code of the kernel image the "driver" loads: the sm_90a code at compute capability
    // 9.0, else (or with this flag) the compute_80 PTX. cuFuncGetAttribute answers after it.
    bool image_from_ptx = false;
    float event_ms = 1.0f;          // every cuEventElapsedTime
    std::string log_path;
};

// One kernel launch: how it was launched and its parameter bytes (one entry per parameter,
// sized by the kernel's parameter list; see `param_sizes`).
struct Launch {
    std::string kernel;
    std::array<unsigned, 3> grid{};
    std::array<unsigned, 3> block{};
    unsigned shared_bytes = 0;
    std::vector<std::vector<uint8_t>> params;
    bool replayed = false;  // run by cuGraphLaunch
};

// One operation recorded into a graph while a stream captures.
struct GraphOp {
    enum Kind { Launch, CopyHtoD, CopyDtoH, CopyDtoD, Memset } kind = Launch;
    fake_cuda::Launch launch;
    uint64_t dst = 0, src = 0, bytes = 0;
    uint8_t value = 0;
};

struct State {
    std::recursive_mutex mu;
    Config config;

    // Every driver call in order, by message name; failed calls end in " -> <code>".
    std::vector<std::string> calls;
    std::map<std::string, uint64_t> occurrences;  // calls so far per name
    // Direct and replayed kernel launches, in order.
    std::vector<Launch> launches;
    // Parameter sizes per kernel name; a kernel without an entry records no parameters.
    std::map<std::string, std::vector<size_t>> param_sizes;
    // Called for every launch that runs (direct or replayed), with the state locked: tests may
    // play a kernel's part by writing its outputs.
    std::function<void(const Launch&)> on_launch;
    // Static shared memory per kernel name.
    std::map<std::string, unsigned> static_shared;

    bool initialized = false;
    int context_refs = 0;                          // primary-context retains minus releases
    std::map<uint64_t, uint64_t> device_blocks;    // address -> bytes
    std::map<uint64_t, uint64_t> host_blocks;      // pinned host memory
    uint64_t device_bytes = 0;
    int modules = 0, streams = 0, events = 0, graphs = 0, graph_execs = 0;
    int reclaimed_blocks = 0;   // device blocks still live when the context was released
    int reclaimed_execs = 0;    // executable graphs still live then
    int bad_frees = 0;          // cuMemFree of an address that is no live block
    int bad_copies = 0;         // a copy whose device range leaves every live block
    std::map<std::string, int> attributes;  // "<kernel>/<attr>" -> last value set
    int loads = 0, unloads = 0;             // the driver library's constructor / destructor
};

State& state();

// Back to the defaults (environment ignored) with every record cleared; resources still held
// by an earlier test are dropped from the books (not freed).
void reset();

// Parameter sizes the engine's kernels take (filled by reset() and at load).
void set_default_param_sizes(State& s);

// What the engine failed to release: live device blocks, context references, and device
// blocks or executable graphs that only the context release reclaimed (the engine frees those
// itself). Empty when the engine released everything.
std::string leftovers();

}  // namespace fake_cuda

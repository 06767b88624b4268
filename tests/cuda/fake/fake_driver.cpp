// The test-only CUDA driver: exports the entry points the engine binds, keeps its books in
// the fake state library (fake_state.h describes the behaviour). Built several times: the
// full driver and variants that lack one symbol (FAKE_CUDA_WITHOUT_<symbol>).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fake_state.h"

using fake_cuda::GraphOp;
using fake_cuda::Launch;
using fake_cuda::State;

namespace {

struct Function {
    std::string name;
};
struct Module {
    std::vector<Function*> functions;
};
struct Stream {
    bool capturing = false;
    std::vector<GraphOp> ops;
};
struct Event {};
struct Graph {
    std::vector<GraphOp> ops;
};
struct Exec {
    std::vector<GraphOp> ops;
};

// The primary context of device 0 and everything made in it (reclaimed when it is released).
char g_context_token;
void* const kContext = &g_context_token;
std::vector<Module*> g_modules;
std::vector<Stream*> g_streams;
std::vector<Event*> g_events;
std::vector<Graph*> g_graphs;
std::vector<Exec*> g_execs;
thread_local void* t_current = nullptr;

constexpr int kInvalidValue = 1;
constexpr int kOutOfMemory = 2;
constexpr int kNotInitialized = 3;
constexpr int kNoDevice = 100;
constexpr int kInvalidImage = 200;
constexpr int kInvalidContext = 201;
constexpr int kInvalidHandle = 400;
constexpr int kNotFound = 500;
constexpr int kCaptureUnsupported = 900;

void log_line(State& s, const std::string& line) {
    if (s.config.log_path.empty()) return;
    if (FILE* f = std::fopen(s.config.log_path.c_str(), "a")) {
        std::fputs(line.c_str(), f);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

// One driver call: takes the state lock, records the call and decides an injected failure.
class Call {
public:
    explicit Call(const char* name) : s_(fake_cuda::state()), lock_(s_.mu), name_(name) {
        s_.calls.push_back(name_);
        index_ = s_.calls.size() - 1;
        const uint64_t seen = ++s_.occurrences[name_];
        if (s_.config.fail_at != 0 && s_.calls.size() == s_.config.fail_at) injected_ = s_.config.fail_at_code;
        if (!s_.config.fail_call.empty() && s_.config.fail_call == name_ && seen == s_.config.fail_occurrence)
            injected_ = s_.config.fail_call_code;
    }
    State& s() { return s_; }
    int injected() const { return injected_; }
    // Records the result and returns it.
    int result(int r) {
        std::string line = name_;
        if (r != 0) {
            line += " -> " + std::to_string(r);
            s_.calls[index_] = line;
        }
        log_line(s_, line);
        return r;
    }
    // Calls that need the primary context current on this thread.
    int need_context() const {
        if (!s_.initialized) return kNotInitialized;
        if (s_.context_refs == 0 || t_current != kContext) return kInvalidContext;
        return 0;
    }

private:
    State& s_;
    std::unique_lock<std::recursive_mutex> lock_;
    std::string name_;
    size_t index_ = 0;
    int injected_ = 0;
};

// Guards: an injected failure, then the context rule. Returns early with the code.
#define FAKE_BEGIN(name)                        \
    Call call(name);                            \
    if (call.injected() != 0) return call.result(call.injected())
#define FAKE_NEED_CONTEXT()                     \
    if (int c = call.need_context(); c != 0) return call.result(c)

// The live device block that holds [addr, addr + bytes), if any.
bool device_range_ok(State& s, uint64_t addr, uint64_t bytes) {
    auto it = s.device_blocks.upper_bound(addr);
    if (it == s.device_blocks.begin()) return false;
    --it;
    return addr >= it->first && addr + bytes <= it->first + it->second && addr + bytes >= addr;
}

template <typename T>
bool erase_from(std::vector<T*>& list, T* item) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == item) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

Launch make_launch(State& s, Function* f, const unsigned grid[3], const unsigned block[3], unsigned shared,
                   void** params) {
    Launch l;
    l.kernel = f->name;
    l.grid = {grid[0], grid[1], grid[2]};
    l.block = {block[0], block[1], block[2]};
    l.shared_bytes = shared;
    auto it = s.param_sizes.find(f->name);
    if (it != s.param_sizes.end() && params != nullptr) {
        for (size_t i = 0; i < it->second.size(); ++i) {
            const auto* p = static_cast<const uint8_t*>(params[i]);
            l.params.emplace_back(p, p + it->second[i]);
        }
    }
    return l;
}

std::string describe(const Launch& l) {
    std::string s = "launch " + l.kernel + " grid=" + std::to_string(l.grid[0]) + "," + std::to_string(l.grid[1]) +
                    "," + std::to_string(l.grid[2]) + " block=" + std::to_string(l.block[0]) + "," +
                    std::to_string(l.block[1]) + "," + std::to_string(l.block[2]) +
                    " smem=" + std::to_string(l.shared_bytes);
    if (l.replayed) s += " replayed";
    return s;
}

int run_op(State& s, const GraphOp& op) {
    switch (op.kind) {
        case GraphOp::Launch: {
            Launch l = op.launch;
            l.replayed = true;
            if (!s.config.log_path.empty()) log_line(s, describe(l));
            if (s.on_launch) s.on_launch(l);
            s.launches.push_back(std::move(l));
            return 0;
        }
        case GraphOp::CopyHtoD:
            if (!device_range_ok(s, op.dst, op.bytes)) return ++s.bad_copies, kInvalidValue;
            std::memcpy(reinterpret_cast<void*>(op.dst), reinterpret_cast<const void*>(op.src), op.bytes);
            return 0;
        case GraphOp::CopyDtoH:
            if (!device_range_ok(s, op.src, op.bytes)) return ++s.bad_copies, kInvalidValue;
            std::memcpy(reinterpret_cast<void*>(op.dst), reinterpret_cast<const void*>(op.src), op.bytes);
            return 0;
        case GraphOp::CopyDtoD:
            if (!device_range_ok(s, op.src, op.bytes) || !device_range_ok(s, op.dst, op.bytes))
                return ++s.bad_copies, kInvalidValue;
            std::memmove(reinterpret_cast<void*>(op.dst), reinterpret_cast<const void*>(op.src), op.bytes);
            return 0;
        case GraphOp::Memset:
            if (!device_range_ok(s, op.dst, op.bytes)) return ++s.bad_copies, kInvalidValue;
            std::memset(reinterpret_cast<void*>(op.dst), op.value, op.bytes);
            return 0;
    }
    return kInvalidValue;
}

// Runs an operation now, or records it when the stream captures.
int enqueue(State& s, void* stream, GraphOp op) {
    auto* st = static_cast<Stream*>(stream);
    if (st != nullptr && st->capturing) {
        st->ops.push_back(std::move(op));
        return 0;
    }
    if (op.kind == GraphOp::Launch) {
        if (!s.config.log_path.empty()) log_line(s, describe(op.launch));
        if (s.on_launch) s.on_launch(op.launch);
        s.launches.push_back(std::move(op.launch));
        return 0;
    }
    return run_op(s, op);
}

bool any_capturing() {
    for (Stream* st : g_streams)
        if (st->capturing) return true;
    return false;
}

// Everything made in the context goes with its last release.
void reclaim_context(State& s) {
    for (auto& [addr, bytes] : s.device_blocks) {
        std::free(reinterpret_cast<void*>(addr));
        ++s.reclaimed_blocks;
    }
    s.device_blocks.clear();
    s.device_bytes = 0;
    for (auto& [addr, bytes] : s.host_blocks) std::free(reinterpret_cast<void*>(addr));
    s.host_blocks.clear();
    for (Module* m : g_modules) {
        for (Function* f : m->functions) delete f;
        delete m;
    }
    for (Stream* st : g_streams) delete st;
    for (Event* e : g_events) delete e;
    for (Graph* g : g_graphs) delete g;
    for (Exec* x : g_execs) delete x;
    s.reclaimed_execs += static_cast<int>(g_execs.size());
    g_modules.clear();
    g_streams.clear();
    g_events.clear();
    g_graphs.clear();
    g_execs.clear();
    s.modules = s.streams = s.events = s.graphs = s.graph_execs = 0;
}

[[maybe_unused]] const char* error_text(int code) {
    switch (code) {
        case 0: return "no error";
        case kInvalidValue: return "invalid argument";
        case kOutOfMemory: return "out of memory";
        case kNotInitialized: return "initialization error";
        case kNoDevice: return "no CUDA-capable device is detected";
        case kInvalidImage: return "device kernel image is invalid";
        case kInvalidContext: return "invalid device context";
        case kInvalidHandle: return "invalid resource handle";
        case kNotFound: return "named symbol not found";
        case kCaptureUnsupported: return "operation not permitted when stream is capturing";
        case 999: return "unknown error";
        default: return nullptr;
    }
}

__attribute__((constructor)) void on_load() {
    State& s = fake_cuda::state();
    std::lock_guard lock(s.mu);
    ++s.loads;
}
__attribute__((destructor)) void on_unload() {
    State& s = fake_cuda::state();
    std::lock_guard lock(s.mu);
    ++s.unloads;
}

}  // namespace

#define API extern "C" __attribute__((visibility("default"))) int

API cuInit(unsigned flags) {
    FAKE_BEGIN("cuInit");
    if (flags != 0) return call.result(kInvalidValue);
    call.s().initialized = true;
    return call.result(0);
}

API cuDriverGetVersion(int* version) {
    FAKE_BEGIN("cuDriverGetVersion");
    *version = 13000;
    return call.result(0);
}

API cuDeviceGetCount(int* count) {
    FAKE_BEGIN("cuDeviceGetCount");
    if (!call.s().initialized) return call.result(kNotInitialized);
    *count = call.s().config.device_count;
    return call.result(0);
}

API cuDeviceGet(int* device, int ordinal) {
    FAKE_BEGIN("cuDeviceGet");
    if (!call.s().initialized) return call.result(kNotInitialized);
    if (ordinal < 0 || ordinal >= call.s().config.device_count) return call.result(kNoDevice);
    *device = ordinal;
    return call.result(0);
}

API cuDeviceGetName(char* name, int len, int device) {
    FAKE_BEGIN("cuDeviceGetName");
    if (len <= 0) return call.result(kInvalidValue);
    const std::string& n = call.s().config.device_name;
    const size_t k = std::min<size_t>(n.size(), static_cast<size_t>(len - 1));
    std::memcpy(name, n.data(), k);
    name[k] = 0;
    return call.result(0);
}

API cuDeviceGetAttribute(int* value, int attribute, int device) {
    FAKE_BEGIN("cuDeviceGetAttribute");
    const auto& c = call.s().config;
    switch (attribute) {
        case 16: *value = c.sm_count; break;
        case 75: *value = c.cc_major; break;
        case 76: *value = c.cc_minor; break;
        default: return call.result(kInvalidValue);
    }
    return call.result(0);
}

API cuDeviceTotalMem_v2(size_t* bytes, int device) {
    FAKE_BEGIN("cuDeviceTotalMem");
    *bytes = call.s().config.memory_bytes;
    return call.result(0);
}

API cuDevicePrimaryCtxRetain(void** context, int device) {
    FAKE_BEGIN("cuDevicePrimaryCtxRetain");
    if (!call.s().initialized) return call.result(kNotInitialized);
    ++call.s().context_refs;
    *context = kContext;
    return call.result(0);
}

API cuDevicePrimaryCtxRelease_v2(int device) {
    FAKE_BEGIN("cuDevicePrimaryCtxRelease");
    State& s = call.s();
    if (s.context_refs == 0) return call.result(kInvalidContext);
    if (--s.context_refs == 0) reclaim_context(s);
    return call.result(0);
}

API cuCtxSetCurrent(void* context) {
    FAKE_BEGIN("cuCtxSetCurrent");
    if (context != nullptr && (context != kContext || call.s().context_refs == 0))
        return call.result(kInvalidContext);
    t_current = context;
    return call.result(0);
}

API cuMemGetInfo_v2(size_t* free_bytes, size_t* total_bytes) {
    FAKE_BEGIN("cuMemGetInfo");
    FAKE_NEED_CONTEXT();
    *total_bytes = call.s().config.memory_bytes;
    *free_bytes = call.s().config.memory_bytes - call.s().device_bytes;
    return call.result(0);
}

#ifndef FAKE_CUDA_WITHOUT_cuMemAlloc_v2
API cuMemAlloc_v2(uint64_t* ptr, size_t bytes) {
#else
API cuMemAlloc(uint64_t* ptr, size_t bytes) {
#endif
    FAKE_BEGIN("cuMemAlloc");
    FAKE_NEED_CONTEXT();
    State& s = call.s();
    if (bytes == 0) return call.result(kInvalidValue);
    if (bytes > s.config.memory_bytes - s.device_bytes) return call.result(kOutOfMemory);
    const size_t rounded = (bytes + 255) / 256 * 256;
    void* p = std::aligned_alloc(256, rounded);
    if (p == nullptr) return call.result(kOutOfMemory);
    std::memset(p, 0, rounded);
    s.device_blocks[reinterpret_cast<uint64_t>(p)] = bytes;
    s.device_bytes += bytes;
    *ptr = reinterpret_cast<uint64_t>(p);
    return call.result(0);
}

API cuMemFree_v2(uint64_t ptr) {
    FAKE_BEGIN("cuMemFree");
    FAKE_NEED_CONTEXT();
    State& s = call.s();
    auto it = s.device_blocks.find(ptr);
    if (it == s.device_blocks.end()) {
        ++s.bad_frees;
        return call.result(kInvalidValue);
    }
    s.device_bytes -= it->second;
    s.device_blocks.erase(it);
    std::free(reinterpret_cast<void*>(ptr));
    return call.result(0);
}

API cuMemcpyHtoD_v2(uint64_t dst, const void* src, size_t bytes) {
    FAKE_BEGIN("cuMemcpyHtoD");
    FAKE_NEED_CONTEXT();
    if (any_capturing()) return call.result(kCaptureUnsupported);
    GraphOp op{GraphOp::CopyHtoD, {}, dst, reinterpret_cast<uint64_t>(src), bytes, 0};
    return call.result(run_op(call.s(), op));
}

API cuMemcpyDtoH_v2(void* dst, uint64_t src, size_t bytes) {
    FAKE_BEGIN("cuMemcpyDtoH");
    FAKE_NEED_CONTEXT();
    if (any_capturing()) return call.result(kCaptureUnsupported);
    GraphOp op{GraphOp::CopyDtoH, {}, reinterpret_cast<uint64_t>(dst), src, bytes, 0};
    return call.result(run_op(call.s(), op));
}

API cuMemcpyHtoDAsync_v2(uint64_t dst, const void* src, size_t bytes, void* stream) {
    FAKE_BEGIN("cuMemcpyHtoDAsync");
    FAKE_NEED_CONTEXT();
    GraphOp op{GraphOp::CopyHtoD, {}, dst, reinterpret_cast<uint64_t>(src), bytes, 0};
    return call.result(enqueue(call.s(), stream, op));
}

API cuMemcpyDtoHAsync_v2(void* dst, uint64_t src, size_t bytes, void* stream) {
    FAKE_BEGIN("cuMemcpyDtoHAsync");
    FAKE_NEED_CONTEXT();
    GraphOp op{GraphOp::CopyDtoH, {}, reinterpret_cast<uint64_t>(dst), src, bytes, 0};
    return call.result(enqueue(call.s(), stream, op));
}

API cuMemcpyDtoDAsync_v2(uint64_t dst, uint64_t src, size_t bytes, void* stream) {
    FAKE_BEGIN("cuMemcpyDtoDAsync");
    FAKE_NEED_CONTEXT();
    GraphOp op{GraphOp::CopyDtoD, {}, dst, src, bytes, 0};
    return call.result(enqueue(call.s(), stream, op));
}

API cuMemsetD8Async(uint64_t dst, unsigned char value, size_t count, void* stream) {
    FAKE_BEGIN("cuMemsetD8Async");
    FAKE_NEED_CONTEXT();
    GraphOp op{GraphOp::Memset, {}, dst, 0, count, value};
    return call.result(enqueue(call.s(), stream, op));
}

API cuMemHostAlloc(void** ptr, size_t bytes, unsigned flags) {
    FAKE_BEGIN("cuMemHostAlloc");
    FAKE_NEED_CONTEXT();
    void* p = std::aligned_alloc(256, (std::max<size_t>(bytes, 1) + 255) / 256 * 256);
    if (p == nullptr) return call.result(kOutOfMemory);
    call.s().host_blocks[reinterpret_cast<uint64_t>(p)] = bytes;
    *ptr = p;
    return call.result(0);
}

API cuMemFreeHost(void* ptr) {
    FAKE_BEGIN("cuMemFreeHost");
    FAKE_NEED_CONTEXT();
    if (call.s().host_blocks.erase(reinterpret_cast<uint64_t>(ptr)) == 0) return call.result(kInvalidValue);
    std::free(ptr);
    return call.result(0);
}

API cuModuleLoadData(void** module, const void* image) {
    FAKE_BEGIN("cuModuleLoadData");
    FAKE_NEED_CONTEXT();
    if (image == nullptr) return call.result(kInvalidImage);
    auto* m = new Module();
    g_modules.push_back(m);
    ++call.s().modules;
    *module = m;
    return call.result(0);
}

API cuModuleUnload(void* module) {
    FAKE_BEGIN("cuModuleUnload");
    FAKE_NEED_CONTEXT();
    auto* m = static_cast<Module*>(module);
    if (!erase_from(g_modules, m)) return call.result(kInvalidHandle);
    for (Function* f : m->functions) delete f;
    delete m;
    --call.s().modules;
    return call.result(0);
}

API cuModuleGetFunction(void** function, void* module, const char* name) {
    FAKE_BEGIN("cuModuleGetFunction");
    FAKE_NEED_CONTEXT();
    auto* m = static_cast<Module*>(module);
    bool known = false;
    for (Module* x : g_modules) known = known || x == m;
    if (!known) return call.result(kInvalidHandle);
    if (call.s().config.missing_kernels.count(name) != 0) return call.result(kNotFound);
    auto* f = new Function{name};
    m->functions.push_back(f);
    *function = f;
    return call.result(0);
}

API cuFuncSetAttribute(void* function, int attribute, int value) {
    FAKE_BEGIN("cuFuncSetAttribute");
    FAKE_NEED_CONTEXT();
    auto* f = static_cast<Function*>(function);
    if (f == nullptr) return call.result(kInvalidHandle);
    if (attribute == 8 && (value < 0 || value > 232448)) return call.result(kInvalidValue);
    call.s().attributes[f->name + "/" + std::to_string(attribute)] = value;
    return call.result(0);
}

#ifndef FAKE_CUDA_WITHOUT_cuFuncGetAttribute
// PTX version (5): the virtual architecture the loaded code came from, 90 for the image's
// sm_90a code and 80 for its PTX; binary version (6): the device's. Others: invalid value.
API cuFuncGetAttribute(int* value, int attribute, void* function) {
    FAKE_BEGIN("cuFuncGetAttribute");
    FAKE_NEED_CONTEXT();
    if (function == nullptr || value == nullptr) return call.result(kInvalidHandle);
    const auto& c = call.s().config;
    const int cc = c.cc_major * 10 + c.cc_minor;
    const bool cubin = cc == 90 && !c.image_from_ptx;
    switch (attribute) {
        case 5: *value = cubin ? 90 : 80; break;
        case 6: *value = cc; break;
        default: return call.result(kInvalidValue);
    }
    return call.result(0);
}
#endif

API cuLaunchKernel(void* function, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz,
                   unsigned shared, void* stream, void** params, void** extra) {
    FAKE_BEGIN("cuLaunchKernel");
    FAKE_NEED_CONTEXT();
    State& s = call.s();
    auto* f = static_cast<Function*>(function);
    if (f == nullptr) return call.result(kInvalidHandle);
    if (gx == 0 || gy == 0 || gz == 0 || bx == 0 || by == 0 || bz == 0 ||
        static_cast<uint64_t>(bx) * by * bz > 1024)
        return call.result(kInvalidValue);
    // Dynamic shared memory beyond what 48 KiB leaves beside the kernel's static shared memory
    // needs the kernel's raised limit.
    auto st = s.static_shared.find(f->name);
    const unsigned fixed = st != s.static_shared.end() ? st->second : 0;
    auto attr = s.attributes.find(f->name + "/8");
    const unsigned limit = attr != s.attributes.end() ? static_cast<unsigned>(attr->second) : 48u * 1024u - fixed;
    if (shared > limit) return call.result(kInvalidValue);
    const unsigned grid[3] = {gx, gy, gz}, block[3] = {bx, by, bz};
    GraphOp op;
    op.kind = GraphOp::Launch;
    op.launch = make_launch(s, f, grid, block, shared, params);
    return call.result(enqueue(s, stream, std::move(op)));
}

API cuStreamCreate(void** stream, unsigned flags) {
    FAKE_BEGIN("cuStreamCreate");
    FAKE_NEED_CONTEXT();
    auto* st = new Stream();
    g_streams.push_back(st);
    ++call.s().streams;
    *stream = st;
    return call.result(0);
}

API cuStreamDestroy_v2(void* stream) {
    FAKE_BEGIN("cuStreamDestroy");
    FAKE_NEED_CONTEXT();
    auto* st = static_cast<Stream*>(stream);
    if (!erase_from(g_streams, st)) return call.result(kInvalidHandle);
    delete st;
    --call.s().streams;
    return call.result(0);
}

API cuStreamSynchronize(void* stream) {
    FAKE_BEGIN("cuStreamSynchronize");
    FAKE_NEED_CONTEXT();
    auto* st = static_cast<Stream*>(stream);
    if (st != nullptr && st->capturing) return call.result(kCaptureUnsupported);
    return call.result(0);
}

API cuEventCreate(void** event, unsigned flags) {
    FAKE_BEGIN("cuEventCreate");
    FAKE_NEED_CONTEXT();
    auto* e = new Event();
    g_events.push_back(e);
    ++call.s().events;
    *event = e;
    return call.result(0);
}

API cuEventDestroy_v2(void* event) {
    FAKE_BEGIN("cuEventDestroy");
    FAKE_NEED_CONTEXT();
    auto* e = static_cast<Event*>(event);
    if (!erase_from(g_events, e)) return call.result(kInvalidHandle);
    delete e;
    --call.s().events;
    return call.result(0);
}

API cuEventRecord(void* event, void* stream) {
    FAKE_BEGIN("cuEventRecord");
    FAKE_NEED_CONTEXT();
    return call.result(event != nullptr ? 0 : kInvalidHandle);
}

API cuEventSynchronize(void* event) {
    FAKE_BEGIN("cuEventSynchronize");
    FAKE_NEED_CONTEXT();
    return call.result(event != nullptr ? 0 : kInvalidHandle);
}

API cuEventElapsedTime(float* ms, void* start, void* end) {
    FAKE_BEGIN("cuEventElapsedTime");
    FAKE_NEED_CONTEXT();
    if (start == nullptr || end == nullptr) return call.result(kInvalidHandle);
    *ms = call.s().config.event_ms;
    return call.result(0);
}

API cuStreamBeginCapture_v2(void* stream, int mode) {
    FAKE_BEGIN("cuStreamBeginCapture");
    FAKE_NEED_CONTEXT();
    auto* st = static_cast<Stream*>(stream);
    if (st == nullptr || st->capturing) return call.result(kCaptureUnsupported);
    st->capturing = true;
    st->ops.clear();
    return call.result(0);
}

API cuStreamEndCapture(void* stream, void** graph) {
    FAKE_BEGIN("cuStreamEndCapture");
    FAKE_NEED_CONTEXT();
    auto* st = static_cast<Stream*>(stream);
    if (st == nullptr || !st->capturing) return call.result(kInvalidValue);
    st->capturing = false;
    auto* g = new Graph{std::move(st->ops)};
    st->ops.clear();
    g_graphs.push_back(g);
    ++call.s().graphs;
    *graph = g;
    return call.result(0);
}

API cuGraphInstantiateWithFlags(void** exec, void* graph, unsigned long long flags) {
    FAKE_BEGIN("cuGraphInstantiateWithFlags");
    FAKE_NEED_CONTEXT();
    auto* g = static_cast<Graph*>(graph);
    bool known = false;
    for (Graph* x : g_graphs) known = known || x == g;
    if (!known) return call.result(kInvalidHandle);
    auto* x = new Exec{g->ops};
    g_execs.push_back(x);
    ++call.s().graph_execs;
    *exec = x;
    return call.result(0);
}

API cuGraphLaunch(void* exec, void* stream) {
    FAKE_BEGIN("cuGraphLaunch");
    FAKE_NEED_CONTEXT();
    auto* x = static_cast<Exec*>(exec);
    bool known = false;
    for (Exec* e : g_execs) known = known || e == x;
    if (!known) return call.result(kInvalidHandle);
    for (const GraphOp& op : x->ops)
        if (int r = run_op(call.s(), op); r != 0) return call.result(r);
    return call.result(0);
}

API cuGraphExecDestroy(void* exec) {
    FAKE_BEGIN("cuGraphExecDestroy");
    FAKE_NEED_CONTEXT();
    auto* x = static_cast<Exec*>(exec);
    if (!erase_from(g_execs, x)) return call.result(kInvalidHandle);
    delete x;
    --call.s().graph_execs;
    return call.result(0);
}

API cuGraphDestroy(void* graph) {
    FAKE_BEGIN("cuGraphDestroy");
    FAKE_NEED_CONTEXT();
    auto* g = static_cast<Graph*>(graph);
    if (!erase_from(g_graphs, g)) return call.result(kInvalidHandle);
    delete g;
    --call.s().graphs;
    return call.result(0);
}

API cuCtxSynchronize() {
    FAKE_BEGIN("cuCtxSynchronize");
    FAKE_NEED_CONTEXT();
    if (any_capturing()) return call.result(kCaptureUnsupported);
    return call.result(0);
}

#ifndef FAKE_CUDA_WITHOUT_cuGetErrorString
API cuGetErrorString(int code, const char** text) {
    FAKE_BEGIN("cuGetErrorString");
    *text = error_text(code);
    return call.result(*text != nullptr ? 0 : kInvalidValue);
}
#endif

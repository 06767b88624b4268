/*
 * Keeps the single process-wide record that the fake CUDA driver and the tests share. The first
 * call to state() creates it, applies the FAKE_CUDA_* environment variables over the Config
 * defaults and fills in the parameter sizes of the engine's kernels. reset() brings everything
 * back to code defaults without reading the environment again. leftovers() turns whatever the
 * engine failed to release into one line of text. Both of those hold the state's recursive mutex
 * while they work.
 */
#include "fake_state.h"

#include "cuda/kernels/kernel_args.h"
#include "cuda/kernels/kernel_names.h"

#include <cstdlib>
#include <string_view>

namespace fake_cuda {

namespace {

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable reads as the empty string, so callers test for emptiness and never see a
    // null pointer.
    return v ? v : "";
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    // A variable that is set but empty keeps the fallback. A non-numeric value makes atoi return
    // 0, so FAKE_CUDA_DEVICES=abc means zero devices.
    return v && *v ? std::atoi(v) : fallback;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    // The loop uses `<=` so that a trailing separator still yields a final empty piece: "a,b,"
    // gives {"a","b",""}. An empty input gives {""}, so the result always has at least one
    // element.
    while (start <= s.size()) {
        size_t end = s.find(sep, start);
        if (end == std::string::npos) end = s.size();
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

void read_environment(Config& c) {
    c.device_count = env_int("FAKE_CUDA_DEVICES", c.device_count);
    // The compute capability is read as two digits. The current major and minor build the fallback
    // (9, 0 → 90), and FAKE_CUDA_CC=86 splits into major 8 and minor 6.
    const int cc = env_int("FAKE_CUDA_CC", c.cc_major * 10 + c.cc_minor);
    c.cc_major = cc / 10;
    c.cc_minor = cc % 10;
    c.sm_count = env_int("FAKE_CUDA_SMS", c.sm_count);
    if (std::string n = env_text("FAKE_CUDA_NAME"); !n.empty()) c.device_name = n;
    if (std::string m = env_text("FAKE_CUDA_MEMORY"); !m.empty()) c.memory_bytes = std::strtoull(m.c_str(), nullptr, 10);
    if (std::string f = env_text("FAKE_CUDA_FAIL"); !f.empty()) {
        // parts[0] always exists because split never returns an empty vector. "cuMemAlloc" alone
        // fails the first call with the default code, and "cuMemAlloc:3:2" fails the third call
        // with code 2.
        auto parts = split(f, ':');
        c.fail_call = parts[0];
        c.fail_occurrence = parts.size() > 1 ? std::strtoull(parts[1].c_str(), nullptr, 10) : 1;
        if (parts.size() > 2) c.fail_call_code = std::atoi(parts[2].c_str());
    }
    if (std::string f = env_text("FAKE_CUDA_FAIL_AT"); !f.empty()) {
        auto parts = split(f, ':');
        // The index counts every driver call, whatever its name. The code stays at the Config
        // default unless a second field is given.
        c.fail_at = std::strtoull(parts[0].c_str(), nullptr, 10);
        if (parts.size() > 1) c.fail_at_code = std::atoi(parts[1].c_str());
    }
    if (std::string k = env_text("FAKE_CUDA_MISSING_KERNELS"); !k.empty())
        for (auto& name : split(k, ',')) c.missing_kernels.insert(name);
    // The variable's presence alone turns this on, even with an empty value.
    c.image_from_ptx = std::getenv("FAKE_CUDA_FROM_PTX") != nullptr;
    c.log_path = env_text("FAKE_CUDA_LOG");
}

State* make_state() {
    auto* s = new State();
    // The environment is applied over a freshly built Config, so any variable left unset keeps the
    // default from the struct.
    read_environment(s->config);
    set_default_param_sizes(*s);
    return s;
}

}  // namespace

State& state() {
    static State* s = make_state();  // never destroyed: the driver may outlive static teardown
    return *s;
}

void reset() {
    State& s = state();
    std::lock_guard lock(s.mu);
    // The counters loads and unloads are not touched here, so they keep counting across resets.
    s.config = Config();
    s.calls.clear();
    s.occurrences.clear();
    s.launches.clear();
    s.param_sizes.clear();
    // The map is cleared and then refilled, so sizes a test added for its own kernels do not carry
    // over. The call also rewrites static_shared.
    set_default_param_sizes(s);
    s.initialized = false;
    s.context_refs = 0;
    s.device_blocks.clear();
    s.host_blocks.clear();
    s.device_bytes = 0;
    s.modules = s.streams = s.events = s.graphs = s.graph_execs = 0;
    s.reclaimed_blocks = s.reclaimed_execs = 0;
    s.bad_frees = s.bad_copies = 0;
    s.attributes.clear();
    s.on_launch = nullptr;
}

std::string leftovers() {
    State& s = state();
    std::lock_guard lock(s.mu);
    std::string out;
    // Zero counts are left out, so the result is empty exactly when every counter is zero. Two
    // live blocks and one bad free read "device blocks 2, bad frees 1".
    auto add = [&](std::string_view what, long n) {
        if (n == 0) return;
        if (!out.empty()) out += ", ";
        out += std::string(what) + " " + std::to_string(n);
    };
    add("device blocks", static_cast<long>(s.device_blocks.size()));
    add("context references", s.context_refs);
    add("blocks reclaimed by the context release", s.reclaimed_blocks);
    add("graphs reclaimed by the context release", s.reclaimed_execs);
    add("bad frees", s.bad_frees);
    add("bad copies", s.bad_copies);
    return out;
}

void set_default_param_sizes(State& s) {
    using orvo::AttnArgs;
    using orvo::GemmArgs;
    using orvo::Mat;
    using orvo::MqArgs;
    using orvo::PrepArgs;
    // These sizes assume 64-bit device pointers.
    constexpr size_t ptr = 8, u32 = 4, f32 = 4, u64 = 8;
    s.param_sizes = {
        {"k_embed", {sizeof(Mat), ptr, ptr, u32, u32, f32}},
        {"k_dequant_f16", {sizeof(Mat), ptr}},
        {"k_rmsnorm", {ptr, ptr, ptr, ptr, u32, f32}},
        {"k_to_half", {ptr, ptr, u64}},
        {"k_act_mul", {ptr, ptr, u64, u32}},
        {"k_rmsnorm_add", {ptr, ptr, ptr, u32, f32, u32}},
        {"k_norm_quant", {ptr, ptr, ptr, ptr, u32, f32}},
        {"k_addnorm_quant", {ptr, ptr, ptr, ptr, ptr, ptr, ptr, u32, f32}},
        {"k_prep", {sizeof(PrepArgs)}},
        {"k_attn", {sizeof(AttnArgs)}},
        {"k_gemm", {sizeof(GemmArgs)}},
        {"k_gemm_wg", {sizeof(GemmArgs)}},
    };
    // One entry is made for every combination of type, operation and shape word, named
    // k_mq_<type>_<op>_<shape> (as in k_mq_q4k_store_r1_n1). Each takes a single MqArgs parameter.
    for (const char* type : orvo::kMqTypeWords)
        for (const char* op : orvo::kMqOpWords)
            for (const char* shape : orvo::kMqShapeWords)
                s.param_sizes[std::string("k_mq_") + type + "_" + op + "_" + shape] = {sizeof(MqArgs)};
    // Static shared memory the kernels declare (the launch limit is 48 KiB minus this unless
    // the kernel's dynamic limit was raised).
    s.static_shared = {{"k_attn", orvo::kAttnStaticSmemBytes}};
}

}  // namespace fake_cuda

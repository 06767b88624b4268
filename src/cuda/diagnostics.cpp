/*
 * Runs GPU diagnostics over an engine: a statistics trace of a device buffer, a timed benchmark of
 * mat-vec launches, and a check of the GPU mat-vec against the CPU's dequantizing product. All
 * inputs come from CudaNormals started from fixed states, so every run feeds the same values. Work
 * goes through the engine's stream and every driver result through cuda_check, and each result is
 * printed as one line on standard error. A benchmark case quantizes its input, warms up, captures
 * 100 launches into a graph and times ten replays between two events. The self-test runs quantize,
 * launch, wait and copy-back for one and then four tokens.
 */
#include "cuda/diagnostics.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/log.h"
#include "cpu/dequant.h"
#include "cpu/tensor_type.h"
#include "cpu/weight_matrix.h"
#include "cuda/settings.h"

namespace orvo {

namespace {

// Fixed generator states. The benchmark and the self-test each have their own, so their inputs
// differ from each other but repeat from run to run.
constexpr uint64_t kBenchSeed[4] = {0x9E3779B97F4A7C15ull, 0xBF58476D1CE4E5B9ull, 0x94D049BB133111EBull,
                                    0x2545F4914F6CDD1Dull};
constexpr uint64_t kSelftestSeed[4] = {0xD1B54A32D192ED03ull, 0xABA6C3F1B7E9A2C5ull, 0x8CB92BA72F3D8DD7ull,
                                       0x5851F42D4C957F2Dull};

// Bytes per weight of each kernel weight type (for the benchmark's bandwidth).
constexpr double kBytesPerWeight[kWeightTypeCount] = {0.5625, 0.8203125, 1.0625, 0.5625, 0.6875, 0.625, 0.6875, 0.75};

// Waits for everything queued on the engine's stream; a failed wait is logged and becomes
// CudaError.
Status sync(CudaEngine& e) {
    return cuda_check(e.driver, e.driver.cuStreamSynchronize(e.stream), "cuStreamSynchronize");
}

// 100 calls of the case's launcher captured into one graph.
Result<CUgraphExec> capture_calls(CudaEngine& e, std::span<const MatvecTarget> targets, uint64_t k, uint32_t op,
                                  uint64_t n_tok) {
    CudaDriver& d = e.driver;
    // Thread-local capture: the launches below are recorded into a graph instead of running.
    if (auto s = cuda_check(d, d.cuStreamBeginCapture(e.stream, kCudaCaptureThreadLocal), "cuStreamBeginCapture"); !s)
        return fail(s.error());
    for (int i = 0; i < 100; ++i) {
        // On a failed launch the capture must still be ended so that the stream leaves capture
        // mode. Any graph built from the partial capture is destroyed before the launch error is
        // returned.
        if (auto s = cuda_launch_matvec(e, targets, k, n_tok, op); !s) {
            auto discarded = cuda_end_capture(d, e.stream);
            if (discarded) (void)d.cuGraphExecDestroy(*discarded);
            return fail(s.error());
        }
    }
    // The caller owns the returned executable graph and must destroy it.
    return cuda_end_capture(d, e.stream);
}

}  // namespace

// One generator step. The output is computed from the state before it is mixed.
uint64_t CudaNormals::next() {
    const uint64_t r = std::rotl(s_[0] + s_[3], 23) + s_[0];
    // `t` is taken before s_[1] changes below; the mixing steps only hold in this order.
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return r;
}

float CudaNormals::normal() {
    // Marsaglia's polar method: two values per accepted pair, the second kept for the next call.
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    double u, v, s;
    // Rejects points outside the unit disc and the origin, where log(s)/s has no finite value.
    do {
        // The top 53 bits times 2^-52 lie in [0, 2); subtracting 1 gives [-1, 1).
        u = static_cast<double>(next() >> 11) * 0x1p-52 - 1.0;
        v = static_cast<double>(next() >> 11) * 0x1p-52 - 1.0;
        s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    // Example: u = 0.6, v = 0 gives s = 0.36 and f = sqrt(5.676) ≈ 2.382, so this call returns ≈
    // 1.429 and the next returns 0.
    const double f = std::sqrt(-2.0 * std::log(s) / s);
    spare_ = static_cast<float>(v * f);
    has_spare_ = true;
    return static_cast<float>(u * f);
}

std::string cuda_fixed(double v, int digits) {
    // snprintf truncates rather than overflows when the text passes 511 characters; the largest
    // double alone prints 309 integer digits.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

void cuda_trace_tensor(CudaEngine& e, std::string_view name, CUdeviceptr p, uint64_t count) {
    // The trace flag comes from the settings; with it off nothing is synchronized or copied.
    if (!cuda_trace) return;
    // The stream is drained first so that the kernels writing `p` have finished before the
    // blocking copy reads it.
    if (!sync(e)) return;
    // Counts of 2^62 or more are skipped so that count * 4 bytes cannot overflow 64 bits.
    if (count >= (1ull << 62)) return;
    std::vector<float> host;
    // A host buffer that cannot be allocated skips the trace silently instead of failing the step.
    try {
        host.resize(count);
    } catch (const std::bad_alloc&) {
        return;
    }
    if (!cuda_check(e.driver, e.driver.cuMemcpyDtoH(host.data(), p, count * 4), "cuMemcpyDtoH")) return;
    uint64_t nonfinite = 0;
    // With no finite value, min and max stay at their starting values and print as "inf" and
    // "-inf".
    float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
    double abs_sum = 0;
    for (float v : host) {
        if (!std::isfinite(v)) {
            ++nonfinite;
            continue;
        }
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        abs_sum += std::fabs(static_cast<double>(v));
    }
    // Nonfinite values are left out of the sum but still counted in the divisor. Example: 1, -2,
    // NaN, 3 gives 6 / 4 = 1.5.
    const double mean = count == 0 ? 0.0 : abs_sum / static_cast<double>(count);
    std::string line = "trace " + std::string(name) + ": n=" + std::to_string(count) +
                       " nonfinite=" + std::to_string(nonfinite) + " min=" + cuda_fixed(lo, 4) +
                       " max=" + cuda_fixed(hi, 4) + " mean|x|=" + cuda_fixed(mean, 5) + " first=[";
    // Up to four leading values, space-separated, nonfinite ones included.
    for (uint64_t i = 0; i < std::min<uint64_t>(4, count); ++i) line += (i ? " " : "") + cuda_fixed(host[i], 4);
    line += "]\n";
    write_stderr_text(line);
}

Status cuda_mvbench_case(CudaEngine& e, std::string_view name, std::span<const MatvecTarget> targets,
                         CUdeviceptr input, uint64_t k, uint32_t op, CUdeviceptr norm, uint64_t n_tok) {
    CudaDriver& d = e.driver;
    // The input is quantized once; every launch below reads the same quantized rows.
    if (auto s = cuda_launch_norm_quant(e, input, norm, n_tok, k); !s) return s;
    // Five warm-up launches run before the timed graph.
    for (int i = 0; i < 5; ++i)
        if (auto s = cuda_launch_matvec(e, targets, k, n_tok, op); !s) return s;
    // The warm-ups must finish before capture starts on the same stream.
    if (auto s = sync(e); !s) return s;
    auto graph = capture_calls(e, targets, k, op, n_tok);
    if (!graph) return fail(graph.error());
    // The events start null so that the cleanup below can tell which ones were created.
    CUevent start = nullptr, stop = nullptr;
    // One untimed replay keeps first-launch costs of the graph out of the measurement.
    Status s = cuda_check(d, d.cuGraphLaunch(*graph, e.stream), "cuGraphLaunch");
    if (s) s = sync(e);
    if (s) s = cuda_check(d, d.cuEventCreate(&start, 0), "cuEventCreate");
    if (s) s = cuda_check(d, d.cuEventCreate(&stop, 0), "cuEventCreate");
    if (s) s = cuda_check(d, d.cuEventRecord(start, e.stream), "cuEventRecord");
    // The loop stops at the first failing replay.
    for (int i = 0; i < 10 && s; ++i) s = cuda_check(d, d.cuGraphLaunch(*graph, e.stream), "cuGraphLaunch");
    if (s) s = cuda_check(d, d.cuEventRecord(stop, e.stream), "cuEventRecord");
    Result<float> ms = 0.0f;
    if (s) {
        ms = cuda_event_elapsed_ms(d, start, stop);
        if (!ms) s = fail(ms.error());
    }
    // Cleanup runs whether or not a step failed, and the graph is destroyed on every path after
    // capture.
    if (start != nullptr) (void)d.cuEventDestroy(start);
    if (stop != nullptr) (void)d.cuEventDestroy(stop);
    (void)d.cuGraphExecDestroy(*graph);
    if (!s) return s;

    // 10 replays of 100 calls: the milliseconds read as microseconds per call.
    const double us = static_cast<double>(*ms);
    // Weight bytes read per call: rows × cols × bytes per weight of the host type, over at most
    // the first two targets. Example: 4096 × 4096 at 0.5625 gives 9,437,184 bytes.
    double bytes = 0;
    for (size_t i = 0; i < std::min<size_t>(targets.size(), 2); ++i) {
        const Mat& m = targets[i].matrix->mat;
        bytes += static_cast<double>(m.rows) * m.cols * kBytesPerWeight[targets[i].matrix->host_type];
    }
    // Example: 9,437,184 bytes in 20 us gives 9.437e6 / 2e-5 / 1e9 ≈ 472 GB/s.
    const double gbs = bytes / (us * 1e-6) / 1e9;
    write_stderr_text("mvbench " + std::string(name) + ": " + cuda_fixed(us, 2) + " us/call, " + cuda_fixed(gbs, 0) +
                      " GB/s weights (n_tok=" + std::to_string(n_tok) + ", norm=" + (norm ? "fused" : "none") + ")\n");
    return {};
}

Status cuda_mvbench(CudaEngine& e) {
    const CudaDims d = cuda_dims(e.config);
    const CudaLayer& L = e.layers[0];
    // The first E, Qd and F values of this one buffer are uploaded to three inputs, so d.M must be
    // at least the largest of them.
    std::vector<float> values;
    try {
        values.resize(d.M);
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
    CudaNormals rng(kBenchSeed);
    for (float& v : values) v = rng.normal();
    if (auto s = cuda_upload_sync(e.driver, e.x, values.data(), d.E * 4); !s) return s;
    if (auto s = cuda_upload_sync(e.driver, e.att, values.data(), d.Qd * 4); !s) return s;
    if (auto s = cuda_upload_sync(e.driver, e.ffn_gate_out, values.data(), d.F * 4); !s) return s;

    struct Case {
        const char* name;
        std::vector<MatvecTarget> targets;
        CUdeviceptr input;
        uint64_t k;
        uint32_t op;
        CUdeviceptr norm;
    };
    // A norm of 0 means no fused normalization. The two gateup targets share one output buffer and
    // rely on kMqGateUp to combine them.
    const Case cases[] = {
        {"qk  (stacked)", {{&L.wq, e.q, d.Qd}, {&L.wk, e.k, d.KVd}}, e.x, d.E, kMqStore, 0},
        {"qk  (fused norm)", {{&L.wq, e.q, d.Qd}, {&L.wk, e.k, d.KVd}}, e.x, d.E, kMqStore, L.attn_norm},
        {"wv", {{&L.wv, e.v, d.KVd}}, e.x, d.E, kMqStore, 0},
        {"gateup", {{&L.gate, e.ffn_up_out, d.F}, {&L.up, e.ffn_up_out, d.F}}, e.x, d.E, kMqGateUp, 0},
        {"gateup (fused norm)", {{&L.gate, e.ffn_up_out, d.F}, {&L.up, e.ffn_up_out, d.F}}, e.x, d.E, kMqGateUp,
         L.ffn_norm},
        {"o-proj add", {{&L.wo, e.xn, d.E}}, e.att, d.Qd, kMqAdd, 0},
        {"down add", {{&L.down, e.xn, d.E}}, e.ffn_gate_out, d.F, kMqAdd, 0},
        {"output", {{&e.output, e.logits_dev, d.V}}, e.x, d.E, kMqStore, 0},
    };
    // Every case runs for 1 token, then every case for 4; the first failing case stops the
    // benchmark.
    for (uint64_t n_tok : {1, 4})
        for (const Case& c : cases)
            if (auto s = cuda_mvbench_case(e, c.name, c.targets, c.input, c.k, c.op, c.norm, n_tok); !s) return s;
    return {};
}

Status cuda_selftest_tensor(CudaEngine& e, const GgufFile& file, std::string_view name, const CudaMatrix& matrix) {
    const GgufTensor* t = find_gguf_tensor(file, name);
    // A tensor the file lacks is skipped with success.
    if (t == nullptr) return {};
    const uint64_t rows = matrix.mat.rows, cols = matrix.mat.cols;
    std::vector<float> input, ref, gpu;
    try {
        // Four rows are prepared once. The 1-token run compares only the first `rows` results, the
        // 4-token run all of them.
        input.resize(4 * cols);
        ref.resize(4 * rows);
        gpu.resize(4 * rows);
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
    CudaNormals rng(kSelftestSeed);
    for (float& v : input) v = rng.normal();
    // The type is checked only after the input is generated, so the generator always advances the
    // same way.
    if (!is_weight_matrix_type(t->type)) return fail(EngineError::UnsupportedQuantType);
    const uint64_t block = block_size_of(t->type);
    // dims[0] must be a whole number of blocks and equal the matrix's columns. For example, 4096
    // columns in blocks of 32 make 128 blocks per row.
    if (block == 0 || t->dims[0] % block != 0 || t->dims[0] != cols) return fail(EngineError::BadTensorShape);

    // Input and result in buffers of their own: the model's working buffers need not be large
    // enough for four rows of every tested matrix.
    auto in_dev = cuda_alloc_upload(e, input.data(), input.size() * 4);
    if (!in_dev) return fail(in_dev.error());
    auto out_dev = cuda_alloc(e, gpu.size() * 4);
    if (!out_dev) return fail(out_dev.error());

    WeightMatrix W;
    W.rows = rows;
    W.cols = cols;
    W.data = t->data.data();
    // Bytes per stored row: the number of blocks times the bytes of one block of this type.
    W.row_bytes = cols / block * block_bytes_of(t->type);
    W.type = static_cast<GgufTensorType>(t->type);
    // CPU reference for all four input rows, over output rows 0 to `rows`.
    matmul_dequant_rows(W, input.data(), ref.data(), 4, 0, rows);
    float maxref = 0;
    // One maximum over all four rows serves as the scale for both token counts. If it is 0, `rel`
    // prints as nan or inf.
    for (float v : ref) maxref = std::max(maxref, std::fabs(v));

    for (uint64_t n_tok : {1, 4}) {
        // A norm of 0: the input is only quantized, not normalized.
        if (auto s = cuda_launch_norm_quant(e, *in_dev, 0, n_tok, cols); !s) return s;
        const MatvecTarget target{&matrix, *out_dev, rows};
        if (auto s = cuda_launch_matvec(e, {&target, 1}, cols, n_tok, kMqStore); !s) return s;
        if (auto s = sync(e); !s) return s;
        if (auto s = cuda_check(e.driver, e.driver.cuMemcpyDtoH(gpu.data(), *out_dev, n_tok * rows * 4), "cuMemcpyDtoH");
            !s)
            return s;
        uint64_t nonfinite = 0;
        float maxerr = 0;
        // Nonfinite GPU values are counted but left out of the largest error.
        for (uint64_t i = 0; i < n_tok * rows; ++i) {
            if (!std::isfinite(gpu[i])) {
                ++nonfinite;
                continue;
            }
            maxerr = std::max(maxerr, std::fabs(gpu[i] - ref[i]));
        }
        const float rel = maxerr / maxref;
        write_stderr_text("selftest " + std::string(name) + " (" + std::string(cuda_weight_type_name(matrix.host_type)) +
                          ") n_tok=" + std::to_string(n_tok) + ": max|ref|=" + cuda_fixed(maxref, 3) +
                          " max err=" + cuda_fixed(maxerr, 5) + " (rel " + cuda_fixed(rel, 5) +
                          ") nonfinite=" + std::to_string(nonfinite) + "\n");
    }
    return {};
}

}  // namespace orvo

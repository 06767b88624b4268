// The GPU engine set-up against the fake driver: weight planes, the checks at upload, kernel
// lookup, RoPE tables, shared-memory limits, the fp16 policy, the banner, and a failure at
// every driver call leaving nothing behind.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "cuda/forward.h"
#include "cuda/gemm.h"
#include "cuda/settings.h"
#include "gpu_model.h"
#include "support/quantize.h"

namespace orvo::test {
namespace {

// Fake device pointers are host addresses, so n bytes are read straight from them.
std::string device_bytes(CUdeviceptr p, uint64_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Copies n floats (4 bytes each) from a fake device address.
std::vector<float> device_floats(CUdeviceptr p, uint64_t n) {
    std::vector<float> v(n);
    std::memcpy(v.data(), reinterpret_cast<const void*>(p), n * 4);
    return v;
}

// The device layout of each type: byte ranges of the GGUF block copied to plane 0, 1, ...
// (empty: the block unchanged in plane 0).
struct PlaneLayout {
    GgufTensorType type;
    // The type code the engine stores for a matrix of this GGUF type.
    uint32_t code;
    // Values and bytes per GGUF block, e.g. Q8_0 packs 32 values into 34 bytes.
    uint32_t block_values, block_bytes;
    // One (first byte, byte count) pair per plane, taken from every block.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
};
// Q8_0: plane 0 gets bytes 2 to 33 of each block and plane 1 bytes 0 to 1. Q6_K's four ranges
// cover all 210 bytes (128 + 64 + 16 + 2). Q4_K and Q5_K stay whole in plane 0.
const PlaneLayout kLayouts[] = {
    {GgufTensorType::Q4_K, 0, 256, 144, {}},
    {GgufTensorType::Q6_K, 1, 256, 210, {{0, 128}, {128, 64}, {192, 16}, {208, 2}}},
    {GgufTensorType::Q8_0, 2, 32, 34, {{2, 32}, {0, 2}}},
    {GgufTensorType::Q4_0, 3, 32, 18, {{2, 16}, {0, 2}}},
    {GgufTensorType::Q5_K, 4, 256, 176, {}},
    {GgufTensorType::Q4_1, 5, 32, 20, {{4, 16}, {0, 2}, {2, 2}}},
    {GgufTensorType::Q5_0, 6, 32, 22, {{6, 16}, {0, 2}, {2, 4}}},
};

// Builds each plane's expected contents by joining the same byte range of every block in order,
// then compares them with the device bytes.
void expect_planes(const CudaMatrix& m, const GgufTensor& t, const PlaneLayout& lay) {
    SCOPED_TRACE(std::string(t.name));
    // dims[0] is the column count and dims[1] the row count; e.g. 128 × 128 in Q8_0 gives 16384 /
    // 32 = 512 blocks.
    const uint64_t rows = t.dims[1], cols = t.dims[0], blocks = rows * cols / lay.block_values;
    EXPECT_EQ(m.mat.rows, rows);
    EXPECT_EQ(m.mat.cols, cols);
    EXPECT_EQ(m.mat.type, lay.code);
    EXPECT_EQ(m.host_type, lay.code);
    EXPECT_EQ(m.mat.blocks_per_row, cols / lay.block_values);
    // No fp16 copy is expected: the tests run with the fp16 cache off.
    EXPECT_EQ(m.fp16, 0u);
    const uint64_t planes[4] = {m.mat.plane0, m.mat.plane1, m.mat.plane2, m.mat.plane3};
    // An unsplit type holds the file's bytes unchanged in plane 0, and the other three planes are
    // zero.
    if (lay.ranges.empty()) {
        EXPECT_EQ(device_bytes(planes[0], t.data.size()), std::string(reinterpret_cast<const char*>(t.data.data()), t.data.size()));
        EXPECT_EQ(planes[1] | planes[2] | planes[3], 0u);
        return;
    }
    for (size_t i = 0; i < 4; ++i) {
        // Planes past the layout's ranges must be zero.
        if (i >= lay.ranges.size()) {
            EXPECT_EQ(planes[i], 0u) << "plane " << i;
            continue;
        }
        const auto [first, bytes] = lay.ranges[i];
        std::string expected;
        for (uint64_t b = 0; b < blocks; ++b)
            expected.append(reinterpret_cast<const char*>(t.data.data()) + b * lay.block_bytes + first, bytes);
        EXPECT_EQ(device_bytes(planes[i], expected.size()), expected) << "plane " << i;
    }
}

TEST_F(EngineTest, UploadedPlanesAreTheFilesBytesPerType) {
    // Policy 2, under which cuda_fp16_cache_wanted is false even for zero bytes, so no fp16 copies
    // are made.
    ScopedFp16Policy off(2);
    for (const PlaneLayout& lay : kLayouts) {
        SCOPED_TRACE(tensor_type_name(static_cast<uint32_t>(lay.type)));
        TinyModelOptions o = gpu_model_options();
        o.weight_type = lay.type;
        // With the per-tensor overrides cleared, every matrix, output included, uses lay.type.
        o.tensor_types.clear();
        write_model(o);
        ASSERT_TRUE(init()) << error_name(error);
        expect_planes(engine->layers[0].wq, *find_gguf_tensor(file, "blk.0.attn_q.weight"), lay);
        expect_planes(engine->layers[1].down, *find_gguf_tensor(file, "blk.1.ffn_down.weight"), lay);
        expect_planes(engine->output, *find_gguf_tensor(file, "output.weight"), lay);
        // Each type's engine is torn down and checked for leftovers before the next type is tried.
        cuda_engine_deinit(*engine);
        engine.reset();
        ASSERT_EQ(fake_cuda::leftovers(), "");
    }
}

TEST_F(EngineTest, VectorsAndTheTiedOutput) {
    TinyModelOptions o = gpu_model_options("qwen2");
    o.tied_output = true;
    write_model(o);
    ASSERT_TRUE(init()) << error_name(error);
    const CudaLayer& L = engine->layers[1];
    const GgufTensor* bias = find_gguf_tensor(file, "blk.1.attn_k.bias");
    // The K bias is 128 floats, copied byte for byte from the file.
    EXPECT_EQ(device_bytes(L.bk, 128 * 4), std::string(reinterpret_cast<const char*>(bias->data.data()), 128 * 4));
    EXPECT_NE(L.bq, 0u);
    EXPECT_NE(L.bv, 0u);
    EXPECT_EQ(L.q_norm, 0u);  // absent: no line, no error
    EXPECT_EQ(L.post_attn_norm, 0u);
    // No output.weight: the output shares the embedding's planes (freed once by the teardown).
    EXPECT_EQ(engine->output.mat.plane0, engine->token_embd.mat.plane0);
}

// Each broken file: its line (or none), its error, nothing left behind.
TEST_F(EngineTest, BrokenWeightsAreRefused) {
    // Returns a writer callback that adds a tensor of the given name, type and dims, filled with
    // 0.5; F32 is written as is, other types quantized.
    auto raw_tensor = [](std::string name, GgufTensorType type, std::vector<uint64_t> dims, size_t values) {
        return [=](GgufWriter& w) {
            std::vector<float> v(values, 0.5f);
            if (type == GgufTensorType::F32) w.tensor_f32(name, dims, v);
            else w.tensor_quantized(name, type, dims, v);
        };
    };
    struct Case {
        const char* what;
        std::string arch;
        std::function<void(TinyModelOptions&)> change;
        std::string line;
        EngineError error;
    };
    // Some refusals print a line and others only return the error, so an empty expected line means
    // nothing may be printed.
    const Case cases[] = {
        {"F16 output", "llama", [](TinyModelOptions& o) { o.tensor_types["output.weight"] = GgufTensorType::F16; },
         "error: tensor output.weight: type F16 is not supported on the CUDA engine\n",
         EngineError::UnsupportedQuantType},
        {"Q5_1 matrix", "llama", [](TinyModelOptions& o) { o.tensor_types["blk.1.ffn_up.weight"] = GgufTensorType::Q5_1; },
         "error: tensor blk.1.ffn_up.weight: type Q5_1 is not supported on the CUDA engine\n",
         EngineError::UnsupportedQuantType},
        {"missing matrix", "llama", [](TinyModelOptions& o) { o.omit_tensors.insert("blk.1.ffn_down.weight"); },
         "error: missing tensor: blk.1.ffn_down.weight\n", EngineError::MissingTensor},
        {"missing norm", "llama", [](TinyModelOptions& o) { o.omit_tensors.insert("blk.0.attn_norm.weight"); }, "",
         EngineError::MissingTensor},
        {"F16 bias", "qwen2", [](TinyModelOptions& o) { o.tensor_types["attn_k.bias"] = GgufTensorType::F16; }, "",
         EngineError::BadNormTensor},
        {"gemma3 without a post-norm", "gemma3",
         [](TinyModelOptions& o) { o.omit_tensors.insert("blk.1.post_ffw_norm.weight"); }, "",
         EngineError::MissingTensor},
        // The shapes come from the model configuration, not from the file.
        {"short norm", "llama",
         [&](TinyModelOptions& o) {
             o.omit_tensors.insert("blk.0.ffn_norm.weight");
             // A 128-value norm replaces the file's own; the test expects BadNormTensor, the
             // length the engine checks against coming from the configuration.
             o.extra_tensors = raw_tensor("blk.0.ffn_norm.weight", GgufTensorType::F32, {128}, 128);
         },
         "", EngineError::BadNormTensor},
        {"short bias", "qwen2",
         [&](TinyModelOptions& o) {
             o.omit_tensors.insert("blk.1.attn_q.bias");
             o.extra_tensors = raw_tensor("blk.1.attn_q.bias", GgufTensorType::F32, {64}, 64);
         },
         "", EngineError::BadNormTensor},
        {"matrix of another shape", "llama",
         [&](TinyModelOptions& o) {
             o.omit_tensors.insert("blk.0.attn_k.weight");
             o.extra_tensors = raw_tensor("blk.0.attn_k.weight", GgufTensorType::Q8_0, {256, 256}, 256 * 256);
         },
         "error: tensor blk.0.attn_k.weight: type Q8_0 unsupported (BadTensorShape)\n", EngineError::BadTensorShape},
        {"embedding shorter than the vocabulary", "llama",
         [&](TinyModelOptions& o) {
             o.omit_tensors.insert("token_embd.weight");
             // Only 32 rows, fewer than the vocabulary.
             o.extra_tensors = raw_tensor("token_embd.weight", GgufTensorType::Q8_0, {256, 32}, 256 * 32);
         },
         "error: tensor token_embd.weight: type Q8_0 unsupported (BadTensorShape)\n", EngineError::BadTensorShape},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_cuda::reset();
        TinyModelOptions o = gpu_model_options(c.arch);
        // The case edits the options before the model is written, so each case writes its own
        // file.
        c.change(o);
        write_model(o);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(init());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(error, c.error);
        // Even a refused set-up must leave nothing allocated.
        EXPECT_EQ(fake_cuda::leftovers(), "");
    }
}

TEST_F(EngineTest, KernelLookup) {
    write_model(gpu_model_options());
    // cc is the compute capability as major × 10 + minor, e.g. 86 for 8.6.
    struct Case {
        int cc;
        const char* missing;
        bool ok;
        bool has_wg;
        std::string lines;
        bool origin_unreadable = false;  // the query of k_gemm_wg's origin fails
    };
    // Only at 90 is k_gemm_wg looked up and used; its absence there prints two lines but the
    // set-up goes on. A missing k_attn, or a missing q5_1 kernel that no weight uses, fails the
    // set-up.
    const Case cases[] = {
        {90, "", true, true, ""},
        {86, "", true, false, ""},
        {100, "", true, false, ""},
        {86, "k_gemm_wg", true, false, ""},  // never looked up there
        {90, "k_gemm_wg", true, false,
         "error: CUDA cuModuleGetFunction failed: named symbol not found (500)\nerror: kernel not found: k_gemm_wg\n"},
        // Which code the driver loaded is unknown: the entry is not trusted.
        {90, "", true, false, "error: CUDA cuFuncGetAttribute failed: unknown error (999)\n", true},
        {90, "k_attn", false, false,
         "error: CUDA cuModuleGetFunction failed: named symbol not found (500)\nerror: kernel not found: k_attn\n"},
        {86, "k_mq_q5_1_gateup_r2_n8", false, false,  // no weight uses q5_1, yet all 96 are required
         "error: CUDA cuModuleGetFunction failed: named symbol not found (500)\n"
         "error: kernel not found: k_mq_q5_1_gateup_r2_n8\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cc) + " " + c.missing);
        fake_cuda::reset();
        // E.g. 90 gives major 9, minor 0.
        config().cc_major = c.cc / 10;
        config().cc_minor = c.cc % 10;
        if (*c.missing) config().missing_kernels.insert(c.missing);
        // The comma operator sets both the failing call and its occurrence.
        if (c.origin_unreadable) config().fail_call = "cuFuncGetAttribute", config().fail_occurrence = 1;
        ::testing::internal::CaptureStderr();
        const bool ok = init();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok);
        // Only stderr before the first "info: " line is compared, leaving out the banner.
        EXPECT_EQ(err.substr(0, err.find("info: ")), c.lines);
        EXPECT_EQ(err.find("info: k_gemm_wg not used: the driver cannot tell which code of the kernel image it loaded; "
                           "prefill GEMMs use k_gemm\n") != std::string::npos,
                  c.origin_unreadable);
        if (!ok) {
            EXPECT_EQ(error, EngineError::CudaError);
        } else {
            EXPECT_EQ(engine->k_gemm_wg != nullptr, c.has_wg);
            // At 90 there are 108 lookups, one more than elsewhere: k_gemm_wg is looked up there
            // even when it is missing or its origin cannot be read.
            EXPECT_EQ(fake().occurrences["cuModuleGetFunction"], c.cc == 90 ? 108u : 107u);
            cuda_engine_deinit(*engine);
            engine.reset();
        }
        EXPECT_EQ(fake_cuda::leftovers(), "");
    }
}

TEST_F(EngineTest, BannerFormatsLineAndFp16Policy) {
    write_model(gpu_model_options());
    const std::string on = "info: CUDA engine on Fake GPU (4 SMs): 2 layers, ctx 256, fp16 prefill weights on\n";
    const std::string off = "info: CUDA engine on Fake GPU (4 SMs): 2 layers, ctx 256, fp16 prefill weights off\n";
    {
        // A present variable turns tracing on, which prints the formats line before the banner.
        ScopedEnv trace("ORVO_CUDA_TRACE", "");  // present, even empty
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(init());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "formats: wq=q4_k wk=q4_k wv=q4_k wo=q4_k gate=q4_k up=q4_k down=q4_k embd=q4_k out=q6_k\n" + on);
        EXPECT_TRUE(cuda_trace);
        // With no policy set, this small model gets fp16 copies: every layer's down matrix has
        // one, built by 14 k_dequant_f16 launches.
        EXPECT_TRUE(engine->fp16_weights);
        for (const CudaLayer& L : engine->layers) EXPECT_NE(L.down.fp16, 0u);
        EXPECT_EQ(kernels_since(0), std::vector<std::string>(14, "k_dequant_f16"));  // 7 matrices x 2 layers
        cuda_engine_deinit(*engine);
        engine.reset();
    }
    {
        fake_cuda::reset();
        // Policy 2 turns the copies off; the trace variable is unset again, so tracing is off.
        ScopedFp16Policy policy(2);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(init());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), off);
        EXPECT_FALSE(cuda_trace);  // every set-up reads the environment anew
        EXPECT_FALSE(engine->fp16_weights);
        EXPECT_TRUE(fake().launches.empty());
        cuda_engine_deinit(*engine);
        engine.reset();
    }
}

// An out-of-memory result part of the way through the fp16 build: the info line, the banner
// says off, and the copies made so far are freed at once.
TEST_F(EngineTest, FailedFp16BuildFreesItsCopies) {
    write_model(gpu_model_options());
    // Policy 1 forces the fp16 copies regardless of size.
    ScopedFp16Policy policy(1);
    ASSERT_TRUE(init());
    const uint64_t with_copies = engine->allocations.size();
    // The allocation count before the build is the total less the 14 copies, one allocation per
    // copy.
    const uint64_t before_build = with_copies - 14;
    cuda_engine_deinit(*engine);
    engine.reset();

    fake_cuda::reset();
    config().fail_call = "cuMemAlloc";
    // Fails the fifth allocation of the fp16 build with code 2, which is reported as out of
    // memory; the set-up still succeeds.
    config().fail_occurrence = before_build + 5;
    config().fail_call_code = 2;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(init());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "info: fp16 weight cache disabled: OutOfMemory\n"
              "info: CUDA engine on Fake GPU (4 SMs): 2 layers, ctx 256, fp16 prefill weights off\n");
    EXPECT_FALSE(engine->fp16_weights);
    // The four copies made before the failure are freed, leaving the allocations as they were
    // before the build.
    EXPECT_EQ(engine->allocations.size(), before_build);
    EXPECT_EQ(fake().device_blocks.size(), before_build);
    for (const CudaLayer& L : engine->layers)
        for (const CudaMatrix* m : {&L.wq, &L.wk, &L.wv, &L.wo, &L.gate, &L.up, &L.down}) EXPECT_EQ(m->fp16, 0u);
}

TEST(CudaFp16Policy, AutoStopsAboveTwentyGiB) {
    // 20 × 2^30 bytes.
    const uint64_t limit = 21474836480ull;
    // Policy 0 wants the cache up to and including the limit, not one byte more; policy 1 always
    // wants it and policy 2 never.
    EXPECT_TRUE(cuda_fp16_cache_wanted(0, limit));
    EXPECT_FALSE(cuda_fp16_cache_wanted(0, limit + 1));
    EXPECT_TRUE(cuda_fp16_cache_wanted(1, limit * 4));
    EXPECT_FALSE(cuda_fp16_cache_wanted(2, 0));
}

TEST(CudaFp16Policy, HalfRounding) {
    struct Case {
        float in;
        uint16_t out;
    };
    // 65504 is the largest finite half; 65520 lies halfway to the next step and rounds to even,
    // which is infinity. 2^-24 is the smallest subnormal. NaN becomes 0x7E00.
    const Case cases[] = {
        {1.0f, 0x3C00}, {-2.5f, 0xC100}, {65504.0f, 0x7BFF}, {70000.0f, 0x7C00}, {65520.0f, 0x7C00},
        {1.0e-8f, 0x0000}, {0x1p-24f, 0x0001}, {0x1p-25f, 0x0000},  // a tie rounds to even (0)
        {3 * 0x1p-25f, 0x0002},                                      // 1.5 units: even is 2
        {1.0f + 0x1p-11f, 0x3C00}, {1.0f + 3 * 0x1p-11f, 0x3C02},   // ties to even in the normals
        {std::nanf(""), 0x7E00},
    };
    for (const Case& c : cases) EXPECT_EQ(cuda_f32_to_f16(c.in), c.out) << c.in;
    // Sweeps the range in steps of 13.37 against f32_to_f16, including values that overflow to
    // infinity.
    for (float v = -70000.0f; v < 70000.0f; v += 13.37f) ASSERT_EQ(cuda_f32_to_f16(v), f32_to_f16(v)) << v;
}

TEST_F(EngineTest, RopeTables) {
    // Entry j is 1 / freq_base^(2j / f); for f = 64 there are 32 entries, e.g. entry 1 is 1 /
    // 10000^(1/32).
    auto base = [](float freq_base, uint64_t n, float f) {
        std::vector<float> t(n);
        for (uint64_t j = 0; j < n; ++j) t[j] = 1.0f / std::pow(freq_base, static_cast<float>(2 * j) / f);
        return t;
    };
    const std::vector<float> llama = base(10000.0f, 32, 64.0f);
    struct Case {
        const char* what;
        std::vector<uint64_t> factor_dims;
        GgufTensorType factor_type;
        bool applied;
    };
    const Case cases[] = {
        {"no factors", {}, GgufTensorType::F32, false},
        {"matching factors", {32}, GgufTensorType::F32, true},
        {"one factor too many", {33}, GgufTensorType::F32, false},
        {"F16 factors", {32}, GgufTensorType::F16, false},
    };
    // Only 32 F32 factors are applied, each dividing its entry by 4; a count of 33 or an F16
    // tensor leaves the table unscaled and init still succeeds.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_cuda::reset();
        TinyModelOptions o = gpu_model_options();
        if (!c.factor_dims.empty()) {
            o.extra_tensors = [&](GgufWriter& w) {
                std::vector<float> v(c.factor_dims[0], 4.0f);
                if (c.factor_type == GgufTensorType::F32) w.tensor_f32("rope_freqs.weight", c.factor_dims, v);
                else w.tensor_quantized("rope_freqs.weight", c.factor_type, c.factor_dims, v);
            };
        }
        write_model(o);
        ASSERT_TRUE(init());
        std::vector<float> expected = llama;
        if (c.applied)
            for (float& v : expected) v /= 4.0f;
        EXPECT_EQ(device_floats(engine->rope_freq, 32), expected);
        // A llama model has no sliding-window table.
        EXPECT_EQ(engine->rope_freq_swa, 0u);
        cuda_engine_deinit(*engine);
        engine.reset();
    }
    // gemma3 with linear scaling 8: the global table divided, the sliding-window one not.
    fake_cuda::reset();
    TinyModelOptions g = gpu_model_options("gemma3");
    g.extra_metadata = [](GgufWriter& w) {
        w.str("gemma3.rope.scaling.type", "linear");
        w.f32("gemma3.rope.scaling.factor", 8.0f);
        w.f32("gemma3.rope.freq_base", 1000000.0f);
    };
    write_model(g);
    ASSERT_TRUE(init());
    std::vector<float> global = base(1000000.0f, 32, 64.0f);
    // Linear factor 8 divides the global table built on base 1000000.
    for (float& v : global) v /= 8.0f;
    EXPECT_EQ(device_floats(engine->rope_freq, 32), global);
    // The sliding-window table uses base 10000, unscaled.
    EXPECT_EQ(device_floats(engine->rope_freq_swa, 32), base(10000.0f, 32, 64.0f));
}

// k_attn keeps (ctx + head size) floats of scores beside 8,448 bytes of its own: its limit is
// raised whenever the two do not fit the default 48 KiB.
TEST_F(EngineTest, AttentionSharedMemoryLimit) {
    TinyModelOptions o = gpu_model_options();
    o.context_length = 32768;
    write_model(o);
    ScopedFp16Policy off(2);
    struct Case {
        uint64_t ctx;
        int limit;  // 0: not raised
    };
    // When (ctx + 64) × 4 + 8448 exceeds 49152, the attribute is set to (ctx + 64) × 4: 10113
    // gives 40708, 12224 gives 49152 and 20000 gives 80256.
    const Case cases[] = {
        {4096, 0},
        {10112, 0},       // (10112 + 64) * 4 + 8448 = 49152
        {10113, 40708},   // one position more
        {12224, 49152},   // ctx + head size = 12288: the whole default limit for the scores alone
        {20000, 80256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ctx);
        fake_cuda::reset();
        ASSERT_TRUE(init(c.ctx));
        EXPECT_EQ(engine->ctx, c.ctx);
        auto it = fake().attributes.find("k_attn/8");
        EXPECT_EQ(it == fake().attributes.end() ? 0 : it->second, c.limit);
        // The GEMM kernels' limits are set whatever the context length.
        EXPECT_EQ(fake().attributes["k_gemm/8"], 61440);
        EXPECT_EQ(fake().attributes["k_gemm_wg/8"], 132096);
        // The fake refuses a launch beyond the kernel's limit: a decode step must pass.
        const uint32_t id = 3;
        // A single-token step at the last position, ctx - 1, needs the largest score buffer.
        EXPECT_TRUE(cuda_forward(*engine, &id, 1, c.ctx - 1, 1).has_value());
        cuda_engine_deinit(*engine);
        engine.reset();
    }
}

TEST_F(EngineTest, MatvecSwitchFromTheEnvironment) {
    write_model(gpu_model_options());
    ScopedFp16Policy off(2);
    struct Case {
        const char* value;
        uint64_t r;
    };
    // A number is taken as given; text that is not a number, or an empty value, gives 0.
    const Case cases[] = {{"2", 2}, {"abc", 0}, {"1", 1}, {"", 0}};
    for (const Case& c : cases) {
        fake_cuda::reset();
        ScopedEnv r("ORVO_CUDA_R", c.value);
        ASSERT_TRUE(init());
        EXPECT_EQ(cuda_matvec_r, c.r) << c.value;
        cuda_engine_deinit(*engine);
        engine.reset();
    }
    // The setting is a process-wide global, so it is reset for the tests that follow.
    cuda_matvec_r = 0;
}

// A failure injected at each driver call of a complete set-up in turn, diagnostics on: the
// set-up fails, or goes on where the failure is not fatal, and after the teardown nothing is
// allocated, no context is retained and the library is closed. (A narrow Q8_0 model keeps the
// diagnostics' host work small; with the two benchmarks every 13th call fails.)
TEST_F(EngineTest, FailureAtEveryDriverCallLeavesNothing) {
    TinyModelOptions o = gpu_model_options();
    o.n_embd = 64;
    o.n_head = 2;
    o.n_head_kv = 1;
    o.head_dim = 32;
    o.n_ff = 64;
    o.n_layers = 1;
    o.context_length = 64;
    o.weight_type = GgufTensorType::Q8_0;
    o.tensor_types.clear();
    write_model(o);
    ScopedFp16Policy on(1);
    ScopedEnv selftest("ORVO_CUDA_SELFTEST", "1");
    struct Sweep {
        bool benches;
        size_t stride;
    };
    // The first sweep fails each driver call in turn; the second, with the benchmarks on, fails
    // every 13th.
    for (const Sweep& sweep : {Sweep{false, 1}, Sweep{true, 13}}) {
        std::optional<ScopedEnv> mvbench, gemmtest;
        if (sweep.benches) {
            mvbench.emplace("ORVO_CUDA_MVBENCH", "1");
            gemmtest.emplace("ORVO_CUDA_GEMMTEST", "1");
        }
        fake_cuda::reset();
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(init());
        // A clean run counts the driver calls a complete set-up makes.
        const size_t calls = fake().calls.size();
        cuda_engine_deinit(*engine);
        engine.reset();
        size_t failed = 0, tried = 0;
        for (size_t n = 1; n <= calls; n += sweep.stride, ++tried) {
            fake_cuda::reset();
            // Fails the n-th driver call of the set-up, counting from 1.
            config().fail_at = n;
            const int unloads = fake().unloads;
            if (init()) {
                cuda_engine_deinit(*engine);
                engine.reset();
            } else {
                ++failed;
            }
            // A failing release call leaves its object to the context release; nothing else may.
            const std::string& call = fake().calls[n - 1];
            const bool release = call.find("Destroy") != std::string::npos || call.find("Free") != std::string::npos;
            // The counters of objects left to the context release are reset, so the leftovers
            // check passes for that call alone.
            if (release) fake().reclaimed_blocks = fake().reclaimed_execs = 0;
            ASSERT_EQ(fake_cuda::leftovers(), "") << "failing call " << n << ": " << call;
            // Whatever failed, the library is closed exactly once.
            ASSERT_EQ(fake().unloads, unloads + 1) << n;
        }
        (void)::testing::internal::GetCapturedStderr();
        // More than half of the injected failures must fail the set-up.
        EXPECT_GT(failed, tried / 2);
    }
}

}  // namespace
}  // namespace orvo::test

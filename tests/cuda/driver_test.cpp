// The CUDA driver binding against the fake driver: loading by name, the failure line and its
// text, the shared wrappers and the GPU probe.

#include <gtest/gtest.h>

#include <functional>

#include "cuda/driver.h"
#include "cuda/probe.h"
#include "fake_driver_env.h"

namespace orvo::test {
namespace {

template <typename T>
Status status_of(const Result<T>& r) {
    if (r) return {};
    return fail(r.error());
}

// Fixture giving each test a driver loaded from the fake library. TearDown closes it and expects
// an empty leftovers() report, so a test that closes drv itself must reset it first.
class Driver : public FakeDriverTest {
protected:
    void SetUp() override {
        FakeDriverTest::SetUp();
        auto d = cuda_driver_load();
        // The assertion aborts the test when the fake library cannot be loaded, before drv is
        // used.
        ASSERT_TRUE(d.has_value());
        drv = *d;
    }
    void TearDown() override {
        cuda_driver_close(drv);
        // An empty leftovers() report is the check that every test leaves nothing behind in the
        // fake.
        EXPECT_EQ(fake_cuda::leftovers(), "");
    }
    // Initialises the fake and makes the retained primary context current.
    void bind() {
        // Order matters: initialise the driver, retain device 0's primary context into
        // drv.context, then make it current. Storing it in drv.context lets cuda_driver_close
        // release it.
        ASSERT_EQ(drv.cuInit(0), 0);
        ASSERT_EQ(drv.cuDevicePrimaryCtxRetain(&drv.context, 0), 0);
        ASSERT_EQ(drv.cuCtxSetCurrent(drv.context), 0);
    }
    CudaDriver drv;
};

TEST_F(Driver, LoadResolvesEveryEntryPointAndCallsNothing) {
    // Reads the entry-point members as an array of pointers starting at cuInit. This relies on
    // them being laid out in sequence, one per cuda_entry_points() entry; the index is streamed so
    // a null slot can be found.
    const auto* slots = reinterpret_cast<void* const*>(&drv.cuInit);
    for (size_t i = 0; i < cuda_entry_points().size(); ++i) EXPECT_NE(slots[i], nullptr) << i;
    EXPECT_NE(drv.lib, nullptr);
    // Loading records no driver call in the fake.
    EXPECT_TRUE(fake().calls.empty());  // cuInit is the caller's business
    // Until a context is bound, the device fields keep their zero defaults.
    EXPECT_EQ(drv.context, nullptr);
    EXPECT_EQ(drv.sm_count, 0u);
    EXPECT_EQ(drv.compute_capability, 0);
    EXPECT_EQ(drv.name[0], 0);
}

TEST_F(Driver, EntryPointTableNamesVersionedSymbolsWithoutSuffix) {
    auto table = cuda_entry_points();
    // The table has 42 entries, from cuInit to cuGetErrorString.
    ASSERT_EQ(table.size(), 42u);
    EXPECT_EQ(table.front().symbol, "cuInit");
    EXPECT_EQ(table.back().symbol, "cuGetErrorString");
    int versioned = 0;
    for (const auto& e : table) {
        // A symbol ending in "_v2" is bound under the name without those 3 characters, e.g.
        // "foo_v2" gives "foo"; every other entry's name equals its symbol.
        if (e.symbol.ends_with("_v2")) {
            ++versioned;
            EXPECT_EQ(e.name, e.symbol.substr(0, e.symbol.size() - 3));
        } else {
            EXPECT_EQ(e.name, e.symbol);
        }
    }
    // Exactly 13 of the 42 entries are versioned.
    EXPECT_EQ(versioned, 13);
}

TEST_F(Driver, CloseUnloadsTheLibraryAndReleasesARetainedContext) {
    bind();
    // The unload count is taken before the second load so only this test's unloads are compared.
    const int unloads = fake().unloads;
    auto second = cuda_driver_load();  // the loader reference-counts the library
    ASSERT_TRUE(second.has_value());
    // Closing the second handle neither unloads the shared library nor touches the context, which
    // it never retained, so context_refs stays at 1.
    cuda_driver_close(*second);
    EXPECT_EQ(fake().unloads, unloads);
    EXPECT_EQ(fake().context_refs, 1);
    // Closing the bound driver releases the primary context as its last driver call, then unloads
    // once.
    cuda_driver_close(drv);
    EXPECT_EQ(fake().calls.back(), "cuDevicePrimaryCtxRelease");
    EXPECT_EQ(fake().context_refs, 0);
    EXPECT_EQ(fake().unloads, unloads + 1);
    // Resetting drv makes TearDown's close act on an empty driver.
    drv = CudaDriver{};  // closed: TearDown must not close it again
}

TEST_F(Driver, FailureLineCarriesTheDriversTextOrUnknown) {
    struct Case {
        CUresult code;
        bool text_call_fails;
        const char* line;
    };
    // Three cases: a code the fake describes, a negative code with no description, and a
    // description query that itself fails; the last two fall back to "unknown CUDA error".
    const Case cases[] = {
        {2, false, "error: CUDA cuMemAlloc failed: out of memory (2)\n"},
        {-7, false, "error: CUDA cuMemAlloc failed: unknown CUDA error (-7)\n"},  // no description
        {2, true, "error: CUDA cuMemAlloc failed: unknown CUDA error (2)\n"},    // cuGetErrorString fails
    };
    for (const Case& c : cases) {
        // Reset per case so the failure setting and call history do not carry over.
        fake_cuda::reset();
        if (c.text_call_fails) {
            // The first cuGetErrorString call is the one cuda_check makes, so it is the one that
            // fails.
            config().fail_call = "cuGetErrorString";
            config().fail_occurrence = 1;
        }
        ::testing::internal::CaptureStderr();
        // cuda_check writes one line "error: CUDA <label> failed: <text> (<code>)" to stderr and
        // returns CudaError.
        Status s = cuda_check(drv, c.code, "cuMemAlloc");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(s.error(), EngineError::CudaError);
    }
    // Code 0 is success and gives a Status with a value.
    EXPECT_TRUE(cuda_check(drv, 0, "cuMemAlloc").has_value());
}

// Each wrapper, once with every driver call it makes failing in turn: one line under the
// call's message name and CudaError; nothing left behind.
TEST_F(Driver, WrappersReportTheFailingCall) {
    // The objects the wrappers work on are made directly through the driver table so only the
    // wrapper under test can fail.
    bind();
    CUstream stream = nullptr;
    ASSERT_EQ(drv.cuStreamCreate(&stream, 1), 0);
    CUevent a = nullptr, b = nullptr;
    ASSERT_EQ(drv.cuEventCreate(&a, 0), 0);
    ASSERT_EQ(drv.cuEventCreate(&b, 0), 0);
    CUmodule module = nullptr;
    ASSERT_EQ(drv.cuModuleLoadData(&module, "image"), 0);
    CUfunction fn = nullptr;
    ASSERT_EQ(drv.cuModuleGetFunction(&fn, module, "k_attn"), 0);
    CUdeviceptr block = 0;
    ASSERT_EQ(drv.cuMemAlloc(&block, 64), 0);
    // 64 bytes: "payload", then zeros up to the end.
    const char bytes[64] = "payload";

    struct Case {
        const char* failing;
        std::function<Status()> run;
    };
    // Each case names the driver call to fail and the wrapper that makes it; cuda_event_elapsed_ms
    // and cuda_upload_sync appear twice, once for each driver call they make.
    const Case cases[] = {
        {"cuEventSynchronize", [&] { return status_of(cuda_event_elapsed_ms(drv, a, b)); }},
        {"cuEventElapsedTime", [&] { return status_of(cuda_event_elapsed_ms(drv, a, b)); }},
        {"cuFuncSetAttribute", [&] { return cuda_set_max_dynamic_smem(drv, fn, 60000); }},
        {"cuMemHostAlloc", [&] {
             auto p = cuda_host_alloc(drv, 100);
             // On success the pinned block is freed at once, as the stream and module are below,
             // so nothing is left for the fake to report.
             if (p) (void)drv.cuMemFreeHost(*p);
             return status_of(p);
         }},
        {"cuMemcpyHtoD", [&] { return cuda_upload_sync(drv, block, bytes, sizeof bytes); }},
        {"cuCtxSynchronize", [&] { return cuda_upload_sync(drv, block, bytes, sizeof bytes); }},
        {"cuStreamCreate", [&] {
             auto s = cuda_stream_create(drv);
             if (s) (void)drv.cuStreamDestroy(*s);
             return status_of(s);
         }},
        {"cuModuleLoadData", [&] {
             auto m = cuda_load_module(drv, "image");
             if (m) (void)drv.cuModuleUnload(*m);
             return status_of(m);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        // The clean run also advances the fake's occurrence count for the call.
        ASSERT_TRUE(c.run().has_value());  // works when nothing fails
        config().fail_call = c.failing;
        // Targets the next call of that name: if cuEventSynchronize has run twice, occurrence 3
        // fails, the one the second run makes.
        config().fail_occurrence = fake().occurrences[c.failing] + 1;
        ::testing::internal::CaptureStderr();
        Status s = c.run();
        // The fake's injected failure has code 999 and the text "unknown error".
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "error: CUDA " + std::string(c.failing) + " failed: unknown error (999)\n");
        EXPECT_EQ(s.error(), EngineError::CudaError);
        // Cleared so later cases and the checks after the loop run without failures.
        config().fail_call.clear();
    }
    // The clean run's 60000 bytes are stored under the key "k_attn/8".
    EXPECT_EQ(fake().attributes["k_attn/8"], 60000);
    // Fake device pointers are host addresses, so the uploaded bytes are read back directly;
    // "payload" is followed by a zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block)), "payload");
    auto ms = cuda_event_elapsed_ms(drv, a, b);
    ASSERT_TRUE(ms.has_value());
    EXPECT_EQ(*ms, 1.0f);  // the fake's fixed interval
    EXPECT_EQ(drv.cuMemFree(block), 0);
}

TEST_F(Driver, EndCaptureKeepsOnlyTheExecutableGraph) {
    bind();
    CUstream stream = nullptr;
    ASSERT_EQ(drv.cuStreamCreate(&stream, 1), 0);

    // Ending the capture instantiates an executable graph and destroys the captured one at once.
    ASSERT_EQ(drv.cuStreamBeginCapture(stream, kCudaCaptureThreadLocal), 0);
    auto exec = cuda_end_capture(drv, stream);
    ASSERT_TRUE(exec.has_value());
    EXPECT_EQ(fake().graphs, 0);  // the captured graph is destroyed at once
    EXPECT_EQ(fake().graph_execs, 1);
    EXPECT_EQ(drv.cuGraphExecDestroy(*exec), 0);

    // Instantiation fails: the line, and the captured graph is still destroyed.
    ASSERT_EQ(drv.cuStreamBeginCapture(stream, kCudaCaptureThreadLocal), 0);
    config().fail_call = "cuGraphInstantiateWithFlags";
    // Occurrence 2, because the first instantiation above succeeded.
    config().fail_occurrence = 2;
    ::testing::internal::CaptureStderr();
    auto failed = cuda_end_capture(drv, stream);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error: CUDA cuGraphInstantiateWithFlags failed: unknown error (999)\n");
    EXPECT_EQ(failed.error(), EngineError::CudaError);
    // The captured graph is destroyed on the failure path too, and no executable graph exists.
    EXPECT_EQ(fake().graphs, 0);
    EXPECT_EQ(fake().graph_execs, 0);

    // Ending a capture that fails leaves nothing to destroy.
    ASSERT_EQ(drv.cuStreamBeginCapture(stream, kCudaCaptureThreadLocal), 0);
    config().fail_call = "cuStreamEndCapture";
    // Occurrence 3: both earlier captures were each ended once.
    config().fail_occurrence = 3;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(cuda_end_capture(drv, stream).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: CUDA cuStreamEndCapture failed: unknown error (999)\n");
    // A failed end of capture yields no graph, so none is created or destroyed.
    EXPECT_EQ(fake().graphs, 0);
}

// The probe: a driver that loads, initialises and reports at least one device. Failures are
// silent and the library is closed every time.
TEST_F(FakeDriverTest, ProbeNeedsInitAndADevice) {
    struct Case {
        int devices;
        const char* failing;
        bool available;
    };
    const Case cases[] = {
        {1, "", true},
        {4, "", true},
        {0, "", false},
        {1, "cuInit", false},
        {1, "cuDeviceGetCount", false},
    };
    for (const Case& c : cases) {
        fake_cuda::reset();
        // A case with no call named expects the probe to succeed when devices exist; a failure is
        // injected at the first call of the named one.
        config().device_count = c.devices;
        config().fail_call = c.failing;
        config().fail_occurrence = 1;
        // The probe closes the library on every path: one unload per call.
        const int unloads = fake().unloads;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(cuda_probe_gpu(), c.available) << c.devices << " " << c.failing;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(fake().unloads, unloads + 1);
        // The probe makes two driver calls, cuInit then cuDeviceGetCount, and stops after cuInit
        // when that fails.
        EXPECT_EQ(fake().calls.size(), std::string(c.failing) == "cuInit" ? 1u : 2u);
    }
}

TEST_F(FakeDriverTest, CachedProbeAsksTheDriverOnce) {
    // The first call may query the driver or reuse a result cached by an earlier test; either way
    // later calls must return the same value without asking again, even once the fake reports no
    // devices.
    const bool first = cuda_gpu_available();
    fake_cuda::reset();
    config().device_count = 0;
    EXPECT_EQ(cuda_gpu_available(), first);
    EXPECT_EQ(cuda_gpu_available(), first);
    EXPECT_TRUE(fake().calls.empty());
}

}  // namespace
}  // namespace orvo::test

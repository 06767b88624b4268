// No allocation per token, per batch or per request on the hot paths: after a warm-up the CPU
// forward pass (every layer family, every kernel family) and the sampler allocate nothing, a
// repeated generation (plain, prompt lookup, assistant drafter; the terminal's reply sink)
// allocates nothing whatever its length, the output history only grows its own storage, and
// a repeated chat request costs the server a fixed number of allocations (connection, head,
// JSON) that does not depend on the reply length.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "common/io.h"
#include "cpu/worker_pool.h"
#include "generate/forward.h"
#include "generate/forward_engine.h"
#include "generate/generate.h"
#include "generate/history.h"
#include "generate/sampler.h"
#include "generate/text_sinks.h"
#include "model/cpu_model.h"
#include "model/session.h"
#include "server/generator_backend.h"
#include "server/server_fixture.h"
#include "support/temp_dir.h"
#include "support/tiny_assistant.h"
#include "support/tiny_arch.h"
#include "support/param_names.h"

namespace orvo::test {
namespace {

// The architectures whose layer code differs: standard attention, delta-rule layers, sliding
// windows with soft-capping, per-layer inputs with shared KV.
const char* const kArchs[] = {"llama", "qwen35", "gemma3", "gemma4"};

// A tiny model of `arch` (with an assistant drafter beside it when asked), loaded on the CPU.
std::unique_ptr<ModelSession> load_tiny(const TempDir& dir, TinyModelOptions o, bool assistant = false) {
    const std::string arch = o.arch;
    o.context_length = 512;
    const std::string path = dir.file(arch + ".gguf");
    write_tiny_model(o, path);
    if (assistant) write_tiny_assistant(o, {}, dir.file(arch + "-assistant.gguf"));
    IoContext io;
    SessionOptions so;
    so.model_path = path;
    so.threads = 2;
    so.load_drafter = assistant;
    auto s = load_session(io, so);
    EXPECT_TRUE(s.has_value()) << arch << ": " << (s ? "" : error_name(s.error()));
    return s ? std::move(*s) : nullptr;
}

std::unique_ptr<ModelSession> load_tiny(const TempDir& dir, const std::string& arch, bool assistant = false) {
    return load_tiny(dir, tiny_arch_options(arch), assistant);
}

std::vector<uint32_t> prompt_ids(uint64_t n, uint64_t vocab, uint64_t period = 0) {
    std::vector<uint32_t> ids(n);
    uint64_t x = 12345;
    for (uint64_t i = 0; i < n; ++i) {
        if (period != 0 && i >= period) {
            ids[i] = ids[i - period];  // repeats: prompt lookup finds drafts
            continue;
        }
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        ids[i] = static_cast<uint32_t>((x >> 33) % vocab);
    }
    return ids;
}

TEST(AllocCounter, CountsOnlyWhileOnAndOnlyIncludedThreads) {
    // The pointers pass through a volatile so that the compiler cannot drop a pair.
    auto churn = [] {
        static void* volatile keep;
        keep = ::operator new(24);
        ::operator delete(keep);
        keep = std::malloc(24);
        std::free(keep);
    };
    AllocCount c;
    churn();
    EXPECT_EQ(c.stop(), 2u);
    EXPECT_EQ(c.bytes(), 48u);

    churn();  // counting off
    AllocCount d;
    alloc_exclude_this_thread(true);
    churn();
    alloc_exclude_this_thread(false);
    EXPECT_EQ(d.stop(), 0u);

    // Another thread's allocations count (the worker pool's, the server's).
    std::atomic<int> step{0};
    std::thread t([&] {
        while (step.load() == 0) std::this_thread::yield();
        churn();
        step.store(2);
    });
    AllocCount e;
    step.store(1);
    while (step.load() != 2) std::this_thread::yield();
    EXPECT_EQ(e.stop(), 2u);
    t.join();
}

// A model of each layer family and of each weight-type kernel family.
struct ForwardCase {
    const char* name;
    const char* arch;
    bool wide;  // rows of whole 256-value super-blocks (K-quant types)
    GgufTensorType type;
};

TinyModelOptions case_options(const ForwardCase& c) {
    TinyModelOptions o = c.wide ? tiny_wide_options(c.arch) : tiny_arch_options(c.arch);
    o.weight_type = c.type;
    if (c.wide) {
        o.tensor_types["output.weight"] = GgufTensorType::Q6_K;
        o.tensor_types["attn_v.weight"] = GgufTensorType::Q8_0;
        o.tensor_types["token_embd.weight"] = GgufTensorType::F16;
    }
    return o;
}

const ForwardCase kForwardCases[] = {
    {"llama_f32", "llama", false, GgufTensorType::F32},     {"qwen35_f32", "qwen35", false, GgufTensorType::F32},
    {"gemma3_f32", "gemma3", false, GgufTensorType::F32},   {"gemma4_f32", "gemma4", false, GgufTensorType::F32},
    {"aria_q8_0", "aria", false, GgufTensorType::Q8_0},     {"qwen35_q8_0", "qwen35", false, GgufTensorType::Q8_0},
    {"gemma4_q4_0", "gemma4", false, GgufTensorType::Q4_0}, {"llama_q4_k_mixed", "llama", true, GgufTensorType::Q4_K},
    {"qwen3_q6_k", "qwen3", true, GgufTensorType::Q6_K},
};

// A freshly started pool allocates nothing more once worker_pool_init has returned, however
// late its workers start running (their signal stacks come from the pool), so a forward pass
// measured right after loading never counts a late-starting worker's allocation.
TEST(PoolAlloc, WorkersAllocateNothingAfterInitReturns) {
    IoContext io;
    for (int round = 0; round < 10; ++round) {
        auto pool = worker_pool_init(io, 8);
        ASSERT_TRUE(pool);
        AllocCount c;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::atomic<uint64_t> ran{0};
        parallel_for(
            **pool, &ran, [](void* ctx, uint64_t b, uint64_t e) { static_cast<std::atomic<uint64_t>*>(ctx)->fetch_add(e - b); },
            64, 1);
        EXPECT_EQ(c.stop(), 0u) << "round " << round;
        EXPECT_EQ(ran.load(), 64u);
    }
}

class ForwardAlloc : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(ForwardAlloc, BatchOf32AndOf1AllocateNothingAfterWarmUp) {
    TempDir dir;
    auto s = load_tiny(dir, case_options(GetParam()));
    ASSERT_TRUE(s && s->cpu_model);
    CpuModel& m = *s->cpu_model;
    const std::vector<uint32_t> ids = prompt_ids(40, m.config.n_vocab);

    struct Step {
        uint64_t position, n;
        uint8_t mode;
    };
    const Step steps[] = {{0, 32, kOutputHidden}, {32, 1, kOutputLastRow}, {33, 1, kOutputHidden},
                          {0, 32, kOutputLastRow}, {32, 1, kOutputLastRow}};
    for (const Step& st : steps) ASSERT_TRUE(cpu_forward(m, ids.data() + st.position, st.n, st.position, st.mode));
    for (const Step& st : steps) {
        AllocCount c;
        ASSERT_TRUE(cpu_forward(m, ids.data() + st.position, st.n, st.position, st.mode));
        EXPECT_EQ(c.stop(), 0u) << "batch of " << st.n << " at " << st.position << " mode " << int(st.mode);
    }
}

TEST_P(ForwardAlloc, VerifyPassAndItsLogitRowsAllocateNothingAfterWarmUp) {
    TempDir dir;
    auto s = load_tiny(dir, case_options(GetParam()));
    ASSERT_TRUE(s && s->cpu_model);
    CpuModel& m = *s->cpu_model;
    if (m.config.architecture == Architecture::Qwen35) GTEST_SKIP() << "recurrent layers cannot verify batches";
    ASSERT_TRUE(enable_draft_capture(m));
    const std::vector<uint32_t> ids = prompt_ids(40, m.config.n_vocab);
    ASSERT_TRUE(cpu_forward(m, ids.data(), 20, 0, kOutputLastRow));
    auto verify = [&] {
        EXPECT_TRUE(cpu_forward(m, ids.data() + 20, 5, 20, kOutputAllRows));
        for (uint64_t r = 0; r < 5; ++r) EXPECT_EQ(compute_logits_row(m, r).size(), m.config.n_vocab);
    };
    verify();
    AllocCount c;
    verify();
    EXPECT_EQ(c.stop(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Models, ForwardAlloc, ::testing::ValuesIn(kForwardCases),
                         [](const ::testing::TestParamInfo<ForwardCase>& i) { return std::string(i.param.name); });

TEST(SamplerAlloc, GreedyAndTemperatureDrawsAllocateNothing) {
    std::vector<float> logits(1000);
    for (size_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<float>((i * 7919) % 1000) / 100.0f;
    const std::vector<uint32_t> recent = {1, 2, 3, 500, 999};
    struct Case {
        const char* what;
        float temperature, top_p, min_p, penalty;
        uint32_t top_k;
    };
    const Case cases[] = {{"greedy", 0.0f, 1.0f, 0.0f, 1.0f, 40},
                          {"greedy with repetition penalty", 0.0f, 1.0f, 0.0f, 1.1f, 40},
                          {"top-k / top-p / min-p", 0.8f, 0.9f, 0.05f, 1.1f, 40},
                          {"all candidates", 1.0f, 1.0f, 0.0f, 1.0f, 0}};
    for (const Case& k : cases) {
        SamplerConfig cfg;
        cfg.temperature = k.temperature;
        cfg.top_p = k.top_p;
        cfg.min_p = k.min_p;
        cfg.repeat_penalty = k.penalty;
        cfg.top_k = k.top_k;
        Sampler s;
        init_sampler(s, cfg);
        AllocCount c;
        for (int i = 0; i < 50; ++i) (void)sample_token(s, logits, recent);
        EXPECT_EQ(c.stop(), 0u) << k.what;
    }
}

// The decode loop over the real CPU engine with the terminal's reply sink (its text kept by
// the caller, each token written and flushed to a descriptor): the allocations of a
// generation must not depend on how many tokens it produces.
enum class Drafts { none, lookup, assistant };

struct DecodeRig {
    TempDir dir;
    std::unique_ptr<ModelSession> session;
    Generator gen;
    Sampler sampler;
    IoContext io;
    int null_fd = -1;
    std::unique_ptr<Writer> writer;
    ReplySink reply;
    std::vector<uint32_t> prompt;

    DecodeRig(const std::string& arch, Drafts drafts) {
        session = load_tiny(dir, arch, drafts == Drafts::assistant);
        if (!session) return;
        if (drafts == Drafts::lookup) {
            EXPECT_TRUE(enable_draft_capture(*session->cpu_model));
            gen.lookup_on = true;
        }
        if (drafts == Drafts::assistant) {
            EXPECT_TRUE(session->drafter) << "the assistant was loaded";
            gen.assistant = session->drafter.get();
        }
        null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        EXPECT_GE(null_fd, 0);
        writer = std::make_unique<Writer>(null_fd, 4096);
        reply.writer = writer.get();
        gen.engine = make_forward_engine(*session);
        gen.tokenizer = &session->tokenizer;
        SamplerConfig cfg;
        cfg.temperature = 0.0f;
        cfg.repeat_penalty = 1.0f;
        init_sampler(sampler, cfg);
        prompt = prompt_ids(24, session->cpu_model->config.n_vocab, drafts == Drafts::lookup ? 6 : 0);
        reply.text.reserve(1 << 16);  // the caller's reply text: kept across runs
    }
    ~DecodeRig() {
        writer.reset();
        if (null_fd >= 0) ::close(null_fd);
    }

    // Allocations of one generation of `tokens` new tokens (the same prompt each time).
    uint64_t run(uint64_t tokens) {
        reply.text.clear();
        ReplyTokenSink sink(session->tokenizer, reply);
        AllocCount c;
        auto r = generate(gen, prompt, tokens, sampler, {}, sink);
        const uint64_t n = c.stop();
        EXPECT_TRUE(r.has_value());
        if (r) {
            EXPECT_EQ(r->generated_tokens, tokens);
        }
        return n;
    }
};

class DecodeAlloc : public ::testing::TestWithParam<const char*> {};

TEST_P(DecodeAlloc, PlainDecodeAllocatesIndependentlyOfTheTokenCount) {
    DecodeRig rig(GetParam(), Drafts::none);
    ASSERT_TRUE(rig.session);
    (void)rig.run(96);  // warm-up: the cached ids reach their longest
    const uint64_t a = rig.run(32);
    const uint64_t b = rig.run(64);
    const uint64_t c = rig.run(96);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b, c);
    EXPECT_EQ(a, 0u) << "a repeated generation allocates nothing";
}

TEST_P(DecodeAlloc, DraftedDecodeWithPromptLookupAllocatesIndependentlyOfTheTokenCount) {
    if (std::string(GetParam()) == "qwen35") GTEST_SKIP() << "recurrent layers cannot verify batches";
    DecodeRig rig(GetParam(), Drafts::lookup);
    ASSERT_TRUE(rig.session);
    (void)rig.run(96);
    const uint64_t a = rig.run(32);
    const uint64_t b = rig.run(64);
    const uint64_t c = rig.run(96);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b, c);
    EXPECT_EQ(a, 0u);
    EXPECT_GT(rig.gen.verify_rounds, 0u) << "the drafted path ran";
}

INSTANTIATE_TEST_SUITE_P(Archs, DecodeAlloc, ::testing::ValuesIn(kArchs), ParamText{});

// With the output history on, each generation appends its ids to the history and indexes
// them (growth of the history's own storage, geometric and kept); drafting from it and the
// decode loop allocate nothing.
TEST(DecodeAlloc, DraftedDecodeWithTheOutputHistoryAllocatesOnlyForTheHistoryGrowth) {
    DecodeRig rig("llama", Drafts::lookup);
    ASSERT_TRUE(rig.session);
    OutputHistory history;
    rig.gen.history = &history;
    for (int i = 0; i < 4; ++i) (void)rig.run(96);
    uint64_t total = 0;
    for (int i = 0; i < 8; ++i) {
        const uint64_t n = rig.run(i % 2 ? 32 : 96);
        total += n;
        EXPECT_LE(n, 2u) << "run " << i;
    }
    // About 500 generated tokens over the eight runs: a handful of growth steps at most.
    EXPECT_LE(total, 4u);
    EXPECT_GT(rig.gen.history_rounds, 0u) << "drafts came from the history";
}

TEST(DecodeAlloc, DraftedDecodeWithTheAssistantAllocatesIndependentlyOfTheTokenCount) {
    DecodeRig rig("gemma4", Drafts::assistant);
    ASSERT_TRUE(rig.session && rig.gen.assistant);
    (void)rig.run(96);
    const uint64_t a = rig.run(32);
    const uint64_t b = rig.run(64);
    const uint64_t c = rig.run(96);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b, c);
    EXPECT_EQ(a, 0u);
    EXPECT_GT(rig.gen.verify_rounds, 0u) << "the drafted path ran";
}

// The chat endpoint over the real generation routine and CPU engine.
class ServerAlloc : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = load_tiny(dir_, "llama");
        ASSERT_TRUE(session_);
        gen_.engine = make_forward_engine(*session_);
        gen_.tokenizer = &session_->tokenizer;
        backend_ = std::make_unique<GeneratorChatBackend>(gen_, session_->template_family, std::span<const uint32_t>());
        server_ = std::make_unique<TestServer>(backend_.get());
    }

    // Allocations on the server's side of one request with `max_tokens` (the client thread's
    // own are left out). The reply must be whole and carry that many tokens of text.
    uint64_t request(uint64_t max_tokens, bool stream) {
        const std::string body = R"({"messages":[{"role":"user","content":"hello there"}],"temperature":0,"max_tokens":)" +
                                 std::to_string(max_tokens) + (stream ? R"(,"stream":true})" : "}");
        const std::string bytes = post_chat(body);
        alloc_exclude_this_thread(true);
        // Counted from before the connection is accepted until its thread has ended, so the
        // whole of the server's work for the request falls inside the window.
        AllocCount c;
        RawClient client(server_->port());
        EXPECT_TRUE(client.send(bytes));
        auto reply = client.read_reply();
        client.close();
        for (int i = 0; i < 5000 && server_->server().active_connections() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(server_->server().active_connections(), 0u);
        const uint64_t n = c.stop();
        alloc_exclude_this_thread(false);
        EXPECT_TRUE(reply.has_value());
        if (reply) {
            EXPECT_EQ(reply->status, 200) << reply->body;
        }
        return n;
    }

    TempDir dir_;
    std::unique_ptr<ModelSession> session_;
    Generator gen_;
    std::unique_ptr<GeneratorChatBackend> backend_;
    std::unique_ptr<TestServer> server_;
};

TEST_F(ServerAlloc, WholeReplyAllocationsDoNotGrowWithTheReplyLength) {
    for (int i = 0; i < 2; ++i) (void)request(128, false);
    const uint64_t a = request(32, false);
    const uint64_t b = request(128, false);
    EXPECT_GT(a, 0u) << "the server's threads are counted (parsing the request allocates)";
    EXPECT_EQ(b, a) << "32 tokens: " << a << ", 128 tokens: " << b;
}

TEST_F(ServerAlloc, StreamedReplyAllocationsDoNotGrowWithTheReplyLength) {
    for (int i = 0; i < 2; ++i) (void)request(128, true);
    const uint64_t a = request(32, true);
    const uint64_t b = request(128, true);
    EXPECT_GT(a, 0u) << "the server's threads are counted (parsing the request allocates)";
    EXPECT_EQ(b, a) << "32 tokens: " << a << ", 128 tokens: " << b;
}

}  // namespace
}  // namespace orvo::test

// bench, ppl and fewcheck: speed and numerical checks of the forward pass.

#include <time.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cli/model_commands.h"
#include "cli/gen_reports.h"
#include "common/numbers.h"
#include "common/process.h"
#include "cuda/forward.h"
#include "cuda/settings.h"
#include "generate/generate.h"
#include "generate/text_sinks.h"
#include "model/chat_template.h"
#include "model/tokenizer.h"

namespace orvo {

namespace {

// ORVO_BENCH_PAUSE_MS: a signed decimal number of milliseconds; missing, unparsable, zero or
// negative means no pause.
uint64_t bench_pause_ms(const EnvMap& env) {
    const std::string* v = env.get("ORVO_BENCH_PAUSE_MS");
    if (v == nullptr || v->empty() || (*v)[0] == '-') return 0;
    return parse_unsigned(*v, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())).value_or(0);
}

// The largest corpus ppl reads (1 GiB): far beyond any evaluation corpus, so a path that names
// something endless (a link to /dev/zero, a stream that never ends) stops there with
// InputFileTooLarge instead of filling memory. ORVO_PPL_FILE_LIMIT, a byte count, lowers it
// (tests use a small one); a larger or unparsable value leaves it.
constexpr uint64_t kMaxCorpusBytes = 1ull << 30;

uint64_t corpus_limit(const EnvMap& env) {
    const std::string* v = env.get("ORVO_PPL_FILE_LIMIT");
    if (v == nullptr) return kMaxCorpusBytes;
    return parse_unsigned(*v, kMaxCorpusBytes).value_or(kMaxCorpusBytes);
}

void sleep_ms(uint64_t ms) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Feeds ids[0, n) from position 0 in pieces of at most 32, asking for logits only after the
// last piece when `logits_at_end`.
Status feed_prefix(ForwardEngine& eng, std::span<const uint32_t> ids, bool logits_at_end) {
    for (size_t pos = 0; pos < ids.size(); pos += 32) {
        const size_t n = std::min<size_t>(32, ids.size() - pos);
        const bool last = pos + n == ids.size();
        if (auto st = eng.forward(ids.subspan(pos, n), pos, last && logits_at_end ? OutputMode::last : OutputMode::hidden);
            !st)
            return st;
    }
    return {};
}

}  // namespace

Status bench_command(ModelCommandState& st) {
    CommandContext& ctx = st.ctx;
    const RunOptions& o = st.opts;
    if (o.reps == 0) {
        // No measured repetition leaves nothing to report.
        (void)ctx.err.write("error: --reps must be at least 1\n");
        (void)ctx.err.flush();
        (void)ctx.out.flush();
        exit_process(2);
    }
    Generator* gen = &st.generator;
    ForwardEngine& eng = *gen->engine;

    const uint64_t vocab = std::min<uint64_t>(st.session.tokenizer.size(), eng.vocab_size());
    const std::vector<uint32_t> prompt = bench_prompt(vocab, o.n_prompt);
    CpuModel* cpu = st.session.cpu_model.get();
    if (cpu != nullptr) cpu->profiling = o.profile;
    const uint64_t pause = bench_pause_ms(ctx.env);

    const uint64_t threads = st.session.pool ? st.session.pool->thread_count() : 0;
    if (auto w = print_bench_header(ctx.out, model_file_name(o.model_path), threads, o.n_prompt, o.n_predict); !w)
        return w;

    SamplerConfig greedy;
    greedy.seed = 0;
    greedy.temperature = 0.0f;
    greedy.top_k = 40;
    greedy.top_p = 0.9f;
    greedy.min_p = 0.0f;
    greedy.repeat_penalty = 1.0f;
    greedy.repeat_last_n = 64;
    Sampler sampler;
    init_sampler(sampler, greedy);
    DecodeDiscardSink sink(st.session.tokenizer);

    auto one_run = [&](std::span<const uint32_t> ids, uint64_t limit) -> Result<GenerationResult> {
        gen->cached_ids.clear();
        if (pause >= 1) sleep_ms(pause);
        return generate(*gen, ids, limit, sampler, {}, sink);
    };

    std::vector<double> prefill, decode;
    if (auto r = one_run(prompt, 1); !r) return fail(r.error());
    for (uint64_t i = 0; i < o.reps; ++i) {
        auto r = one_run(prompt, 1);
        if (!r) return fail(r.error());
        prefill.push_back(tokens_per_second(r->prompt_tokens - r->reused_tokens, r->prefill_ns));
    }
    const std::span<const uint32_t> first(prompt.data(), 1);
    if (auto r = one_run(first, o.n_predict); !r) return fail(r.error());
    for (uint64_t i = 0; i < o.reps; ++i) {
        auto r = one_run(first, o.n_predict);
        if (!r) return fail(r.error());
        decode.push_back(tokens_per_second(r->generated_tokens, r->decode_ns));
    }

    if (o.profile && cpu != nullptr) {
        if (auto w = print_stage_profile(ctx.out, std::span<const uint64_t, 10>(cpu->stage_ns.data(), 10)); !w)
            return w;
    }
    const uint64_t steps = gpu_forward_steps.load(std::memory_order_relaxed);
    if (steps != 0 && st.session.has_gpu()) {
        if (auto w = print_gpu_forward_line(ctx.out, gpu_forward_total_ns.load(std::memory_order_relaxed),
                                            gpu_step_wall_ns.load(std::memory_order_relaxed),
                                            gpu_step_encode_ns.load(std::memory_order_relaxed),
                                            gpu_step_wait_ns.load(std::memory_order_relaxed), steps);
            !w)
            return w;
    }
    const uint64_t fwd_ns = decode_forward_ns.load(std::memory_order_relaxed);
    if (fwd_ns != 0) {
        if (auto w = print_decode_loop(ctx.out, fwd_ns, decode_sampler_ns.load(std::memory_order_relaxed),
                                       o.n_predict * o.reps);
            !w)
            return w;
    }
    if (auto w = print_bench_summary(ctx.out, std::move(prefill), std::move(decode)); !w) return w;
    return {};
}

Status ppl_command(ModelCommandState& st) {
    CommandContext& ctx = st.ctx;
    const RunOptions& o = st.opts;
    if (o.corpus_path.empty()) return ctx.err.write("ppl needs -f <text file>\n");
    // Regular files past the limit are refused by their size; pipes and devices are read up to it.
    auto text = ctx.io.read_file(std::string(o.corpus_path), static_cast<size_t>(corpus_limit(ctx.env)));
    if (!text) return fail(text.error());
    Generator* gen = &st.generator;
    ForwardEngine& eng = *gen->engine;
    gen->cached_ids.clear();  // the forwards below overwrite cache positions freely
    const Tokenizer& tok = st.session.tokenizer;

    std::vector<uint32_t> ids;
    if (tok.add_bos && tok.bos_id) ids.push_back(*tok.bos_id);
    if (auto r = tokenize(tok, *text, false, ids); !r) return r;

    const uint64_t n = ids.size();
    const uint64_t c = eng.context_length();
    const uint64_t chunks = c >= 2 ? std::min<uint64_t>(o.chunks, n / c) : 0;
    if (auto w = print_ppl_setup(ctx.out, n, c, chunks); !w) return w;

    double nll = 0;
    uint64_t count = 0;
    std::vector<uint32_t> b(chunks ? c : 0);
    for (uint64_t k = 0; k < chunks; ++k) {
        std::copy(ids.begin() + static_cast<ptrdiff_t>(k * c), ids.begin() + static_cast<ptrdiff_t>(k * c + c), b.begin());
        if (tok.bos_id) b[0] = *tok.bos_id;
        const uint64_t h = c / 2;
        if (auto r = feed_prefix(eng, std::span<const uint32_t>(b.data(), h), false); !r) return r;
        for (uint64_t p = h; p + 1 < c; ++p) {
            if (auto r = eng.forward(std::span<const uint32_t>(&b[p], 1), p, OutputMode::last); !r) return r;
            nll += token_nll(eng.last_logits(), b[p + 1]);
        }
        count += c - h - 1;
        if (auto w = print_ppl_progress(ctx.out, k + 1, std::exp(nll / static_cast<double>(count))); !w) return w;
        if (auto w = ctx.out.flush(); !w) return w;
    }
    // No scored token leaves 0 / 0: the perplexity prints as "nan" beside "0 tokens scored".
    const double ppl = count ? std::exp(nll / static_cast<double>(count)) : std::numeric_limits<double>::quiet_NaN();
    if (auto w = print_final_perplexity(ctx.out, ppl, count); !w) return w;
    return {};
}

Status fewcheck_command(ModelCommandState& st) {
    CommandContext& ctx = st.ctx;
    if (!st.has_prompt) return ctx.err.write("fewcheck needs -p <prompt>\n");
    Generator* gen = &st.generator;
    ForwardEngine& eng = *gen->engine;
    gen->cached_ids.clear();  // the forwards below overwrite cache positions freely

    std::vector<uint32_t> ids;
    PromptMessage msg;
    msg.text = st.prompt;
    msg.role = PromptRole::user;
    // The forwards below fail with ContextFull for a prompt longer than the context; a prompt
    // certain to be longer fails so before it is tokenized whole.
    if (auto r = render_chat_prompt(st.session.tokenizer, st.session.template_family, {&msg, 1}, st.system, ids,
                                    eng.context_length() + 1);
        !r)
        return fail(r.error() == EngineError::PromptTooLong ? EngineError::ContextFull : r.error());
    const uint64_t len = ids.size();
    if (len == 0) return fail(EngineError::EmptyPrompt);  // nothing to check without a last id

    if (auto r = feed_prefix(eng, std::span<const uint32_t>(ids.data(), len - 1), false); !r) return r;
    if (auto r = eng.forward(std::span<const uint32_t>(&ids[len - 1], 1), len - 1, OutputMode::last); !r) return r;
    const std::span<float> last = eng.last_logits();
    const std::vector<float> ref(last.begin(), last.end());
    size_t top = 0;
    for (size_t v = 1; v < ref.size(); ++v)
        if (ref[v] > ref[top]) top = v;
    const float top_logit = ref.empty() ? 0.0f : ref[top];

    uint32_t batch[8];
    for (uint64_t n = 2; n <= 8; ++n) {
        batch[0] = ids[len - 1];
        for (uint64_t i = 1; i < n; ++i) batch[i] = ids[i % len];
        if (auto r = eng.forward_verify(std::span<const uint32_t>(batch, n), len - 1); !r) return r;
        const std::span<float> row0 = eng.logits_row(0);
        float max_diff = 0;
        uint64_t differ = 0;
        for (size_t v = 0; v < ref.size() && v < row0.size(); ++v) {
            const float d = ref[v] - row0[v];
            if (std::isnan(d)) continue;
            if (d != 0) ++differ;
            if (std::fabs(d) > max_diff) max_diff = std::fabs(d);
        }
        if (auto w = print_logits_check(ctx.out, n, max_diff, differ, ref.size(), top_logit); !w) return w;
    }
    return {};
}

}  // namespace orvo

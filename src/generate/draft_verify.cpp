/*
 * Runs the decode loop with speculative drafts. Each round takes a draft from n-gram lookup
 * (context or history) or from the assistant model, then runs the last token plus the draft
 * through one verify forward. It samples each logits row, accepts the draft prefix that matches
 * the samples, and emits the first sample that differs. RoundState holds per-call scores that size
 * the next draft and rest a source after repeated misses. cached_ids grows by the whole batch
 * before the forward and is cut back to the accepted length afterwards.
 */
#include "generate/draft_verify.h"

#include <algorithm>
#include <array>

#include "common/io.h"
#include "generate/drafter.h"
#include "generate/history.h"
#include "generate/lookup.h"
#include "model/draft_model.h"

namespace orvo {

namespace {

bool is_stop(uint32_t id, std::span<const uint32_t> stop_ids) {
    return std::find(stop_ids.begin(), stop_ids.end(), id) != stop_ids.end();
}

size_t order_index(uint64_t order) {
    for (size_t i = 0; i < kNgramOrders.size(); ++i)
        if (kNgramOrders[i] == order) return i;
    // An order not found in kNgramOrders counts under slot 0.
    return 0;
}

// Round state of one call.
struct RoundState {
    uint64_t L = 2;                       // context-lookup and assistant ask
    uint64_t H = 4;                       // history ask
    float a = 0.7f;                       // history acceptance score
    float e = 1.5f;                       // assistant accepted-count score
    // An order stays on while its score is at least 0.3, and is tried again after 24 rounds off.
    std::array<float, 4> s = {0.6f, 0.6f, 0.4f, 0.4f};  // per-order success
    std::array<uint32_t, 4> rest{};       // rounds an order has been off
    uint32_t history_rest = 0;
    uint32_t history_misses = 0;
    uint32_t lookup_misses = 0;
    uint32_t plain_steps = 0;
};

}  // namespace

bool speculative_path_available(const Generator& gen) {
    return (gen.lookup_on || gen.assistant != nullptr) && gen.engine && gen.engine->can_verify();
}

Status decode_with_drafts(Generator& gen, GenerationResult& res, uint64_t prompt_count, uint64_t max_new_tokens,
                          Sampler& sampler, std::span<const uint32_t> stop_ids, TokenSink& sink,
                          std::string& pending, uint64_t last_row) {
    ForwardEngine& eng = *gen.engine;
    const uint64_t context = eng.context_length();
    const uint64_t vocab = eng.vocab_size();
    // Never more tokens than the context has room for after the prompt.
    const uint64_t max = std::min(max_new_tokens, context - prompt_count);
    std::vector<uint32_t>& cached = gen.cached_ids;
    res.finish_length = true;
    res.generated_tokens = 0;

    auto emit = [&](uint32_t tok) -> Status {
        ++res.generated_tokens;
        return sink.token(tok, pending);
    };

    // The first token comes from the prompt's logits. A stop here ends the call with nothing
    // emitted and finish_length false.
    uint32_t last = sample_token(sampler, eng.last_logits(), cached);
    if (is_stop(last, stop_ids)) {
        res.finish_length = false;
        return {};
    }
    if (max == 0) return {};
    if (auto st = emit(last); !st) return st;

    DraftModel* assistant = gen.assistant;
    // The assistant reads the target's captured hidden rows, so it needs capture enabled and a CPU
    // engine.
    const bool assistant_usable = assistant != nullptr && !eng.on_gpu() && eng.can_verify() &&
                                  assistant->target != nullptr && assistant->target->capture_enabled;
    const uint64_t n_embd = assistant_usable ? assistant->target->config.n_embd : 0;
    const uint64_t capped_max = std::min<uint64_t>(gen.draft_max, kMaxDraft);
    RoundState rs;
    rs.L = assistant_usable ? capped_max : (gen.adaptive ? 2 : capped_max);
    uint64_t hidden_row = last_row;

    std::array<uint32_t, 15> draft{};
    std::array<uint32_t, 15> second;
    second.fill(kNoSecondChoice);
    std::array<uint32_t, kMaxDraft + 1> batch{};

    while (res.generated_tokens < max) {
        const uint64_t left = max - res.generated_tokens;
        std::array<bool, 4> orders_on;
        for (size_t o = 0; o < 4; ++o) orders_on[o] = rs.s[o] >= 0.3f || rs.rest[o] >= 24;

        const uint64_t k_lookup = std::min({gen.draft_max, rs.L, left, kMaxDraft});
        const uint32_t rest_before = rs.history_rest;
        // history_rest counts down, and history drafts only when the value before the decrement is
        // at most 1. Set to 6, it skips five rounds: 6, 5, 4, 3, 2.
        if (rs.history_rest > 0) --rs.history_rest;
        // A history draft is held to the verify batch too (7 ids), whatever its own cap.
        const uint64_t k_history = (gen.history != nullptr && rest_before <= 1)
                                       ? std::min({gen.history_draft_max, rs.H, left, kMaxDraft})
                                       : 0;

        uint64_t S = 0;
        bool from_history = false;
        uint64_t order = 0;
        // While plain_steps lasts, rounds draft nothing and run single-token forwards.
        if (rs.plain_steps > 0) {
            --rs.plain_steps;
        } else if (k_lookup > 0) {
            if (gen.lookup_on) {
                const DraftProposal prop = propose_draft(gen, last, k_lookup, k_history, orders_on, draft, second);
                S = prop.count;
                from_history = prop.from_history;
                order = prop.order;
                if (!from_history && S > 0 && (S == k_lookup || !assistant_usable)) ++gen.lookup_rounds;
            }
            // The assistant replaces a lookup draft that fell short, unless a history draft has at
            // least 2 ids and the history score is at least 0.4.
            if (assistant_usable && S < k_lookup && !(from_history && S >= 2 && rs.a >= 0.4f)) {
                const uint64_t t0 = IoContext::monotonic_ns();
                // hidden_row is 0 after a single-token forward and k after a verify, which is the
                // row of the last input token.
                const float* hidden = assistant->target->capture_hidden.data() + hidden_row * n_embd;
                S = draft_with_assistant(*assistant, last, hidden, cached.size(), k_lookup, draft.data());
                gen.drafting_ns += IoContext::monotonic_ns() - t0;
                from_history = false;
                order = 0;
            }
        }
        // Never more than the verify batch holds, and only ids the model can embed.
        S = std::min(S, kMaxDraft);
        // The draft is cut at its first id outside the vocabulary.
        for (uint64_t i = 0; i < S; ++i) {
            if (draft[i] >= vocab) {
                S = i;
                break;
            }
        }

        const uint64_t p = cached.size();
        // Running out of context leaves the loop with finish_length still true.
        if (p + S + 1 > context) break;
        batch[0] = last;
        std::copy_n(draft.begin(), S, batch.begin() + 1);
        // The batch is recorded before the forward, and every failure path cuts cached back to p.
        try {
            cached.insert(cached.end(), batch.begin(), batch.begin() + static_cast<ptrdiff_t>(S + 1));
        } catch (const std::bad_alloc&) {
            return fail(EngineError::OutOfMemory);
        }
        for (size_t o = 0; o < 4; ++o)
            if (!orders_on[o]) ++rs.rest[o];

        if (S == 0) {
            if (auto st = eng.forward(std::span<const uint32_t>(batch.data(), 1), p, OutputMode::last); !st) {
                cached.resize(p);
                return st;
            }
            const uint32_t tok = sample_token(sampler, eng.last_logits(), cached);
            if (is_stop(tok, stop_ids)) {
                res.finish_length = false;
                return {};
            }
            if (auto st = emit(tok); !st) return st;
            // A single-token forward leaves only row 0.
            hidden_row = 0;
            last = tok;
            continue;
        }

        if (auto st = eng.forward_verify(std::span<const uint32_t>(batch.data(), S + 1), p); !st) {
            cached.resize(p);
            return st;
        }
        ++gen.verify_rounds;
        gen.drafted += S;

        uint64_t k = 0;
        uint32_t t = 0;
        // Row i holds the logits after batch[0..i] and is sampled against the first p+1+i ids. At
        // i == S the whole draft matched and the sample is an extra token. Example: S=3 with a
        // mismatch at i=2 gives k=2, and cached keeps p+3 ids.
        for (uint64_t i = 0;; ++i) {
            const std::span<const uint32_t> recent(cached.data(), p + 1 + i);
            uint32_t tok = sample_token(sampler, eng.logits_row(i), recent);
            // On the GPU, when sampler.gap is below tie_margin, a single-token forward at p+i
            // decides the token.
            if (eng.on_gpu() && gen.tie_margin > sampler.gap) {
                // Too close to call from batched logits: decide it from the forward the plain
                // loop would run (the same input id at the same position).
                if (auto st = eng.forward(std::span<const uint32_t>(batch.data() + i, 1), p + i, OutputMode::last);
                    !st) {
                    cached.resize(p + i);
                    return st;
                }
                tok = sample_token(sampler, eng.last_logits(), recent);
                ++gen.tie_rechecks;
            }
            if (i == S || tok != draft[i]) {
                k = i;
                t = tok;
                break;
            }
            if (is_stop(tok, stop_ids)) {
                cached.resize(p + 1 + i);
                res.finish_length = false;
                return {};
            }
            if (auto st = emit(tok); !st) return st;
            // Hitting max right after an accepted draft id keeps cached through that id (p+i+2
            // ids).
            if (res.generated_tokens == max) {
                cached.resize(p + i + 2);
                return {};
            }
        }

        gen.accepted += k;
        if (from_history) {
            const size_t oi = order_index(order);
            ++gen.history_rounds;
            gen.history_drafted += S;
            gen.history_accepted += k;
            gen.order_drafted[oi] += S;
            gen.order_accepted[oi] += k;
            // Moving average, for example 0.6 → 0.68 on any acceptance and 0.48 on none.
            rs.s[oi] = 0.8f * rs.s[oi] + (k > 0 ? 0.2f : 0.0f);
            rs.rest[oi] = 0;
            if (k < S) {
                ++gen.history_splits;
                if (second[k] == t) ++gen.history_split_wins;
            }
            rs.a = 0.7f * rs.a + 0.3f * static_cast<float>(k) / static_cast<float>(S);
            // Full acceptance grows H by 4 up to history_draft_max; otherwise H becomes max(2,
            // min(H, k+2)), for example H 8 with k 1 gives 3.
            rs.H = (k == S) ? std::min(gen.history_draft_max, rs.H + 4) : std::max<uint64_t>(2, std::min(rs.H, k + 2));
            if (k > 0) {
                rs.history_misses = 0;
            } else if (rs.history_misses == 2) {
                rs.history_rest = 6;
                rs.history_misses = 0;
            } else {
                ++rs.history_misses;
            }
        } else if (gen.adaptive && assistant_usable) {
            rs.e = 0.7f * rs.e + 0.3f * static_cast<float>(k);
            // L is e + 1.5 rounded down, kept in 1..min(draft_max, kMaxDraft). Example: e 1.5 and
            // k 4 give e 2.25 and L 3.
            const uint64_t l = static_cast<uint64_t>(rs.e + 1.5f);
            rs.L = std::max<uint64_t>(1, std::min({l, gen.draft_max, kMaxDraft}));
        } else if (gen.adaptive) {
            if (k == S) rs.L = std::min(gen.draft_max, rs.L + 1);
            else if (k == 0) rs.L = std::max<uint64_t>(1, rs.L - 1);
        }
        // Three context-lookup rounds in a row with no accepted token, no history and no assistant
        // switch to 8 plain steps.
        if (from_history || assistant_usable || k > 0) {
            rs.lookup_misses = 0;
        } else if (rs.lookup_misses == 2) {
            rs.plain_steps = 8;
            rs.lookup_misses = 0;
        } else {
            ++rs.lookup_misses;
        }

        // cached keeps last and the k accepted drafts; t enters as batch[0] of the next round.
        cached.resize(p + 1 + k);
        if (is_stop(t, stop_ids)) {
            res.finish_length = false;
            return {};
        }
        hidden_row = k;
        if (auto st = emit(t); !st) return st;
        last = t;
    }
    return {};
}

}  // namespace orvo

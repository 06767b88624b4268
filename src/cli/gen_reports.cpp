/*
 * Builds the report lines and small numeric helpers of the generating commands: speed summaries,
 * speculation counters, the `run --json` object, benchmark prompts and summaries, stage profiles
 * and perplexity output. Each printer assembles its whole line in a string and hands it to the
 * writer in a single write (the stage profile writes one line at a time), returning that write's
 * status. `tokens_per_second` feeds the chat line, and `token_nll` gives the per-token values a
 * perplexity run sums. `format_fixed` and `format_shortest` shape every number, and
 * `append_json_string` shapes the JSON strings.
 */
#include "cli/gen_reports.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/numbers.h"
#include "server/json_text.h"

namespace orvo {

// Worked example: 256 tokens over 2,000,000,000 ns is 256 / 2.0 = 128 t/s; a zero duration gives 0
// instead of infinity.
double tokens_per_second(uint64_t tokens, uint64_t ns) {
    if (ns == 0) return 0.0;
    return static_cast<double>(tokens) / (static_cast<double>(ns) / 1e9);
}

std::string_view model_file_name(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Status print_speed_summary(Writer& w, uint64_t prompt, double prefill_rate, uint64_t generated, double decode_rate,
                           std::string_view finish) {
    std::string s = "\n[prompt " + std::to_string(prompt) + " tok @ " + format_fixed(prefill_rate, 1) + " t/s | gen " +
                    std::to_string(generated) + " tok @ " + format_fixed(decode_rate, 1) + " t/s | ";
    s += finish;
    s += "]\n";
    return w.write(s);
}

Status print_spec_statistics(Writer& w, const Generator& g) {
    std::string s = "[spec";
    if (g.assistant) s += " (drafter)";
    s += ": " + std::to_string(g.verify_rounds) + " verify steps, " + std::to_string(g.drafted) + " tokens drafted, " +
         std::to_string(g.accepted) + " accepted";
    if (g.verify_rounds != 0)
        s += ", " + format_fixed(static_cast<double>(g.accepted) / static_cast<double>(g.verify_rounds), 2) +
             " accepted per verify";
    // Nanoseconds to milliseconds: 3,450,000 ns prints "3.5 ms drafting".
    if (g.drafting_ns != 0) s += ", " + format_fixed(static_cast<double>(g.drafting_ns) / 1e6, 1) + " ms drafting";
    if (g.tie_rechecks != 0) s += ", " + std::to_string(g.tie_rechecks) + " near-tie rechecks";
    if (g.history_rounds != 0) {
        s += ", history: " + std::to_string(g.history_rounds) + " rounds, " + std::to_string(g.history_accepted) + "/" +
             std::to_string(g.history_drafted) + " drafted tokens accepted, a draft tree would have won " +
             std::to_string(g.history_split_wins) + " of " + std::to_string(g.history_splits) + " splits";
        // Labels for the four order counters: entry 0 prints as order8, 1 as order5, 2 as order3,
        // 3 as order2.
        static constexpr int kOrders[4] = {8, 5, 3, 2};
        for (size_t i = 0; i < 4; ++i) {
            if (g.order_drafted[i] == 0) continue;
            s += ", order" + std::to_string(kOrders[i]) + " " + std::to_string(g.order_accepted[i]) + "/" +
                 std::to_string(g.order_drafted[i]);
        }
    }
    s += "]\n";
    return w.write(s);
}

// Members go out in a fixed order with no spaces. The finish reason is "length" when the result
// hit the length limit and "stop" in every other case.
std::string write_run_json(std::string_view model, std::string_view response, const GenerationResult& r,
                           double prefill, double decode) {
    std::string j = "{\"model\":";
    append_json_string(j, model);
    j += ",\"response\":";
    append_json_string(j, response);
    j += ",\"prompt_tokens\":" + std::to_string(r.prompt_tokens);
    j += ",\"completion_tokens\":" + std::to_string(r.generated_tokens);
    j += ",\"prefill_tokens_per_second\":" + format_shortest(prefill);
    j += ",\"decode_tokens_per_second\":" + format_shortest(decode);
    j += ",\"finish_reason\":";
    j += r.finish_length ? "\"length\"" : "\"stop\"";
    j += "}";
    return j;
}

Status print_image_encoded(Writer& w, double ms) {
    return w.write("[image encoded in " + format_fixed(ms, 0) + " ms]\n");
}

Status print_chat_stats(Writer& w, uint64_t generated, uint64_t decode_ns, uint64_t cached) {
    return w.write("\n[" + std::to_string(generated) + " tok @ " +
                   format_fixed(tokens_per_second(generated, decode_ns), 1) + " t/s, " + std::to_string(cached) +
                   " cached]\n");
}

// The seed is fixed, so every run with the same vocabulary and count gets the same ids. Example:
// vocab 50,000 gives range min(49,000, 20,000) = 20,000, ids 1000..20999; vocab 1000 takes the
// else branch with base 0 and range 1000.
std::vector<uint32_t> bench_prompt(uint64_t vocab, uint64_t n) {
    // Ids from 1000 keep clear of the special tokens at the start of real vocabularies; a
    // vocabulary that small has no such room, so its ids come from the whole of it.
    uint32_t base = 1000;
    uint32_t range;
    if (vocab > 1000) {
        range = static_cast<uint32_t>(std::min<uint64_t>(vocab - 1000, 20000));
    } else {
        base = 0;
        range = static_cast<uint32_t>(std::max<uint64_t>(vocab, 1));
    }
    std::vector<uint32_t> ids(n);
    uint32_t state = 12345;
    for (uint64_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        // The shift drops the low bits of the LCG state, which cycle with short periods in a
        // power-of-two modulus, before the modulo maps into the range.
        ids[i] = base + ((state >> 8) % range);
    }
    return ids;
}

Status print_bench_header(Writer& w, std::string_view model, uint64_t threads, uint64_t n_prompt, uint64_t n_gen) {
    std::string s = "model: ";
    s += model;
    s += "  threads: " + std::to_string(threads) + "  n_prompt: " + std::to_string(n_prompt) +
         "  n_gen: " + std::to_string(n_gen) + "\n";
    return w.write(s);
}

Status print_stage_profile(Writer& w, std::span<const uint64_t, 10> stage_ns) {
    static constexpr std::string_view kNames[10] = {"embed", "norm_quant", "qkv",    "rope_kv", "attn",
                                                    "wo",    "gateup",     "down",   "logits",  "other"};
    // The total is summed in double so that the shares add to about 100; an all-zero profile skips
    // the division and prints 0.0 on every line.
    double total = 0;
    for (uint64_t v : stage_ns) total += static_cast<double>(v);
    for (size_t i = 0; i < 10; ++i) {
        const double share = total > 0 ? 100.0 * static_cast<double>(stage_ns[i]) / total : 0.0;
        std::string line = "  ";
        line += kNames[i];
        // Pads the name to 11 columns, then one space and the share right-aligned in 6: "  attn
        // 25.0%".
        if (kNames[i].size() < 11) line.append(11 - kNames[i].size(), ' ');
        line += ' ';
        const std::string num = format_fixed(share, 1);
        if (num.size() < 6) line.append(6 - num.size(), ' ');
        line += num;
        line += "%\n";
        // A failed write stops the loop, so the lines already written stay and the rest are
        // dropped.
        if (auto st = w.write(line); !st) return st;
    }
    return {};
}

Status print_decode_loop(Writer& w, uint64_t forward_ns, uint64_t sampler_ns, uint64_t tokens) {
    return w.write("decode loop: forward " + std::to_string(forward_ns / 1000) + " us, sampler " +
                   std::to_string(sampler_ns / 1000) + " us total over " + std::to_string(tokens) + " tokens\n");
}

Status print_gpu_forward_line(Writer& w, uint64_t total_ns, uint64_t wall_ns, uint64_t encode_ns, uint64_t wait_ns,
                              uint64_t calls) {
    // Each total is averaged per call and shown in whole microseconds: 3,000,000 ns over 1000
    // calls prints "3".
    auto us = [calls](uint64_t ns) { return format_fixed(static_cast<double>(ns) / static_cast<double>(calls) / 1000.0, 0); };
    return w.write("gpu: per forward total(incl. setup/pop) " + us(total_ns) + " us, wall " + us(wall_ns) +
                   " us, encode " + us(encode_ns) + " us, gpu-only " + us(wait_ns) + " us (" + std::to_string(calls) +
                   " calls)\n");
}

// The lists are taken by value, so sorting leaves the caller's copies alone. The median is the
// element at size / 2, which for an even count is the upper middle one: sorted {10, 20, 30, 40}
// gives 30. The best is the last element after sorting.
Status print_bench_summary(Writer& w, std::vector<double> prefill, std::vector<double> decode) {
    if (prefill.empty() || decode.empty()) return fail(EngineError::BadArgs);
    std::sort(prefill.begin(), prefill.end());
    std::sort(decode.begin(), decode.end());
    return w.write("median: prefill " + format_fixed(prefill[prefill.size() / 2], 1) + " t/s   decode " +
                   format_fixed(decode[decode.size() / 2], 1) + " t/s   | best: prefill " +
                   format_fixed(prefill.back(), 1) + "  decode " + format_fixed(decode.back(), 1) + "\n");
}

Status print_ppl_setup(Writer& w, uint64_t tokens, uint64_t ctx, uint64_t chunks) {
    return w.write("tokens: " + std::to_string(tokens) + "  ctx: " + std::to_string(ctx) +
                   "  chunks: " + std::to_string(chunks) + "\n");
}

Status print_ppl_progress(Writer& w, uint64_t i, double ppl) {
    return w.write("[" + std::to_string(i) + "] ppl so far " + format_fixed(ppl, 4) + "\n");
}

Status print_final_perplexity(Writer& w, double ppl, uint64_t scored) {
    return w.write("final perplexity: " + format_fixed(ppl, 4) + "  (" + std::to_string(scored) + " tokens scored)\n");
}

double token_nll(std::span<const float> logits, uint32_t target) {
    // Subtracting the largest logit before exp keeps every term at most 1, so the sum cannot
    // overflow; ln S is then corrected by adding m back through the difference xt - m.
    float m = -std::numeric_limits<float>::infinity();
    for (float x : logits)
        if (x > m) m = x;
    double sum = 0;
    for (float x : logits) sum += std::exp(static_cast<double>(x) - static_cast<double>(m));
    // A target outside the row yields NaN, which carries through to the result.
    const double xt = target < logits.size() ? static_cast<double>(logits[target]) : std::nan("");
    return -((xt - static_cast<double>(m)) - std::log(sum));
}

std::string format_sci2(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    // printf's "%e" pads the exponent to two digits ("1.53e-05"); parsing it with atoi and
    // printing it again drops the sign padding and leading zeros, giving "1.53e-5" and "2.50e3".
    std::snprintf(buf, sizeof buf, "%.2e", v);
    std::string s(buf);
    const size_t e = s.find('e');
    if (e == std::string::npos) return s;
    const int exp = std::atoi(s.c_str() + e + 1);
    return s.substr(0, e + 1) + std::to_string(exp);
}

Status print_logits_check(Writer& w, uint64_t n, float max_diff, uint64_t differ, uint64_t vocab, float top) {
    return w.write("n=" + std::to_string(n) + ": row 0 vs one-token forward: max |diff| " + format_sci2(max_diff) +
                   ", " + std::to_string(differ) + " of " + std::to_string(vocab) + " logits differ (top logit " +
                   format_fixed(top, 3) + ")\n");
}

}  // namespace orvo

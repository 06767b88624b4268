#pragma once

// Report lines of the generating commands (run, chat, bench, ppl, fewcheck) and the small
// computations behind them. Every printer writes to the given writer (not flushed) and
// returns success or the writer's error. Rates never divide by zero: no measured time gives 0.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/writer.h"
#include "generate/generate.h"

namespace orvo {

// tokens / (ns / 1e9), or 0 when ns is 0.
double tokens_per_second(uint64_t tokens, uint64_t ns);

// The last path component ("/a/b/m.gguf" -> "m.gguf"; a trailing "/" is ignored).
std::string_view model_file_name(std::string_view path);

// --- run ---
// "\n[prompt P tok @ R t/s | gen G tok @ D t/s | finish]\n", rates with one decimal.
Status print_speed_summary(Writer& w, uint64_t prompt, double prefill_rate, uint64_t generated, double decode_rate,
                           std::string_view finish);
// The speculation statistics line ("[spec...]\n") from the generator's counters.
Status print_spec_statistics(Writer& w, const Generator& gen);
// The one-line JSON result of `run --json` (no newline), members in a fixed order. Strings are
// made valid UTF-8 (an invalid or cut-off sequence becomes U+FFFD); rates in the shortest form
// that reads back the same, integral ones without fraction digits.
std::string write_run_json(std::string_view model, std::string_view response, const GenerationResult& result,
                           double prefill_rate, double decode_rate);
// "[image encoded in N ms]\n" (rounded to a whole number).
Status print_image_encoded(Writer& w, double ms);

// --- chat ---
// "\n[G tok @ S t/s, C cached]\n".
Status print_chat_stats(Writer& w, uint64_t generated, uint64_t decode_ns, uint64_t cached);

// --- bench ---
// The synthetic benchmark prompt of `n` ids for a vocabulary of `vocab` ids: ids 1000 ..
// 1000 + min(vocab - 1000, 20000) - 1 drawn by a fixed LCG; a vocabulary of 1000 ids or fewer
// draws from the whole vocabulary instead (always inside it).
std::vector<uint32_t> bench_prompt(uint64_t vocab, uint64_t n);
// "model: M  threads: T  n_prompt: P  n_gen: G\n".
Status print_bench_header(Writer& w, std::string_view model, uint64_t threads, uint64_t n_prompt, uint64_t n_gen);
// Ten stage lines ("  name" padded to 11, share right-aligned in 6 columns, one decimal, "%").
// All-zero stages print 0.0 for each.
Status print_stage_profile(Writer& w, std::span<const uint64_t, 10> stage_ns);
// "decode loop: forward F us, sampler S us total over N tokens\n".
Status print_decode_loop(Writer& w, uint64_t forward_ns, uint64_t sampler_ns, uint64_t tokens);
// "gpu: per forward total(incl. setup/pop) A us, wall B us, encode C us, gpu-only D us (N calls)":
// the four host-side totals (nanoseconds) divided by the `calls` GPU steps, in microseconds
// without decimals. `calls` must not be 0.
Status print_gpu_forward_line(Writer& w, uint64_t total_ns, uint64_t wall_ns, uint64_t encode_ns, uint64_t wait_ns,
                              uint64_t calls);
// "median: prefill .. t/s   decode .. t/s   | best: prefill ..  decode ..\n". Sorts both lists;
// the median is element count / 2, the best the largest. Lists must not be empty.
Status print_bench_summary(Writer& w, std::vector<double> prefill, std::vector<double> decode);

// --- ppl / fewcheck ---
Status print_ppl_setup(Writer& w, uint64_t tokens, uint64_t ctx, uint64_t chunks);
Status print_ppl_progress(Writer& w, uint64_t i, double ppl);
Status print_final_perplexity(Writer& w, double ppl, uint64_t scored);
// Negative log-likelihood of `target` under a logits row: -((x[target] - m) - ln S), m the
// largest non-NaN logit, S the sum of exp(x - m) in double.
double token_nll(std::span<const float> logits, uint32_t target);
// "n=N: row 0 vs one-token forward: max |diff| D, K of V logits differ (top logit T)\n".
Status print_logits_check(Writer& w, uint64_t n, float max_diff, uint64_t differ, uint64_t vocab, float top);
// Scientific notation with two decimals and a bare exponent: 1.53e-5, 0.00e0, 2.50e3.
std::string format_sci2(double v);

}  // namespace orvo

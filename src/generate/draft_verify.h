#pragma once

// Speculative decoding: the decode loop that drafts several ids per round (from the context,
// the output history or the assistant drafter), forwards the last token and the drafts as one
// verify batch, samples every row in order and keeps the drafts up to the first one the
// sampler disagrees with. Each emitted token is drawn from the logits of its own position with
// the same recent ids as the plain loop would use, so the output is the plain loop's; only
// the number of forward passes changes.
//
// Threads: the caller's (the generating thread); one call at a time per Generator.

#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"
#include "generate/generate.h"

namespace orvo {

// Longest draft of any source: a verify batch holds the last token and at most 7 drafts.
inline constexpr uint64_t kMaxDraft = 7;

// True when `generate` decodes with drafts: prompt lookup or an assistant is asked for and
// the engine can verify batches.
bool speculative_path_available(const Generator& gen);

// Decodes after the prefill (the engine's last logits belong to the last prompt id; `last_row`
// is that id's row in the last forward, whose captured hidden row the assistant starts from).
// Sets res.generated_tokens and res.finish_length; the caller flushes `pending` and times the
// call. Errors: the forward pass's (cached_ids is then cut back to what the cache holds), the
// sink's, OutOfMemory.
Status decode_with_drafts(Generator& gen, GenerationResult& res, uint64_t prompt_count, uint64_t max_new_tokens,
                          Sampler& sampler, std::span<const uint32_t> stop_ids, TokenSink& sink,
                          std::string& pending, uint64_t last_row);

}  // namespace orvo

#pragma once

// The one generation routine: prompt ids in, generated ids out through a token sink.
//
// `generate` reuses the longest common prefix of the Generator's cached ids and the prompt,
// prefills the rest in chunks (text ids and image rows), then samples and decodes one token
// per forward pass until the token limit, a stop id or the end of the context. Each generated
// token goes to a TokenSink, which turns ids into text and releases only whole UTF-8
// characters; whatever is still pending at the end is handed over raw.
//
// Threads: runs on the caller's thread; one call at a time per Generator.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"
#include "generate/generator.h"
#include "generate/sampler.h"

namespace orvo {

struct GenerationResult {
    uint64_t prompt_tokens = 0;     // prompt ids given
    uint64_t reused_tokens = 0;     // leading prompt ids whose cache entries were kept
    uint64_t generated_tokens = 0;  // ids handed to the sink (a stop id is not counted)
    uint64_t prefill_ns = 0;        // from the reuse decision to the end of prefill
    uint64_t decode_ns = 0;         // from the end of prefill to the end, final flush included
    bool finish_length = true;      // true: the token limit ended it ("length"); false: a stop id
};

// Where generated tokens go. `pending` is the routine's byte buffer (empty at the start of a
// call): `token` appends the token's text to it, releases the longest prefix that ends on a
// complete UTF-8 character and leaves the rest at the front of `pending`. `finish` receives
// what is still pending when the generation ends (possibly an unfinished character; not
// called when nothing is pending). Errors of either call end the generation.
class TokenSink {
public:
    virtual ~TokenSink() = default;
    virtual Status token(uint32_t id, std::string& pending) = 0;
    virtual Status finish(std::string_view tail) = 0;
};

// Length of the prefix of `pending` that ends on a complete UTF-8 character (the
// detokenizer's rule, utf8_releasable_length): a character cut short at the end waits.
size_t complete_utf8_prefix(std::string_view pending);

// Runs one generation. `stop_ids` end the reply (the stop id is neither counted, shown nor
// cached). Errors: EmptyPrompt (no ids) and PromptTooLong (not shorter than the context),
// both before anything changes; ImagesNotSupported, BadImage, BadBatch for image ids that
// cannot be fed; the forward pass's errors (ContextFull, CudaError, link errors); the sink's
// errors. After any failure `cached_ids` lists only positions the cache really holds.
Result<GenerationResult> generate(Generator& gen, std::span<const uint32_t> prompt, uint64_t max_new_tokens,
                                  Sampler& sampler, std::span<const uint32_t> stop_ids, TokenSink& sink);

// A sink that decodes nothing and keeps nothing (the benchmark and single-step callers).
class DiscardSink final : public TokenSink {
public:
    Status token(uint32_t, std::string&) override { return {}; }
    Status finish(std::string_view) override { return {}; }
};

// Process-wide totals of the plain decode loop, in nanoseconds: time spent sampling and time
// spent in one-token forwards. Never reset; read by the benchmark.
extern std::atomic<uint64_t> decode_sampler_ns;
extern std::atomic<uint64_t> decode_forward_ns;

}  // namespace orvo

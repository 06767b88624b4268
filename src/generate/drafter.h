#pragma once

// The assistant drafter's pass: a small "gemma4-assistant" network that proposes the next ids
// of a gemma4 target from the target's own state. It reads the target's final-normed hidden
// row that produced the last token and that token, attends over the keys and values the
// target's CPU forward pass already stored (no cache of its own), and drafts greedily,
// feeding each drafted id and its projected hidden row back in.
//
// Threads: the generating thread; large products and long attention ranges go to the
// session's worker pool. Must not overlap a forward pass of the target (both use the pool
// and the cache). Allocates nothing; writes only the drafter's tables and working rows.

#include <cstdint>

namespace orvo {

struct DraftModel;

// Drafts `count` (>= 1) ids into `out`. `hidden`: the target's final-normed hidden row
// (n_embd_out values) whose logits produced `last_token`; `position`: the cache rows the
// target holds (the last token's own position). Every step uses the rotary tables of that
// one position. Returns 0 without work when `position` is 0, else `count`. Cannot fail.
uint64_t draft_with_assistant(DraftModel& d, uint32_t last_token, const float* hidden, uint64_t position,
                              uint64_t count, uint32_t* out);

}  // namespace orvo

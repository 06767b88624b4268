#pragma once

// Prompt-lookup drafting: guesses the next ids without running a model, from the current
// context (the cached ids followed by the last token) and from the output history.
//
// Threads: the generating thread; reads the Generator, writes only the caller's buffers.
// Allocates nothing.

#include <array>
#include <cstdint>

namespace orvo {

struct Generator;

inline constexpr uint64_t kMaxHistoryDraft = 15;
inline constexpr uint32_t kNoSecondChoice = 0xFFFFFFFFu;

struct DraftProposal {
    uint64_t count = 0;         // ids proposed (0 = none)
    uint64_t order = 0;         // n-gram order of a history proposal (8, 5, 3, 2); 0 for the context
    bool from_history = false;  // the ids come from the output history
};

// Proposes up to `context_ask` ids (at most 7; the caller caps it) found after the latest
// earlier occurrence of the last three (else two) ids of the context, and, when a history is
// attached and `history_ask` > 0, up to min(history_ask, 15) ids voted for by the history's
// occurrences of the context's last 8, 5, 3 or 2 ids (orders switched off in `orders` are
// skipped). The history proposal wins when it is at least as long. The ids go to `draft`; a
// history proposal also fills `second` with the runner-up id per position (kNoSecondChoice
// where none); a context proposal leaves `second` alone.
DraftProposal propose_draft(const Generator& gen, uint32_t last_token, uint64_t context_ask, uint64_t history_ask,
                            const std::array<bool, 4>& orders, std::array<uint32_t, 15>& draft,
                            std::array<uint32_t, 15>& second);

}  // namespace orvo

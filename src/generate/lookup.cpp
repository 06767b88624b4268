/*
 * Proposes draft ids without running the model, from two sources: an earlier spot in the current
 * context that ends like its tail, and majority votes among the history's occurrences of the
 * context's last n ids. Context joins the cached ids and the not-yet-cached last token into one
 * sequence C of n+1 ids. propose_draft computes the context proposal first, then tries the enabled
 * orders from longest to shortest, keeps the longest history proposal, and uses it when it is at
 * least as long.
 */
#include "generate/lookup.h"

#include <algorithm>

#include "generate/generator.h"
#include "generate/history.h"

namespace orvo {

namespace {

// The virtual context C: the cached ids followed by the last token (C[N] = t).
struct Context {
    const uint32_t* cached;
    uint64_t n;  // N, the number of cached ids
    uint32_t last;
    // Valid for i <= n; index n is the last token.
    uint32_t operator[](uint64_t i) const { return i == n ? last : cached[i]; }
};

// Length of the context proposal written to `draft`.
uint64_t context_proposal(const Context& c, uint64_t ask, std::array<uint32_t, 15>& draft) {
    const uint64_t N = c.n;
    const uint32_t t = c.last;
    uint64_t found = 0;
    if (N >= 4) {
        // Searches downward from the newest end, so the latest earlier match wins. A match ends at
        // e-1 <= N-1, never at the tail itself. Example: C = [1,7,8,9,4,7,8,9] with N = 7 matches
        // at e = 4, and the draft is C[4..7] = [4,7,8,9].
        for (uint64_t e = N; e >= 4; --e) {
            if (c[e - 1] == t && c[e - 2] == c[N - 1] && c[e - 3] == c[N - 2]) {
                found = e;
                break;
            }
        }
    }
    if (found == 0 && N >= 3) {
        for (uint64_t e = N; e >= 3; --e) {
            if (c[e - 1] == t && c[e - 2] == c[N - 1]) {
                found = e;
                break;
            }
        }
    }
    if (found == 0) return 0;
    // N+1-found counts the ids after the match, including the last token.
    const uint64_t f = std::min(ask, N + 1 - found);
    for (uint64_t i = 0; i < f; ++i) draft[i] = c[found + i];
    return f;
}

// Indexed like kNgramOrders; orders 3 and 2 need two agreeing occurrences for the first id.
constexpr uint32_t kMinFirstVotes[4] = {1, 1, 2, 2};

// One order's vote; returns the number of ids written to `ids` / `second`.
uint64_t order_proposal(const OutputHistory& h, const Context& c, size_t oi, uint64_t cap,
                        std::array<uint32_t, 15>& ids, std::array<uint32_t, 15>& second) {
    const uint64_t o = kNgramOrders[oi];
    uint32_t key_ids[8];
    // The key is C[n+1-o .. n]; the caller ensures o <= n+1.
    for (uint64_t j = 0; j < o; ++j) key_ids[j] = c[c.n + 1 - o + j];
    const NgramEntry* e = h.ngram_maps[oi].find(ngram_key(key_ids, o));
    if (e == nullptr) return 0;

    const uint64_t total = h.ids.size();
    uint64_t active[8];
    size_t n_active = 0;
    for (size_t k = 0; k < e->count; ++k) {
        const uint64_t p = e->positions[k];
        if (p + 1 < o || p >= total) continue;
        // Compares the stored ids, so a hash collision or an out-of-range position casts no vote.
        if (std::equal(key_ids, key_ids + o, h.ids.begin() + static_cast<ptrdiff_t>(p + 1 - o)))
            active[n_active++] = p;
    }
    if (n_active == 0) return 0;

    uint64_t len = 0;
    // At step i each active position votes with the id i+1 after it, and one that reaches a
    // separator or the end stops voting. Example: next ids 5,5,6 give 3 voters, winner 5 with 2 (4
    // >= 3 passes) and runner-up 6.
    for (uint64_t i = 0;; ++i) {
        uint32_t tally_id[8];
        uint32_t tally_n[8];
        size_t distinct = 0;
        size_t voters = 0;
        size_t still = 0;
        for (size_t k = 0; k < n_active; ++k) {
            const uint64_t at = active[k] + 1 + i;
            if (at >= total || h.ids[at] == kHistorySeparator) continue;  // inactive from now on
            active[still++] = active[k];
            const uint32_t id = h.ids[at];
            ++voters;
            size_t d = 0;
            while (d < distinct && tally_id[d] != id) ++d;
            if (d == distinct) {
                tally_id[distinct] = id;
                tally_n[distinct++] = 0;
            }
            ++tally_n[d];
        }
        n_active = still;
        if (voters == 0) break;
        size_t win = 0;
        // The strict > keeps the first-seen id among equal tallies.
        for (size_t d = 1; d < distinct; ++d)
            if (tally_n[d] > tally_n[win]) win = d;
        size_t run = distinct;
        for (size_t d = 0; d < distinct; ++d) {
            if (d == win) continue;
            if (run == distinct || tally_n[d] > tally_n[run]) run = d;
        }
        // Without at least half of the voters, the draft ends here.
        if (2 * tally_n[win] < voters) break;
        // A weak first id makes this order propose nothing at all.
        if (i == 0 && tally_n[win] < kMinFirstVotes[oi]) return 0;
        ids[i] = tally_id[win];
        second[i] = run == distinct ? kNoSecondChoice : tally_id[run];
        len = i + 1;
        // Only the positions that voted for the winner stay active.
        size_t keep = 0;
        for (size_t k = 0; k < n_active; ++k)
            if (h.ids[active[k] + 1 + i] == tally_id[win]) active[keep++] = active[k];
        n_active = keep;
        if (len == cap) break;
    }
    return len;
}

}  // namespace

DraftProposal propose_draft(const Generator& gen, uint32_t last_token, uint64_t context_ask, uint64_t history_ask,
                            const std::array<bool, 4>& orders, std::array<uint32_t, 15>& draft,
                            std::array<uint32_t, 15>& second) {
    const Context c{gen.cached_ids.data(), gen.cached_ids.size(), last_token};
    // The draft array holds 15 ids.
    const uint64_t f = context_proposal(c, std::min<uint64_t>(context_ask, 15), draft);

    const OutputHistory* h = gen.history;
    // Only the context proposal is returned; `second` is untouched.
    if (h == nullptr || history_ask == 0 || h->ids.empty()) return {f, 0, false};
    const uint64_t cap = std::min(history_ask, kMaxHistoryDraft);
    std::array<uint32_t, 15> best_ids{};
    std::array<uint32_t, 15> best_second{};
    uint64_t g = 0;
    uint64_t best_order = 0;
    // Stops once an order has filled the cap, since no shorter order can beat it.
    for (size_t oi = 0; oi < kNgramOrders.size() && g < cap; ++oi) {
        // Skips switched-off orders and orders longer than the n+1 ids of C.
        if (!orders[oi] || kNgramOrders[oi] > c.n + 1) continue;
        std::array<uint32_t, 15> ids{};
        std::array<uint32_t, 15> sec;
        sec.fill(kNoSecondChoice);
        const uint64_t len = order_proposal(*h, c, oi, cap, ids, sec);
        // Strictly longer is required, so on equal length the longer order, tried earlier, is
        // kept.
        if (len > g) {
            g = len;
            best_order = kNgramOrders[oi];
            best_ids = ids;
            best_second = sec;
        }
    }
    // The history proposal wins a tie with the context proposal; with g = 0 the context proposal
    // stands.
    if (g > 0 && g >= f) {
        std::copy_n(best_ids.begin(), g, draft.begin());
        second = best_second;
        return {g, best_order, true};
    }
    return {f, 0, false};
}

}  // namespace orvo

// Prompt-lookup drafting: the context search and the output-history vote.
#include "generate/lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generate/generator.h"
#include "generate/history.h"

namespace orvo {
namespace {

constexpr uint32_t S = kHistorySeparator;

struct Proposal {
    DraftProposal p;
    std::vector<uint32_t> ids;
    std::vector<uint32_t> second;
};

// History of the given sequences (each written with its separator) and indexed.
OutputHistory make_history(const std::vector<std::vector<uint32_t>>& seqs) {
    OutputHistory h;
    for (const auto& s : seqs) {
        const uint64_t start = h.ids.size();
        h.ids.insert(h.ids.end(), s.begin(), s.end());
        h.ids.push_back(S);
        EXPECT_TRUE(index_history_sequence(h, start, h.ids.size() - 1));
        ++h.sequences;
    }
    return h;
}

Proposal propose(std::vector<uint32_t> cached, uint32_t last, uint64_t ctx_ask, uint64_t hist_ask,
                 OutputHistory* h = nullptr, std::array<bool, 4> orders = {true, true, true, true}) {
    Generator g;
    g.cached_ids = std::move(cached);
    g.history = h;
    std::array<uint32_t, 15> draft{};
    std::array<uint32_t, 15> second;
    second.fill(12345);
    Proposal r;
    r.p = propose_draft(g, last, ctx_ask, hist_ask, orders, draft, second);
    r.ids.assign(draft.begin(), draft.begin() + static_cast<ptrdiff_t>(r.p.count));
    r.second.assign(second.begin(), second.begin() + static_cast<ptrdiff_t>(std::max<uint64_t>(r.p.count, 1)));
    return r;
}

TEST(ProposeDraft, ContextCases) {
    struct Case {
        const char* what;
        std::vector<uint32_t> cached;
        uint32_t last;
        uint64_t ask;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {"fewer than 3 cached ids: no proposal", {5, 6}, 6, 4, {}},
        {"x x x t with x = t proposes t once (occurrence ends at N)", {9, 7, 7, 7}, 7, 4, {7}},
        {"two-id match: the ids after the latest earlier occurrence", {1, 2, 3, 9, 2, 3, 8, 5, 2}, 3, 4, {8, 5, 2, 3}},
        {"the ask caps the length", {1, 2, 3, 9, 2, 3, 8, 5, 2}, 3, 2, {8, 5}},
        {"the proposal stops at the end of the context", {1, 4, 2, 3, 6, 4, 2}, 3, 7, {6, 4, 2, 3}},
        // 4 2 3 occurs at 1..3 (three-id match); the later 2 3 at 5..6 is only a two-id match.
        {"a three-id match wins over a more recent two-id match", {1, 4, 2, 3, 7, 5, 2, 3, 8, 4, 2}, 3, 3, {7, 5, 2}},
        {"an occurrence never begins at position 0", {2, 3, 5, 2}, 3, 4, {}},
        {"no earlier occurrence", {1, 2, 3, 4, 5}, 6, 4, {}},
    };
    for (const Case& c : cases) {
        const Proposal r = propose(c.cached, c.last, c.ask, 0);
        EXPECT_EQ(r.ids, c.expected) << c.what;
        EXPECT_FALSE(r.p.from_history) << c.what;
        EXPECT_EQ(r.p.order, 0u) << c.what;
        EXPECT_EQ(r.second[0], 12345u) << "a context proposal leaves the second choices alone: " << c.what;
    }
}

TEST(ProposeDraft, HistoryCases) {
    const std::vector<uint32_t> k8 = {11, 12, 13, 14, 15, 16, 17};  // context ends ... 11..17 then t = 18
    auto ctx = [&](std::vector<uint32_t> tail) {
        std::vector<uint32_t> c = {90, 91};
        c.insert(c.end(), tail.begin(), tail.end());
        return c;
    };
    {
        // One past occurrence: order 8 proposes (one vote is enough for orders 8 and 5).
        OutputHistory h = make_history({{11, 12, 13, 14, 15, 16, 17, 18, 40, 41, 42}});
        const Proposal r = propose(ctx(k8), 18, 4, 15, &h);
        EXPECT_TRUE(r.p.from_history);
        EXPECT_EQ(r.p.order, 8u);
        EXPECT_EQ(r.ids, (std::vector<uint32_t>{40, 41, 42})) << "never crosses the separator";
        EXPECT_EQ(r.second[0], kNoSecondChoice);
    }
    {
        // A single occurrence cannot propose through orders 3 and 2 (two votes needed).
        OutputHistory h = make_history({{50, 17, 18, 40, 41}});
        const Proposal r = propose(ctx({33, 17}), 18, 4, 15, &h, {false, false, true, true});
        EXPECT_EQ(r.p.count, 0u);
        OutputHistory h2 = make_history({{50, 17, 18, 40, 41}, {60, 17, 18, 40, 43}});
        const Proposal r2 = propose(ctx({33, 17}), 18, 4, 15, &h2, {false, false, true, true});
        EXPECT_EQ(r2.p.order, 2u);
        // 40 is agreed; then 43 (newest) and 41 tie 1-1: the newest occurrence's id goes on.
        EXPECT_EQ(r2.ids, (std::vector<uint32_t>{40, 43}));
        EXPECT_EQ(r2.second[1], 41u);
    }
    {
        // Three occurrences split 1-1-1 at the second id: the vote stops there (1 x 2 < 3).
        OutputHistory h = make_history({{17, 18, 40, 1}, {17, 18, 40, 2}, {17, 18, 40, 3}});
        const Proposal r = propose(ctx({33, 17}), 18, 4, 15, &h, {false, false, false, true});
        EXPECT_EQ(r.ids, (std::vector<uint32_t>{40}));
    }
    {
        // Equal length: the history proposal beats the context one; shorter: it does not.
        std::vector<uint32_t> c = {1, 2, 3, 70, 71, 9, 2};  // context proposes 70 71 after "2 3"
        OutputHistory h = make_history({{2, 3, 80, 81}, {2, 3, 80, 82}});
        const Proposal eq = propose(c, 3, 2, 2, &h, {false, false, false, true});
        EXPECT_TRUE(eq.p.from_history);
        EXPECT_EQ(eq.ids, (std::vector<uint32_t>{80, 82})) << "80 agreed, then the newest occurrence's id";
        EXPECT_EQ(eq.second[1], 81u);
        const Proposal shorter = propose(c, 3, 3, 3, &h, {false, false, false, true});
        // History: 80, then 82/81 tie -> 82 (newest) -> length 2, context: 70 71 9 -> length 3.
        EXPECT_FALSE(shorter.p.from_history);
        EXPECT_EQ(shorter.ids, (std::vector<uint32_t>{70, 71, 9}));
    }
    {
        // A history draft never exceeds 15 ids, whatever the ask.
        std::vector<uint32_t> seq = {11, 12, 13, 14, 15, 16, 17, 18};
        for (uint32_t i = 0; i < 30; ++i) seq.push_back(200 + i);
        OutputHistory h = make_history({seq});
        const Proposal r = propose(ctx(k8), 18, 4, 40, &h);
        EXPECT_EQ(r.p.count, 15u);
        EXPECT_EQ(r.ids.front(), 200u);
        EXPECT_EQ(r.ids.back(), 214u);
    }
    {
        // A hash hit whose ids differ is dropped: nothing matches 99 17 18 at order 3.
        OutputHistory h = make_history({{5, 17, 18, 40}, {6, 17, 18, 40}});
        const Proposal r = propose(ctx({99, 17}), 18, 4, 15, &h, {false, false, true, false});
        EXPECT_EQ(r.p.count, 0u);
    }
}

}  // namespace
}  // namespace orvo

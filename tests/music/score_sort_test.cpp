// The stable in-place sorts: the contract on small lists, signed ticks, the (start, end) order
// of note positions, and long lists with many equal keys against std::stable_sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "music/midi_writer.h"
#include "music/score_sort.h"

namespace orvo {
namespace {

// Notes whose velocity records their input position, so stability is visible.
std::vector<MidiNote> numbered(const std::vector<std::pair<int64_t, int64_t>>& spans) {
    std::vector<MidiNote> v;
    for (size_t i = 0; i < spans.size(); ++i)
        v.push_back({60, spans[i].first, spans[i].second, static_cast<uint8_t>(i), 0});
    return v;
}

std::vector<int> order_of(const std::vector<MidiNote>& v) {
    std::vector<int> o;
    for (const MidiNote& n : v) o.push_back(n.velocity);
    return o;
}

TEST(ScoreSort, SmallLists) {
    struct Case {
        const char* what;
        std::vector<std::pair<int64_t, int64_t>> notes;  // (start, end)
        std::vector<int> by_start;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"one", {{5, 6}}, {0}},
        {"two in order", {{1, 2}, {2, 3}}, {0, 1}},
        {"two equal keys stay", {{2, 9}, {2, 3}}, {0, 1}},
        {"two exchanged only when strictly smaller", {{3, 4}, {2, 3}}, {1, 0}},
        {"negative ticks", {{0, 1}, {-1, 0}, {INT64_MIN, 0}, {INT64_MAX, 0}}, {2, 1, 0, 3}},
        {"all equal", {{7, 1}, {7, 2}, {7, 3}, {7, 4}}, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        std::vector<MidiNote> v = numbered(c.notes);
        sort_notes_by_start(v);
        EXPECT_EQ(order_of(v), c.by_start) << c.what;
    }
}

TEST(ScoreSort, NoteOrderComparesStartThenEnd) {
    const std::vector<MidiNote> notes = numbered({{0, 9}, {0, 3}, {0, 3}, {-5, 100}});
    std::vector<uint64_t> pos = {0, 1, 2, 3};
    sort_note_order(pos, notes);
    EXPECT_EQ(pos, (std::vector<uint64_t>{3, 1, 2, 0}));
    // Equal (start, end): input order kept, also when it is descending.
    std::vector<uint64_t> desc = {2, 1};
    sort_note_order(desc, notes);
    EXPECT_EQ(desc, (std::vector<uint64_t>{2, 1}));
    // sort_notes_by_start on the same notes keeps the input order of equal starts.
    std::vector<MidiNote> by_start = notes;
    sort_notes_by_start(by_start);
    EXPECT_EQ(order_of(by_start), (std::vector<int>{3, 0, 1, 2}));
}

// Every field of a record, for comparing lists whose records have padding.
auto fields(const TempoChange& x) { return std::tuple(x.tick, x.usec); }
auto fields(const PedalEvent& x) { return std::tuple(x.tick, x.channel, x.on, x.value); }
auto fields(const ProgramChange& x) { return std::tuple(x.tick, x.channel, x.program); }
auto fields(const MidiNote& x) { return std::tuple(x.pitch, x.start, x.end, x.velocity, x.channel); }
auto fields(const TrackEvent& x) { return std::tuple(x.tick, x.order, x.sequence); }
auto fields(uint64_t x) { return std::tuple(x); }

// Every sort against std::stable_sort on long lists with few distinct keys (many ties), with
// sizes around the run length and the merge area, and on sorted and reversed input.
TEST(ScoreSort, LongListsMatchAStableReference) {
    std::mt19937_64 rng(5);
    const size_t sizes[] = {2, 15, 16, 17, 33, 255, 256, 257, 1000, 5000, 20000};
    for (size_t n : sizes) {
        for (int shape = 0; shape < 4; ++shape) {
            std::vector<TempoChange> t(n);
            std::vector<PedalEvent> p(n);
            std::vector<ProgramChange> g(n);
            std::vector<MidiNote> m(n);
            std::vector<TrackEvent> e(n);
            for (size_t i = 0; i < n; ++i) {
                int64_t k = shape == 0 ? static_cast<int64_t>(rng() % 7) - 3
                            : shape == 1 ? static_cast<int64_t>(rng() % (n / 2 + 1))
                            : shape == 2 ? static_cast<int64_t>(i / 3)
                                         : static_cast<int64_t>(n - i / 2);
                t[i] = {k, static_cast<uint32_t>(i)};
                p[i] = {k, static_cast<uint8_t>(i), (i & 1) != 0, static_cast<uint8_t>(i >> 8)};
                g[i] = {k, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
                m[i] = {static_cast<uint8_t>(i), k, static_cast<int64_t>(i), 0, 0};
                e[i] = {k, rng() % 4, static_cast<int32_t>(rng() % 3), {}, 0};
            }
            auto check = [&](auto v, auto sort, auto less) {
                auto want = v;
                std::stable_sort(want.begin(), want.end(), less);
                sort(v);
                for (size_t i = 0; i < v.size(); ++i)
                    ASSERT_TRUE(fields(v[i]) == fields(want[i])) << "n " << n << " shape " << shape << " at " << i;
            };
            check(t, [](auto& v) { sort_tempos_by_tick(v); }, [](auto& a, auto& b) { return a.tick < b.tick; });
            check(p, [](auto& v) { sort_pedals_by_tick(v); }, [](auto& a, auto& b) { return a.tick < b.tick; });
            check(g, [](auto& v) { sort_programs_by_tick(v); }, [](auto& a, auto& b) { return a.tick < b.tick; });
            check(m, [](auto& v) { sort_notes_by_start(v); }, [](auto& a, auto& b) { return a.start < b.start; });
            check(e, [](auto& v) { sort_track_events(v); }, [](auto& a, auto& b) {
                return std::tie(a.tick, a.order, a.sequence) < std::tie(b.tick, b.order, b.sequence);
            });
            std::vector<uint64_t> pos(n);
            for (size_t i = 0; i < n; ++i) pos[i] = n - 1 - i;
            std::vector<MidiNote> keyed = m;
            for (MidiNote& x : keyed) x.end = static_cast<int64_t>(rng() % 3);
            check(pos, [&](auto& v) { sort_note_order(v, keyed); }, [&](uint64_t a, uint64_t b) {
                return std::tie(keyed[a].start, keyed[a].end) < std::tie(keyed[b].start, keyed[b].end);
            });
        }
    }
}

}  // namespace
}  // namespace orvo

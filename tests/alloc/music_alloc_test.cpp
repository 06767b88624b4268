// The score sorts work in place without heap memory, on short lists and on lists far larger
// than their stack area, and stay stable while doing so; the music sampler allocates per call,
// never per drawn id.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "alloc_counter.h"
#include "music/midi_writer.h"
#include "music/music_sampler.h"
#include "music/scripted_engine.h"
#include "music/score_sort.h"

namespace orvo::test {
namespace {

TEST(MusicSortAlloc, SortsAllocateNothing) {
    std::mt19937_64 rng(3);
    for (size_t n : {size_t{0}, size_t{1}, size_t{40}, size_t{3000}, size_t{50000}}) {
        std::vector<MidiNote> notes(n);
        std::vector<TrackEvent> events(n);
        std::vector<uint64_t> positions(n);
        for (size_t i = 0; i < n; ++i) {
            notes[i] = {static_cast<uint8_t>(i), static_cast<int64_t>(rng() % 50), static_cast<int64_t>(i), 0, 0};
            events[i] = {static_cast<int64_t>(rng() % 50), i, static_cast<int32_t>(rng() % 3), {}, 0};
            positions[i] = n - 1 - i;
        }
        std::vector<TempoChange> tempos(n);
        for (size_t i = 0; i < n; ++i) tempos[i] = {static_cast<int64_t>(rng() % 9), static_cast<uint32_t>(i)};
        {
            AllocCount count;
            sort_notes_by_start(notes);
            sort_note_order(positions, notes);
            sort_track_events(events);
            sort_tempos_by_tick(tempos);
            EXPECT_EQ(count.stop(), 0u) << n;
        }
        // Stable: equal starts keep their input order (the end field holds the input index).
        for (size_t i = 1; i < n; ++i) {
            ASSERT_LE(notes[i - 1].start, notes[i].start);
            if (notes[i - 1].start == notes[i].start) {
                ASSERT_LT(notes[i - 1].end, notes[i].end);
            }
            if (tempos[i - 1].tick == tempos[i].tick) {
                ASSERT_LT(tempos[i - 1].usec, tempos[i].usec);
            }
        }
    }
}

}  // namespace
}  // namespace orvo::test

namespace orvo::test {
namespace {

// A sampled step allocates nothing: a call costs the same allocations (its probability
// buffer and its output list) whether it draws 32 or 256 ids.
TEST(MusicSamplerAlloc, PerCallNotPerToken) {
    ScriptedMusicEngine engine;
    engine.record = false;
    const std::vector<uint32_t> prompt = {6, 0, 827, 17227, 16776};
    auto count = [&](uint64_t tokens) {
        MusicRandom random(1);
        AllocCount c;
        auto out = sample_music_tokens(engine, prompt, tokens, 1.0f, kMusicMinP, random, nullptr);
        const uint64_t n = c.stop();
        EXPECT_TRUE(out.has_value());
        return n;
    };
    (void)count(8);
    EXPECT_EQ(count(32), count(256));
}

}  // namespace
}  // namespace orvo::test

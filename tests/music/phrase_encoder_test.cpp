// The phrase encoder: the numeric steps (rounding, snapping to tens, velocity steps, tempo
// conversion) and the ids of whole phrases: prefix, time windows, onsets, durations, drums,
// removed channels and pedal spans.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "music/phrase_encoder.h"
#include "music/vocabulary.h"

namespace orvo {
namespace {

using Ids = std::vector<uint32_t>;

TEST(PhraseEncoder, RoundHalfEven) {
    const std::pair<double, int64_t> cases[] = {{0.5, 0},  {1.5, 2},  {2.5, 2},   {2.4999, 2}, {2.5001, 3},
                                                {-0.5, 0}, {-1.5, -2}, {1e300, INT64_MAX}, {-1e300, INT64_MIN}};
    for (auto [v, want] : cases) EXPECT_EQ(round_half_even(v), want) << v;
    EXPECT_EQ(round_half_even(std::nan("")), 0);
}

TEST(PhraseEncoder, SnapToTensFollowsTheSearchPath) {
    struct Case {
        int64_t x, top, want;
    };
    const Case cases[] = {
        {5, 499, 0},       {15, 499, 20},   {25, 499, 20},    {75, 499, 80},     {315, 499, 310},
        {4985, 499, 4980}, {4995, 499, 4990}, {4985, 500, 4990}, {5, 500, 0},    {75, 12, 70},
        {0, 499, 0},       {4999, 499, 4990}, {7000, 500, 5000}, {-3, 500, 0},    {3, 500, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(snap_to_tens(c.x, c.top), c.want) << c.x << " top " << c.top;
}

TEST(PhraseEncoder, VelocityBins) {
    // Each row: the first and last velocity of a bin.
    const std::array<std::pair<int, int>, 13> bins = {{{0, 0}, {1, 14}, {15, 25}, {26, 34}, {35, 45}, {46, 54},
                                                       {55, 65}, {66, 75}, {76, 84}, {85, 95}, {96, 104},
                                                       {105, 115}, {116, 127}}};
    for (uint32_t b = 0; b < bins.size(); ++b)
        for (int v = bins[b].first; v <= bins[b].second; ++v) EXPECT_EQ(velocity_bin(v), b) << "velocity " << v;
}

MidiScore score_with_tempos(uint32_t tpb, std::vector<TempoChange> tempos) {
    MidiScore s;
    s.tpb = tpb;
    s.tempos = std::move(tempos);
    s.instruments = {{0, 0, 0}};
    return s;
}

TEST(PhraseEncoder, MillisecondsThroughTheTempoList) {
    // The first record's tempo also counts before it, the last one's after it.
    const MidiScore s = score_with_tempos(480, {{480, 1000000}, {960, 250000}});
    EXPECT_EQ(ticks_to_ms(s, 480), 1000);
    EXPECT_EQ(ticks_to_ms(s, 960), 2000);
    EXPECT_EQ(ticks_to_ms(s, 1440), 2250);
    EXPECT_EQ(ms_between(s, 720, 1200), 625);
    EXPECT_EQ(ms_between(s, 1000, 1000), 0);
    // Half milliseconds round to even: 1 tick at 1000 us per quarter and 2 tpb is 0.5 ms.
    const MidiScore h = score_with_tempos(2, {{0, 1000}});
    EXPECT_EQ(ticks_to_ms(h, 1), 0);
    EXPECT_EQ(ticks_to_ms(h, 3), 2);
    // No tempo or no time base: 0, never a non-finite conversion.
    EXPECT_EQ(ticks_to_ms(score_with_tempos(0, {{0, 500000}}), 1000), 0);
    EXPECT_EQ(ticks_to_ms(score_with_tempos(480, {}), 1000), 0);
}

TEST(PhraseEncoder, PhraseLimit) {
    EXPECT_EQ(phrase_limit_ms(0.0), 1000);
    EXPECT_EQ(phrase_limit_ms(4.999), 5000);
    EXPECT_EQ(phrase_limit_ms(5.0), 6000);
    EXPECT_EQ(phrase_limit_ms(1e300), INT64_MAX);
}

// A score in milliseconds: tpb 500 and 500,000 us per quarter make one tick one millisecond.
struct Phrase {
    MidiScore s = score_with_tempos(500, {{0, 500000}});
    Phrase& note(int64_t start, int64_t end, uint8_t pitch = 60, uint8_t velocity = 80, uint8_t channel = 0) {
        s.notes.push_back({pitch, start, end, velocity, channel});
        return *this;
    }
    Phrase& program(uint8_t program, uint8_t channel, int64_t tick = 0) {
        s.instruments.push_back({tick, channel, program});
        return *this;
    }
    Phrase& pedal(int64_t tick, bool on, uint8_t channel = 0) {
        s.pedals.push_back({tick, channel, on, uint8_t(on ? 127 : 0)});
        return *this;
    }
    Result<Ids> encode(int64_t limit = 1000000) { return encode_phrase(s, limit); }
};

constexpr uint32_t kOnset0 = 17227;
uint32_t dur(uint32_t ms) { return aria::duration_id(ms); }
uint32_t onset(uint32_t ms) { return aria::onset_id(ms); }
uint32_t piano(uint32_t pitch, uint32_t bin) { return aria::note_id(0, pitch, bin); }

TEST(PhraseEncoder, WholePhrases) {
    struct Case {
        const char* what;
        Phrase phrase;
        int64_t limit;
        Ids want;
    };
    const Case cases[] = {
        {"one note", Phrase().note(0, 500, 60, 80), 1000, {6, 0, piano(60, 8), kOnset0, dur(500)}},
        {"all notes after the limit", Phrase().note(2001, 2500), 2000, {6, 0}},
        {"a start at exactly the limit stays", Phrase().note(2000, 2500), 2000, {6, 0, piano(60, 8), kOnset0, dur(500)}},
        {"the first note has onset 0 wherever it starts", Phrase().note(12345, 12400), INT64_MAX,
         {6, 0, piano(60, 8), kOnset0, dur(60)}},
        {"windows at 0, 4999 and 5000 ms",
         Phrase().note(0, 10).note(4999, 5009).note(5000, 5010), INT64_MAX,
         {6, 0, piano(60, 8), onset(0), dur(10), piano(60, 8), onset(4990), dur(10), 5, piano(60, 8), onset(0), dur(10)}},
        {"4,000 then 12,000 ms: two markers", Phrase().note(0, 10).note(4000, 4010).note(12000, 12010), INT64_MAX,
         {6, 0, piano(60, 8), onset(0), dur(10), piano(60, 8), onset(4000), dur(10), 5, 5, piano(60, 8), onset(2000),
          dur(10)}},
        {"4,999 then 15,000 ms: three markers", Phrase().note(0, 10).note(4999, 5009).note(15000, 15010), INT64_MAX,
         {6, 0, piano(60, 8), onset(0), dur(10), piano(60, 8), onset(4990), dur(10), 5, 5, 5, piano(60, 8), onset(0),
          dur(10)}},
        {"3 ms lasts 10 ms, 7 s lasts 5000 ms", Phrase().note(0, 3).note(0, 7000, 61), INT64_MAX,
         {6, 0, piano(60, 8), kOnset0, dur(10), piano(61, 8), kOnset0, dur(5000)}},
        {"velocities 1, 14, 15, 75, 127",
         Phrase().note(0, 10, 60, 1).note(0, 10, 60, 14).note(0, 10, 60, 15).note(0, 10, 60, 75).note(0, 10, 60, 127),
         INT64_MAX,
         {6, 0, piano(60, 1), kOnset0, dur(10), piano(60, 1), kOnset0, dur(10), piano(60, 2), kOnset0, dur(10),
          piano(60, 7), kOnset0, dur(10), piano(60, 12), kOnset0, dur(10)}},
        {"drum keys 34, 35, 81, 82",
         Phrase().note(0, 10, 34, 80, 9).note(0, 10, 35, 80, 9).note(0, 10, 81, 80, 9).note(0, 10, 82, 80, 9),
         INT64_MAX, {6, 16, 0, 3, kOnset0, 16679, kOnset0, 16725, kOnset0, 3, kOnset0}},
        {"two piano-family channels give one prefix", Phrase().program(3, 1).note(0, 10).note(0, 10, 62, 80, 1),
         INT64_MAX, {6, 0, piano(60, 8), kOnset0, dur(10), piano(62, 8), kOnset0, dur(10)}},
        {"a channel with a program and no notes adds its family",
         Phrase().program(40, 5).note(0, 10), INT64_MAX, {6, 10, 0, piano(60, 8), kOnset0, dur(10)}},
        {"guitar 60 velocity 80 (channel 0 keeps its default piano program)",
         Phrase().program(25, 2).note(0, 10, 60, 80, 2), INT64_MAX, {6, 8, 0, 4155, kOnset0, dur(10)}},
        {"the last program change of a channel decides, even after the limit",
         Phrase().program(25, 0).program(41, 0, 90000).note(0, 10), 5000,
         {10, 0, aria::note_id(4, 60, 8), kOnset0, dur(10)}},
        {"unsupported drums program: drums stay",
         Phrase().program(8, 9).note(0, 10, 36, 80, 9), INT64_MAX, {6, 16, 0, aria::drum_id(36), kOnset0}},
        {"unsupported channel removed, others stay",
         Phrase().program(9, 1).note(0, 10, 70, 80, 1).note(100, 200), INT64_MAX,
         {6, 0, piano(60, 8), kOnset0, dur(100)}},
        {"sustain held past the end lengthens the note",
         Phrase().pedal(50, true).note(0, 100).pedal(400, false), INT64_MAX, {6, 0, piano(60, 8), kOnset0, dur(400)}},
        {"sustain released exactly at the end does not",
         Phrase().pedal(50, true).note(0, 100).pedal(100, false), INT64_MAX, {6, 0, piano(60, 8), kOnset0, dur(100)}},
        {"sustain of another channel does not",
         Phrase().pedal(50, true, 1).note(0, 100).pedal(400, false, 1), INT64_MAX,
         {6, 0, piano(60, 8), kOnset0, dur(100)}},
        {"a final pedal-on is ignored", Phrase().note(0, 100).pedal(50, true), INT64_MAX,
         {6, 0, piano(60, 8), kOnset0, dur(100)}},
        {"an open pedal closes at the last note's end",
         Phrase().note(0, 100).note(10, 900, 62).pedal(50, true).pedal(60, false, 3), INT64_MAX,
         {6, 0, piano(60, 8), kOnset0, dur(900), piano(62, 8), onset(10), dur(890)}},
    };
    for (const Case& c : cases) {
        Phrase p = c.phrase;
        auto ids = p.encode(c.limit);
        ASSERT_TRUE(ids.has_value()) << c.what << ": " << error_name(ids.error());
        EXPECT_EQ(*ids, c.want) << c.what;
    }
}

TEST(PhraseEncoder, NoNotesAfterRemovingUnsupportedChannels) {
    Phrase p;
    p.program(8, 0).note(0, 10).note(5, 10, 61);
    auto ids = p.encode();
    ASSERT_FALSE(ids.has_value());
    EXPECT_EQ(ids.error(), EngineError::NoNotes);
    // The same program change on channel 9: the drums stay.
    Phrase d;
    d.program(8, 9).note(0, 10, 38, 80, 9);
    auto drums = d.encode();
    ASSERT_TRUE(drums.has_value());
    EXPECT_EQ((Ids{(*drums)[0], (*drums)[1], (*drums)[2]}), (Ids{6, 16, 0}));
}

TEST(PhraseEncoder, TempoRecordAfterTheFirstTick) {
    // One tempo record of 500,000 us at tick 480, tpb 480: its tempo counts before it too.
    MidiScore s = score_with_tempos(480, {{480, 500000}});
    s.notes = {{60, 0, 48, 80, 0}, {62, 240, 288, 80, 0}};
    auto ids = encode_phrase(s, INT64_MAX);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ((*ids)[6], onset(250));
}

TEST(PhraseEncoder, EncoderDropsRecordsFromTheScore) {
    Phrase p;
    p.program(9, 2).note(0, 10).note(0, 10, 61, 80, 2).note(9000, 9010).pedal(5, true, 2).pedal(6, false, 2);
    ASSERT_TRUE(p.encode(5000).has_value());
    ASSERT_EQ(p.s.notes.size(), 1u);
    EXPECT_EQ(p.s.notes[0].pitch, 60);
    EXPECT_TRUE(p.s.pedals.empty());
    ASSERT_EQ(p.s.instruments.size(), 1u);  // only channel 0's default remains
    EXPECT_EQ(p.s.tempos.size(), 1u);
}

TEST(PhraseEncoder, AbsurdGapsAreRefusedNotExpanded) {
    // Two notes 2^40 ms apart would need 2^40 / 5000 time markers.
    Phrase p;
    p.note(0, 10).note(int64_t{1} << 40, (int64_t{1} << 40) + 10);
    auto ids = p.encode(INT64_MAX);
    ASSERT_FALSE(ids.has_value());
    EXPECT_EQ(ids.error(), EngineError::InputTooLarge);
}

// Pedal spans against a direct reading of the rule: the first span of the note's channel, in
// closing order, that starts before the note's end and ends after it.
TEST(PhraseEncoder, PedalSpansMatchTheDirectRule) {
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        Phrase p;
        std::vector<std::pair<int64_t, int64_t>> spans[2];
        int64_t t = 0;
        bool open[2] = {};
        int64_t open_at[2] = {};
        const int events = 1 + static_cast<int>(rng() % 12);
        for (int e = 0; e < events; ++e) {
            t += rng() % 60;
            const uint8_t ch = rng() % 2;
            const bool on = rng() % 2;
            p.pedal(t, on, ch);
        }
        int64_t start = 0;
        for (int n = 0; n < 6; ++n) {
            start += rng() % 40;
            p.note(start, start + 1 + static_cast<int64_t>(rng() % 120), 60 + n, 80, rng() % 2);
        }
        // Expected durations from the direct rule, over the pedals the encoder keeps.
        std::vector<PedalEvent> pedals = p.s.pedals;
        if (!pedals.empty() && pedals.back().on) pedals.pop_back();
        for (const PedalEvent& e : pedals) {
            if (e.on && !open[e.channel]) open[e.channel] = true, open_at[e.channel] = e.tick;
            else if (!e.on && open[e.channel]) spans[e.channel].push_back({open_at[e.channel], e.tick}), open[e.channel] = false;
        }
        const int64_t last_end = p.s.notes.back().end;
        for (int c = 0; c < 2; ++c)
            if (open[c]) spans[c].push_back({open_at[c], last_end});
        std::vector<uint32_t> want_durations;
        for (const MidiNote& n : p.s.notes) {
            int64_t end = n.end;
            for (auto [s, e] : spans[n.channel])
                if (s < end && e > end) {
                    end = e;
                    break;
                }
            want_durations.push_back(dur(static_cast<uint32_t>(std::max<int64_t>(10, snap_to_tens(end - n.start, 500)))));
        }
        auto ids = p.encode(INT64_MAX);
        ASSERT_TRUE(ids.has_value());
        std::vector<uint32_t> got;
        for (uint32_t id : *ids)
            if (aria::is_duration(id)) got.push_back(id);
        ASSERT_EQ(got, want_durations) << "round " << round;
    }
}

}  // namespace
}  // namespace orvo

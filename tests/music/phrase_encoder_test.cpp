// The phrase encoder: the numeric steps (rounding, snapping to tens, velocity steps, tempo
// conversion) and the ids of whole phrases: prefix, time windows, onsets, durations, drums,
// removed channels and pedal spans.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "midi_bytes.h"
#include "music/midi_reader.h"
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

// The conversion as defined, written plainly: a walk from `from` over every tempo segment up
// to `to`, summing seconds in f64 in that order.
int64_t walked_ms(const MidiScore& s, int64_t from, int64_t to) {
    const std::vector<TempoChange>& t = s.tempos;
    size_t k = 0;
    for (size_t j = 0; j < t.size(); ++j)
        if (t[j].tick <= from) k = j;
    auto per = [&](const TempoChange& c) { return (static_cast<double>(c.usec) * 0.000001) / static_cast<double>(s.tpb); };
    int64_t cur = from;
    double sum = 0.0;
    for (size_t j = k + 1; j < t.size(); ++j) {
        sum += static_cast<double>(std::min(to, t[j].tick) - cur) * per(t[j - 1]);
        if (to < t[j].tick) return round_half_even(sum * 1000.0);
        cur = t[j].tick;
    }
    if (to > cur) sum += static_cast<double>(to - cur) * per(t.back());
    return round_half_even(sum * 1000.0);
}

// A tempo map with a change every few ticks (several at one tick too), its first change after
// tick 0, and tempos of `usec_step` times 1 to `steps` microseconds.
MidiScore tempo_dense_score(std::mt19937& rng, int changes, uint32_t tpb, uint32_t usec_step, uint32_t steps) {
    MidiScore s = score_with_tempos(tpb, {});
    int64_t tick = 1 + rng() % 50;
    for (int i = 0; i < changes; ++i) {
        s.tempos.push_back({tick, usec_step * (1 + static_cast<uint32_t>(rng() % steps))});
        tick += rng() % 4 == 0 ? 0 : 1 + rng() % 30;
    }
    return s;
}

// The running totals and the capped duration give the walk's own bits, from any origin: before
// the first tempo change, on one, between two, after the last. With 2 ticks per quarter and
// whole milliseconds per quarter, sums land on half milliseconds, where the order in which the
// seconds were added decides the rounding (the difference of two totals from tick 0 misses
// hundreds of these).
TEST(PhraseEncoder, RunningTotalsGiveTheWalksBits) {
    std::mt19937 rng(23);
    const MidiScore maps[] = {tempo_dense_score(rng, 400, 480, 1, 1100000),  // uneven tempos
                              tempo_dense_score(rng, 400, 2, 1000, 9)};     // half-millisecond ticks
    for (const MidiScore& s : maps) {
        const int64_t last = s.tempos.back().tick;
        const int64_t origins[] = {0, s.tempos[0].tick, s.tempos[0].tick + 1, s.tempos[57].tick,
                                   s.tempos[57].tick + 3, last, last + 100};
        for (int64_t origin : origins) {
            const TempoTotals totals(s, origin);
            NoteDurations durations(totals);
            for (int64_t to = origin; to <= last + 300; to += 1 + rng() % 7) {
                const int64_t walked = walked_ms(s, origin, to);
                ASSERT_EQ(totals.ms_to(to), walked) << "tpb " << s.tpb << ": " << origin << " to " << to;
                ASSERT_EQ(duration_ms(s, origin, to), std::min<int64_t>(walked, 5000))
                    << "tpb " << s.tpb << ": " << origin << " to " << to;
                // A note from any later tick: the duration step of the walk from its start.
                const int64_t from = origin + static_cast<int64_t>(rng() % static_cast<uint64_t>(to - origin + 1));
                const int64_t step = std::max<int64_t>(10, snap_to_tens(walked_ms(s, from, to), 500));
                ASSERT_EQ(durations.step(from, to), step) << "tpb " << s.tpb << ": " << from << " to " << to;
            }
        }
    }
    EXPECT_EQ(TempoTotals(score_with_tempos(0, {{0, 500000}}), 0).ms_to(1000), 0);
    EXPECT_EQ(TempoTotals(score_with_tempos(480, {}), 0).ms_to(1000), 0);
}

// Notes that all stay open over every later tempo change: each duration spans the rest of the
// tempo map, and none reaches the 5 s where a walk could stop (1 us per quarter).
TEST(PhraseEncoder, NotesHeldOverTheWholeTempoMapKeepTheirIds) {
    test::Track track;
    const int n = 3000;
    for (int i = 0; i < n; ++i) track.tempo(i == 0 ? 0 : 1, 1 + i % 3).on(0, 60, 80);
    track.off(1, 60);
    auto parsed = parse_midi_file(test::midi_file({track}, 2));
    ASSERT_TRUE(parsed.has_value());
    MidiScore score = std::move(*parsed);
    ASSERT_EQ(score.notes.size(), static_cast<size_t>(n));
    Ids want = {aria::kInstrumentPrefix, aria::kStart};
    for (const MidiNote& note : score.notes) {
        const int64_t s = walked_ms(score, score.notes.front().start, note.start);
        want.push_back(piano(note.pitch, velocity_bin(note.velocity)));
        want.push_back(onset(static_cast<uint32_t>(snap_to_tens(s % 5000, 499))));
        want.push_back(dur(static_cast<uint32_t>(std::max<int64_t>(10, snap_to_tens(walked_ms(score, note.start, note.end), 500)))));
    }
    auto ids = encode_phrase(score, phrase_limit_ms(score.length_s));
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, want);
}

// A MIDI file with a tempo change before nearly every note, the first note after tick 0, long
// and short notes: the ids are those of the conversion as defined, note by note.
TEST(PhraseEncoder, TempoDenseFileKeepsItsIds) {
    std::mt19937 rng(5);
    test::Track tempo_track, notes;
    struct Played {
        uint32_t start, length;
        uint8_t pitch, velocity;
    };
    std::vector<Played> played;
    uint32_t at = 37;
    for (int i = 0; i < 1500; ++i) {
        played.push_back({at, static_cast<uint32_t>(rng() % 8 == 0 ? 4000 + rng() % 20000 : 1 + rng() % 600),
                          static_cast<uint8_t>(30 + rng() % 60), static_cast<uint8_t>(1 + rng() % 127)});
        at += rng() % 5 == 0 ? 0 : 1 + rng() % 400;
    }
    // Tempo changes on their own track: one between every two onsets, some at an onset.
    uint32_t tick = 0;
    for (const Played& p : played) {
        const uint32_t t = p.start - (rng() % 2 ? 0 : std::min<uint32_t>(p.start, rng() % 3));
        if (t < tick) continue;
        tempo_track.tempo(t - tick, 1000 * (1 + static_cast<uint32_t>(rng() % 9)));
        tick = t;
    }
    // Notes as on/off events in time order, each pitch at most once at a time.
    std::vector<std::tuple<uint32_t, bool, uint8_t, uint8_t>> events;
    std::vector<uint32_t> busy_until(128, 0);
    for (const Played& p : played) {
        if (busy_until[p.pitch] > p.start) continue;
        busy_until[p.pitch] = p.start + p.length;
        events.emplace_back(p.start, true, p.pitch, p.velocity);
        events.emplace_back(p.start + p.length, false, p.pitch, 0);
    }
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
        return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) < std::get<0>(b) : !std::get<1>(a) && std::get<1>(b);
    });
    uint32_t now = 0;
    for (const auto& [t, on, pitch, velocity] : events) {
        if (on) notes.on(t - now, pitch, velocity);
        else notes.off(t - now, pitch);
        now = t;
    }
    // 2 ticks per quarter and whole milliseconds per quarter: times on half milliseconds, where
    // the order of the sums decides the rounding.
    auto parsed = parse_midi_file(test::midi_file({tempo_track, notes}, 2));
    ASSERT_TRUE(parsed.has_value());
    MidiScore score = std::move(*parsed);
    ASSERT_GT(score.tempos.size(), 1000u);
    ASSERT_GT(score.notes.front().start, 0);

    // The expected ids: one piano channel, no pedals.
    const int64_t limit = phrase_limit_ms(score.length_s);
    Ids want = {aria::kInstrumentPrefix, aria::kStart};
    const int64_t t0 = score.notes.front().start;
    int64_t prev = 0;
    for (const MidiNote& n : score.notes) {
        if (walked_ms(score, 0, n.start) > limit) continue;
        const int64_t s = walked_ms(score, t0, n.start);
        for (int64_t m = s / 5000 - prev / 5000; m > 0; --m) want.push_back(aria::kTime);
        prev = s;
        const int64_t d = std::max<int64_t>(10, snap_to_tens(walked_ms(score, n.start, n.end), 500));
        want.push_back(piano(n.pitch, velocity_bin(n.velocity)));
        want.push_back(onset(static_cast<uint32_t>(snap_to_tens(s % 5000, 499))));
        want.push_back(dur(static_cast<uint32_t>(d)));
    }
    auto ids = encode_phrase(score, limit);
    ASSERT_TRUE(ids.has_value());
    ASSERT_GT(want.size(), 3000u);
    EXPECT_EQ(*ids, want);
}

}  // namespace
}  // namespace orvo

#pragma once

// Turns a phrase read from a MIDI file into the prompt of the music model: one prefix id per
// instrument family in use (and one for drums), "<S>", then note by note in start order the
// time-window markers "<T>", the note (or drum) id, the onset id and, for pitched notes, the
// duration id. Times are milliseconds from the first note's start, snapped to a 10 ms grid;
// sustain-pedal spans lengthen the notes they hold.

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "music/midi_score.h"

namespace orvo {

// Largest prompt the encoder builds; a phrase that would need more ids fails with
// InputTooLarge (only absurd files get near it: one "<T>" per 5 s between notes).
inline constexpr uint64_t kMaxPhraseIds = uint64_t{1} << 24;

// Encodes `score` (as parse_midi_file returns it: lists in tick order, at least one tempo).
// Notes and pedal events later than `limit_ms` are left out. The score's notes, pedals and
// instruments lose the records the encoder drops (other records keep their order and fields).
// Errors: NoNotes (nothing left after removing the channels of unsupported instrument
// families), InputTooLarge, OutOfMemory. No note within the limit gives the ids 6, 0.
Result<std::vector<uint32_t>> encode_phrase(MidiScore& score, int64_t limit_ms);

// The time limit the callers pass: (floor(length_s) + 1) x 1000 ms, saturating.
int64_t phrase_limit_ms(double length_s);

// Milliseconds from tick 0 to `tick`, through the score's tempo list.
int64_t ticks_to_ms(const MidiScore& score, int64_t tick);
// Milliseconds between two ticks (from <= to): the first tempo record's tempo also counts
// before it, the last one's after it; the seconds are summed in f64 and rounded half to even.
// A score without tempo records or with tpb 0 gives 0.
int64_t ms_between(const MidiScore& score, int64_t from, int64_t to);

// ms_between(score, origin, to) for many `to` at the cost of a search plus one segment each,
// with the same bits: built once, it holds the running f64 totals that the walk from `origin`
// forms at each later tempo change, summed in the walk's order. Reads `score`, which must
// outlive it unchanged in its tempos and tpb; answers for `to` >= `origin`.
class TempoTotals {
public:
    TempoTotals(const MidiScore& score, int64_t origin);
    int64_t ms_to(int64_t to) const;
    // The f64 seconds of that walk, before they are turned into rounded milliseconds.
    double seconds_to(int64_t to) const;
    const MidiScore& score() const { return score_; }

private:
    const MidiScore& score_;
    int64_t origin_;
    size_t first_ = 0;            // the tempo record that holds at `origin`
    std::vector<double> totals_;  // seconds from `origin` to record first_ + i ([0] = 0)
};

// min(ms_between(score, from, to), 5000): a note's duration, which snaps to at most 5,000 ms
// anyway. The walk stops once its sum reaches 5 s, so a long held note does not cross every
// later tempo change.
int64_t duration_ms(const MidiScore& score, int64_t from, int64_t to);

// The duration steps of the notes of one phrase (10 to 5000 ms, the length snapped to tens,
// 0 counting as 10), equal to those of ms_between: read from the running totals from the
// first note when the order of the sums cannot change the rounding, from duration_ms's walk
// otherwise. The walks share a budget of 2^26 tempo segments, so that a file built to sit on
// rounding edges cannot hold the encoder for long; past it the totals answer (they may differ
// only on such an edge).
class NoteDurations {
public:
    // `totals` from an origin at or before every `from` asked about; it must outlive this.
    explicit NoteDurations(const TempoTotals& totals) : totals_(totals) {}
    // The step of a note from tick `from` to tick `to` (from <= to).
    int64_t step(int64_t from, int64_t to);

private:
    const TempoTotals& totals_;
    uint64_t walk_budget_ = uint64_t{1} << 26;
};

// floor, with exact halves to the even neighbour; saturates at the i64 range, NaN gives 0.
int64_t round_half_even(double v);
// The multiple of 10 in [0, 10 x top] that a binary search over the step number meets as the
// closest to x (ties resolved by the search path).
int64_t snap_to_tens(int64_t x, int64_t top);
// Velocity step 0-12 of a note velocity (a non-zero velocity never gives 0).
uint32_t velocity_bin(uint32_t velocity);

}  // namespace orvo

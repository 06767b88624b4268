#include "music/phrase_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>

#include "music/vocabulary.h"

namespace orvo {

namespace {

struct PedalSpan {
    int64_t start, end;
};

double seconds_per_tick(const TempoChange& t, uint32_t tpb) {
    return (static_cast<double>(t.usec) * 0.000001) / static_cast<double>(tpb);
}

// Keeps, in order, the elements for which keep() is true.
template <class T, class Keep>
void keep_if(std::vector<T>& v, Keep keep) {
    size_t n = 0;
    for (size_t i = 0; i < v.size(); ++i)
        if (keep(v[i])) v[n++] = v[i];
    v.resize(n);
}

// Index of the span of `spans` (starts ascending, each start at or after the previous end)
// that holds `x` strictly inside, or -1. Only the last span starting before x can.
ptrdiff_t span_holding(const std::vector<PedalSpan>& spans, int64_t x) {
    size_t lo = 0, hi = spans.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (spans[mid].start < x) lo = mid + 1;
        else hi = mid;
    }
    if (lo == 0) return -1;
    return spans[lo - 1].end > x ? static_cast<ptrdiff_t>(lo - 1) : -1;
}

}  // namespace

int64_t round_half_even(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    const double f = std::floor(v);
    const double r = v - f;
    const int64_t fi = static_cast<int64_t>(f);
    if (r > 0.5) return fi + 1;
    if (r == 0.5) return (fi & 1) != 0 ? fi + 1 : fi;
    return fi;
}

int64_t snap_to_tens(int64_t x, int64_t top) {
    // Distances in unsigned arithmetic of the wide type: |x - c| cannot overflow.
    auto dist = [](int64_t a, int64_t b) {
        return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                      : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
    };
    int64_t lo = 0, hi = top, best = 0;
    while (lo <= hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        const int64_t c = 10 * mid;
        if (dist(x, c) < dist(x, best)) best = c;
        if (c < x) lo = mid + 1;
        else hi = mid - 1;
    }
    return best;
}

uint32_t velocity_bin(uint32_t velocity) {
    int64_t v = snap_to_tens(velocity, 12);
    if (v == 0 && velocity != 0) v = 10;
    return static_cast<uint32_t>(v / 10);
}

namespace {

// The tempo record whose tempo holds at `from`: the last one at or before it, or the first one
// when every record lies after it (ticks ascending).
size_t tempo_at(const std::vector<TempoChange>& t, int64_t from) {
    if (t[0].tick > from) return 0;
    size_t lo = 0, hi = t.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (t[mid].tick <= from) lo = mid + 1;
        else hi = mid;
    }
    return lo - 1;
}

// The walk of ms_between from `from` towards `to`, segment by segment, in f64; it stops early,
// with the sum so far, once that sum reaches `stop_seconds` (every segment adds a value of at
// least 0, so the sum can only grow from there).
double walk_seconds(const MidiScore& score, int64_t from, int64_t to, double stop_seconds) {
    const std::vector<TempoChange>& t = score.tempos;
    const size_t n = t.size();
    int64_t cur = from;
    double sum = 0.0;
    for (size_t j = tempo_at(t, from) + 1; j < n; ++j) {
        const int64_t seg_end = std::min(to, t[j].tick);
        sum += static_cast<double>(seg_end - cur) * seconds_per_tick(t[j - 1], score.tpb);
        if (to < t[j].tick || sum >= stop_seconds) return sum;
        cur = t[j].tick;
    }
    if (to > cur) sum += static_cast<double>(to - cur) * seconds_per_tick(t[n - 1], score.tpb);
    return sum;
}

}  // namespace

int64_t ms_between(const MidiScore& score, int64_t from, int64_t to) {
    if (score.tempos.empty() || score.tpb == 0) return 0;
    return round_half_even(walk_seconds(score, from, to, std::numeric_limits<double>::infinity()) * 1000.0);
}

int64_t duration_ms(const MidiScore& score, int64_t from, int64_t to) {
    if (score.tempos.empty() || score.tpb == 0) return 0;
    // Past 5,000 ms every duration snaps to 5,000: the walk stops there instead of crossing
    // every tempo change of a long held note.
    constexpr int64_t kLongest = 5000;
    const double sum = walk_seconds(score, from, to, static_cast<double>(kLongest) / 1000.0);
    return std::min(round_half_even(sum * 1000.0), kLongest);
}

TempoTotals::TempoTotals(const MidiScore& score, int64_t origin) : score_(score), origin_(origin) {
    const std::vector<TempoChange>& t = score.tempos;
    if (t.empty() || score.tpb == 0) return;
    // The sums ms_between forms from `origin`, one per tempo record it walks past, in the same
    // order: the seconds up to record j are totals_[j - first_].
    first_ = tempo_at(t, origin);
    totals_.resize(t.size() - first_);
    int64_t cur = origin;
    double sum = 0.0;
    for (size_t j = first_ + 1; j < t.size(); ++j) {
        sum += static_cast<double>(t[j].tick - cur) * seconds_per_tick(t[j - 1], score.tpb);
        totals_[j - first_] = sum;
        cur = t[j].tick;
    }
}

double TempoTotals::seconds_to(int64_t to) const {
    const std::vector<TempoChange>& t = score_.tempos;
    if (t.empty() || score_.tpb == 0) return 0.0;
    // The last record the walk passes whole (its tick at most `to`), or the starting one.
    size_t lo = first_ + 1, hi = t.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (t[mid].tick <= to) lo = mid + 1;
        else hi = mid;
    }
    const size_t m = lo - 1;
    const int64_t cur = m == first_ ? origin_ : t[m].tick;
    double sum = totals_[m - first_];
    // The one segment left: inside the walk when a later record follows, after it otherwise
    // (there only a positive remainder is added; adding 0 would change nothing anyway).
    if (m + 1 < t.size() || to > cur) sum += static_cast<double>(to - cur) * seconds_per_tick(t[m], score_.tpb);
    return sum;
}

int64_t TempoTotals::ms_to(int64_t to) const { return round_half_even(seconds_to(to) * 1000.0); }

namespace {

// The duration step of a note, from its length in milliseconds (as f64, before rounding):
// 10 to 5000 ms. Non-decreasing in `ms`.
int64_t duration_step(double ms) {
    const int64_t d = snap_to_tens(round_half_even(ms), 500);
    return d == 0 ? 10 : d;
}

}  // namespace

int64_t NoteDurations::step(int64_t from, int64_t to) {
    const MidiScore& score = totals_.score();
    if (score.tempos.empty() || score.tpb == 0) return duration_step(0.0);
    // The difference of two running totals is the walk's sum up to rounding: each total and the
    // walk add at most n + 2 non-negative terms, so each is off by less than (n + 2) x 2^-53 of
    // its value. When the whole band of that error maps to one step, it is the walk's step.
    constexpr double u = 0x1p-53;
    const double at_to = totals_.seconds_to(to), at_from = totals_.seconds_to(from);
    const double a = at_to - at_from;
    const double err_s = 4.0 * (static_cast<double>(score.tempos.size()) + 8.0) * u * (std::fabs(at_to) + std::fabs(at_from));
    const double y = a * 1000.0;
    const double err_ms = 2000.0 * err_s + 16.0 * u * std::fabs(y) + 1e-300;
    const int64_t low = duration_step(y - err_ms);
    const int64_t high = duration_step(y + err_ms);
    if (low == high) return low;
    // Close to a rounding edge: the walk decides, within a budget that only a file built to
    // sit on edges exhausts; past it the totals' own rounding answers.
    const std::vector<TempoChange>& t = score.tempos;
    const size_t first = tempo_at(t, from), last = tempo_at(t, to);
    const uint64_t steps = last > first ? last - first : 0;
    if (steps > walk_budget_) return duration_step(y);
    walk_budget_ -= steps;
    return duration_step(static_cast<double>(duration_ms(score, from, to)));
}

int64_t ticks_to_ms(const MidiScore& score, int64_t tick) { return ms_between(score, 0, tick); }

int64_t phrase_limit_ms(double length_s) {
    if (!(length_s < 9.0e15)) return INT64_MAX;  // also NaN
    const double f = std::floor(length_s);
    return (static_cast<int64_t>(f) + 1) * 1000;
}

Result<std::vector<uint32_t>> encode_phrase(MidiScore& score, int64_t limit_ms) try {
    // 1-2. Time limit on notes and pedal events; a final pedal-on is dropped.
    // Every conversion is a search in the running totals from tick 0 plus one segment.
    {
        const TempoTotals from_zero(score, 0);
        keep_if(score.notes, [&](const MidiNote& n) { return from_zero.ms_to(n.start) <= limit_ms; });
        keep_if(score.pedals, [&](const PedalEvent& p) { return from_zero.ms_to(p.tick) <= limit_ms; });
    }
    if (!score.pedals.empty() && score.pedals.back().on) score.pedals.pop_back();
    // 3. Nothing to play.
    if (score.notes.empty()) return std::vector<uint32_t>{aria::kInstrumentPrefix, aria::kStart};

    // 4-5. Channels playing an unsupported family (any time) are removed; drums never are.
    std::array<bool, 16> removed{};
    for (const ProgramChange& p : score.instruments)
        if (p.channel != aria::kDrumChannel && !aria::kFamilyInstrument[(p.program / 8) & 15].supported)
            removed[p.channel & 15] = true;
    keep_if(score.pedals, [&](const PedalEvent& p) { return !removed[p.channel & 15]; });
    keep_if(score.instruments, [&](const ProgramChange& p) { return !removed[p.channel & 15]; });
    keep_if(score.notes, [&](const MidiNote& n) { return !removed[n.channel & 15]; });
    // 6.
    if (score.notes.empty()) return fail(EngineError::NoNotes);

    // 7. Pedal spans per channel, in closing order; spans still open end with the last note.
    std::array<std::vector<PedalSpan>, 16> spans;
    std::array<int64_t, 16> open_at{};
    std::array<bool, 16> open{};
    for (const PedalEvent& p : score.pedals) {
        const uint8_t c = p.channel & 15;
        if (p.on) {
            if (!open[c]) {
                open[c] = true;
                open_at[c] = p.tick;
            }
        } else if (open[c]) {
            spans[c].push_back({open_at[c], p.tick});
            open[c] = false;
        }
    }
    const int64_t last_end = score.notes.back().end;
    for (int c = 0; c < 16; ++c)
        if (open[c]) spans[c].push_back({open_at[c], last_end});

    // 8. Channel families: the last program change decides; notes without one are piano.
    std::array<int, 16> family;
    family.fill(-1);
    std::array<bool, 16> has_notes{};
    for (const ProgramChange& p : score.instruments)
        if (p.channel != aria::kDrumChannel) family[p.channel & 15] = p.program / 8;
    for (const MidiNote& n : score.notes) has_notes[n.channel & 15] = true;
    for (int c = 0; c < 16; ++c)
        if (c != int(aria::kDrumChannel) && has_notes[c] && family[c] < 0) family[c] = 0;

    // 9. Prefix.
    std::vector<uint32_t> ids;
    ids.reserve(std::min<size_t>(18 + 3 * score.notes.size(), kMaxPhraseIds));
    for (int f = 0; f < 16; ++f) {
        if (std::find(family.begin(), family.end(), f) == family.end()) continue;
        ids.push_back(aria::kInstrumentPrefix + aria::kFamilyInstrument[f].instrument);
    }
    if (has_notes[aria::kDrumChannel]) ids.push_back(aria::kDrumPrefix);
    ids.push_back(aria::kStart);

    // 10-11. Notes.
    const int64_t t0 = score.notes.front().start;
    const TempoTotals from_first(score, t0);
    NoteDurations durations(from_first);
    int64_t prev = 0;
    for (const MidiNote& n : score.notes) {
        const int64_t s = from_first.ms_to(n.start);
        const int64_t markers = s / aria::kWindowMs - prev / aria::kWindowMs;
        if (markers > 0) {
            if (static_cast<uint64_t>(markers) > kMaxPhraseIds - ids.size()) return fail(EngineError::InputTooLarge);
            ids.insert(ids.end(), static_cast<size_t>(markers), aria::kTime);
        }
        prev = s;
        const uint32_t onset = aria::onset_id(static_cast<uint32_t>(snap_to_tens(s % aria::kWindowMs, 499)));
        if (ids.size() + 3 > kMaxPhraseIds) return fail(EngineError::InputTooLarge);
        if (n.channel == aria::kDrumChannel) {
            ids.push_back(n.pitch >= 35 && n.pitch <= 81 ? aria::drum_id(n.pitch) : aria::kUnknown);
            ids.push_back(onset);
            continue;
        }
        int64_t end = n.end;
        const ptrdiff_t held = span_holding(spans[n.channel & 15], end);
        if (held >= 0) end = spans[n.channel & 15][static_cast<size_t>(held)].end;
        const int64_t d = durations.step(n.start, end);
        const uint32_t instrument = aria::kFamilyInstrument[family[n.channel & 15] & 15].instrument;
        ids.push_back(aria::note_id(instrument, n.pitch & 127, velocity_bin(n.velocity)));
        ids.push_back(onset);
        ids.push_back(aria::duration_id(static_cast<uint32_t>(d)));
    }
    ids.shrink_to_fit();
    return ids;
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

}  // namespace orvo

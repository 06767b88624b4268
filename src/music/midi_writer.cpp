/*
 * Turns a score into the bytes of a one-track file. tidy_notes merges and clips a copy of the
 * notes per channel and pitch. encode_midi_file then turns every list into TrackEvents, orders
 * them with sort_track_events and writes delta times with append_vlq. Last, put_be32 patches the
 * track length.
 */
#include "music/midi_writer.h"

#include <new>
#include <vector>

#include "music/score_sort.h"

namespace orvo {

namespace {

// 16 channels of 128 pitches: 2048 groups.
constexpr size_t kPairs = 128 * 16;

// Channel 9, pitch 36 gives 9 * 128 + 36 = 1188; the masks keep any field in range.
inline size_t pair_key(const MidiNote& n) { return size_t{n.channel & 15u} * 128 + (n.pitch & 127u); }

// Merges and clips the notes of each (pitch, channel) group; returns the dropped flags.
std::vector<uint8_t> tidy_notes(std::vector<MidiNote>& notes) {
    const size_t n = notes.size();
    std::vector<uint8_t> dropped(n, 0);
    // Group positions by pair with a counting pass; within a group positions stay ascending.
    std::vector<uint64_t> first(kPairs + 1, 0);
    // Counting one slot ahead makes the prefix sums leave group k at [first[k], first[k + 1]).
    for (const MidiNote& note : notes) ++first[pair_key(note) + 1];
    for (size_t k = 0; k < kPairs; ++k) first[k + 1] += first[k];
    std::vector<uint64_t> positions(n);
    {
        // One cursor per group; placing in ascending i keeps each group in score order.
        std::vector<uint64_t> fill(first.begin(), first.end() - 1);
        for (size_t i = 0; i < n; ++i) positions[fill[pair_key(notes[i])]++] = i;
    }
    for (size_t k = 0; k < kPairs; ++k) {
        std::span<uint64_t> group(positions.data() + first[k], first[k + 1] - first[k]);
        if (group.empty()) continue;
        // The merge below only compares neighbours, so equal starts must be adjacent after this
        // sort.
        sort_note_order(group, notes);
        // Merge equal starts into the last kept note; the kept notes are compacted to the
        // front of `group`.
        size_t kept = 0;
        for (uint64_t pos : group) {
            MidiNote& note = notes[pos];
            if (kept > 0) {
                MidiNote& last = notes[group[kept - 1]];
                if (note.start == last.start) {
                    if (note.end > last.end) {
                        last.end = note.end;
                        last.velocity = note.velocity;
                    } else if (note.end == last.end && note.velocity > last.velocity) {
                        last.velocity = note.velocity;
                    }
                    dropped[pos] = 1;
                    continue;
                }
            }
            // Compacting in place works because kept never passes the index being read.
            group[kept++] = pos;
        }
        // Clip each kept note at the next one's start.
        for (size_t j = 0; j + 1 < kept; ++j) {
            MidiNote& p = notes[group[j]];
            const MidiNote& q = notes[group[j + 1]];
            // Example: a note 0-480 followed by one starting at 240 becomes 0-240.
            if (p.end > q.start) p.end = q.start;
        }
    }
    return dropped;
}

TrackEvent make_event(int64_t tick, uint64_t sequence, int32_t order, std::initializer_list<uint8_t> bytes) {
    TrackEvent e;
    e.tick = tick;
    e.sequence = sequence;
    e.order = order;
    for (uint8_t b : bytes) e.bytes[e.length++] = b;
    return e;
}

// Patches four bytes already in out, big-endian.
void put_be32(std::string& out, size_t at, uint32_t v) {
    out[at] = static_cast<char>(v >> 24);
    out[at + 1] = static_cast<char>(v >> 16);
    out[at + 2] = static_cast<char>(v >> 8);
    out[at + 3] = static_cast<char>(v);
}

}  // namespace

void append_vlq(std::string& out, uint64_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    char groups[5];
    size_t k = 0;
    // Groups are collected low first and emitted in reverse. For example, 480 (0x1E0) gives 0x60,
    // then 0x83 for the remaining 3 with the continuation bit, and is written 0x83 0x60; 0 writes
    // one 0x00.
    groups[k++] = static_cast<char>(v & 0x7F);
    for (uint32_t rest = v >> 7; rest != 0; rest >>= 7) groups[k++] = static_cast<char>(0x80 | (rest & 0x7F));
    while (k > 0) out.push_back(groups[--k]);
}

void sort_track_events(std::span<TrackEvent> events) {
    stable_sort_in_place(events.data(), events.size(), [](const TrackEvent& a, const TrackEvent& b) {
        // Within a tick: note-offs (0), then note-ons from softest to loudest, then tempo, pedal
        // and program messages (1000); sequence settles the rest in creation order.
        if (a.tick != b.tick) return a.tick < b.tick;
        if (a.order != b.order) return a.order < b.order;
        return a.sequence < b.sequence;
    });
}

Result<std::string> encode_midi_file(const MidiScore& score) try {
    std::vector<MidiNote> notes = score.notes;
    const std::vector<uint8_t> dropped = tidy_notes(notes);
    std::vector<size_t> kept;  // positions of the written notes, in score order
    kept.reserve(notes.size());
    for (size_t i = 0; i < notes.size(); ++i)
        if (!dropped[i] && notes[i].end > notes[i].start) kept.push_back(i);

    std::vector<TrackEvent> events;
    events.reserve(score.tempos.size() + score.pedals.size() + score.instruments.size() + 2 * kept.size());
    uint64_t seq = 0;
    // FF 51 03, then the low 24 bits of usec, big-endian.
    for (const TempoChange& t : score.tempos)
        events.push_back(make_event(t.tick, seq++, 1000,
                                    {0xFF, 0x51, 0x03, uint8_t(t.usec >> 16), uint8_t(t.usec >> 8), uint8_t(t.usec)}));
    // Only on or off reaches the file, as 127 or 0; value is not written.
    for (const PedalEvent& p : score.pedals)
        events.push_back(make_event(p.tick, seq++, 1000, {uint8_t(0xB0 | (p.channel & 15)), 64, p.on ? uint8_t(127) : uint8_t(0)}));
    for (const ProgramChange& p : score.instruments)
        events.push_back(make_event(p.tick, seq++, 1000, {uint8_t(0xC0 | (p.channel & 15)), uint8_t(p.program & 127)}));
    for (size_t i : kept) {
        const MidiNote& n = notes[i];
        events.push_back(make_event(n.start, seq++, n.velocity,
                                    {uint8_t(0x90 | (n.channel & 15)), uint8_t(n.pitch & 127), uint8_t(n.velocity & 127)}));
    }
    // Note-offs: pairs in order of first appearance among the kept notes, each pair's notes in
    // kept order (a counting pass over the pairs' ranks).
    {
        // Sequence numbers, and with them the order of note-offs sharing a tick, follow this
        // layout. Pairs are ranked by first appearance among the kept notes and laid out by a
        // counting pass like the one in tidy_notes.
        std::vector<uint32_t> rank(kPairs, UINT32_MAX);
        uint32_t ranks = 0;
        for (size_t i : kept) {
            uint32_t& r = rank[pair_key(notes[i])];
            if (r == UINT32_MAX) r = ranks++;
        }
        std::vector<uint64_t> first(size_t{ranks} + 1, 0);
        for (size_t i : kept) ++first[rank[pair_key(notes[i])] + 1];
        for (uint32_t r = 0; r < ranks; ++r) first[r + 1] += first[r];
        std::vector<size_t> offs(kept.size());
        for (size_t i : kept) offs[first[rank[pair_key(notes[i])]]++] = i;
        for (size_t i : offs) {
            const MidiNote& n = notes[i];
            events.push_back(make_event(n.end, seq++, 0, {uint8_t(0x90 | (n.channel & 15)), uint8_t(n.pitch & 127), 0}));
        }
    }
    sort_track_events(events);

    std::string out;
    out.reserve(22 + events.size() * 8 + 4);
    // Length 6, format 0, one track; then the low 16 bits of tpb as the division.
    out.append("MThd\0\0\0\x06\0\0\0\x01", 12);
    out.push_back(static_cast<char>((score.tpb >> 8) & 0xFF));
    out.push_back(static_cast<char>(score.tpb & 0xFF));
    // The zero length is a placeholder at bytes 18-21; track data starts at byte 22.
    out.append("MTrk\0\0\0\0", 8);
    int64_t last = 0;
    for (const TrackEvent& e : events) {
        const int64_t delta = e.tick - last;
        // An event before tick 0 gets delta 0 and leaves last at 0, so it lands at tick 0.
        append_vlq(out, delta < 0 ? 0 : static_cast<uint64_t>(delta));
        out.append(reinterpret_cast<const char*>(e.bytes), e.length);
        if (e.tick > last) last = e.tick;
    }
    // Delta 0, then the end-of-track meta event FF 2F 00.
    out.append("\0\xFF\x2F\0", 4);
    // The 22 bytes of header and track heading are not counted.
    put_be32(out, 18, static_cast<uint32_t>(out.size() - 22));
    return out;
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

}  // namespace orvo

#pragma once

// Writes a score as a Standard MIDI File of format 0 with one track, in memory. Before
// writing, the notes of each pitch and channel are tidied: notes that start together merge
// (latest end; the largest velocity among those ending then), a note still sounding when the
// next one of its pitch and channel starts is cut there, and empty notes are dropped, so every
// written note has exactly one note-on and one note-off. Every message carries its status
// byte; a note-off is a note-on of velocity 0.

#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"
#include "music/midi_score.h"

namespace orvo {

// One message of the track before ordering.
struct TrackEvent {
    int64_t tick = 0;
    uint64_t sequence = 0;  // creation order, unique within a file
    int32_t order = 0;      // within a tick: 0 note-off, velocity for a note-on, 1000 others
    uint8_t bytes[6] = {};
    uint8_t length = 0;     // 2, 3 or 6
};
static_assert(sizeof(TrackEvent) == 32);

// The file's bytes (the score is only read). Any score gives a valid file. Error: OutOfMemory.
Result<std::string> encode_midi_file(const MidiScore& score);

// Stable in-place sort by (tick, order, sequence), ascending; no heap memory, cannot fail.
void sort_track_events(std::span<TrackEvent> events);

// Appends the low 32 bits of `value` as a variable-length quantity (7 bits per byte, most
// significant group first).
void append_vlq(std::string& out, uint64_t value);

}  // namespace orvo

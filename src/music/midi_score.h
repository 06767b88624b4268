#pragma once

// One musical phrase in memory: four tick-stamped lists on one time base (ticks per quarter
// note) and the phrase's length in seconds. Built by parse_midi_file (midi_reader.h) from a
// Standard MIDI File or by decode_music_tokens (token_decoder.h) from music token ids; read by
// the phrase encoder, the MIDI writer and the diagnostic subcommands.
//
// A score is a plain value that owns its lists; it holds no reference to what it was built
// from. Nothing marks drums: channel 9 is the drum channel by convention of its readers.

#include <cstdint>
#include <vector>

namespace orvo {

struct TempoChange {
    int64_t tick = 0;
    uint32_t usec = 0;  // microseconds per quarter note from this tick on (24 bits in a file)
};

struct PedalEvent {  // sustain pedal, controller 64
    int64_t tick = 0;
    uint8_t channel = 0;
    bool on = false;     // value >= 64
    uint8_t value = 0;   // raw controller value 0-127
};

struct ProgramChange {
    int64_t tick = 0;
    uint8_t channel = 0;
    uint8_t program = 0;
};

struct MidiNote {
    uint8_t pitch = 0;
    int64_t start = 0;
    int64_t end = 0;
    uint8_t velocity = 0;
    uint8_t channel = 0;
};

// Invariants of a score from parse_midi_file: `tempos` and `instruments` hold at least one
// record; every list is in ascending tick (`notes` by start), equal ticks in reading order;
// every note ends after it starts; 1 <= tpb <= 32767. From decode_music_tokens: tpb 500 and
// one tempo of 500,000 us at tick 0 (a tick is a millisecond), length_s 0, at least one
// program change, notes by start (a note may end where it starts).
struct MidiScore {
    std::vector<TempoChange> tempos;
    std::vector<PedalEvent> pedals;
    std::vector<ProgramChange> instruments;
    std::vector<MidiNote> notes;
    double length_s = 0.0;
    uint32_t tpb = 0;  // ticks per quarter note; fits 16 bits
};

}  // namespace orvo

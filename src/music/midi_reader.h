#pragma once

// Reads a Standard MIDI File from memory into a MidiScore: every announced "MTrk" chunk is
// merged onto the file's own time base; notes, tempo changes, sustain-pedal events and program
// changes are recorded, everything else is passed over. Formats 0, 1 and 2 are read alike.

#include <cstdint>
#include <span>

#include "common/error.h"
#include "music/midi_score.h"

namespace orvo {

// Parses `bytes` (only read; the score keeps no reference to them). The lists come out in
// stable tick order; `length_s` reaches to the latest event; a file without tempo or program
// changes gets the defaults {0, 500000} and {0, 0, 0}. Errors: BadMidi (not a file this reader
// accepts), UnsupportedTiming (SMPTE time, or a division of 0 ticks per quarter note),
// OutOfMemory. On error nothing is returned.
Result<MidiScore> parse_midi_file(std::span<const uint8_t> bytes);

}  // namespace orvo

#pragma once

// Turns music token ids (a prompt, or a prompt followed by generated ids) back into a score.
// A tolerant reader: any id sequence yields a score; ids that fit no pattern are passed over.

#include <cstdint>
#include <span>

#include "common/error.h"
#include "music/midi_score.h"

namespace orvo {

// Decodes `ids` (only read). The score has 500 ticks per quarter and one tempo of 500,000 us
// at tick 0, so a tick is a millisecond; one program change per instrument announced in the
// prefix (instruments get channels 0-8 and 10 in order of announcement, drums channel 9), or
// {0, 0, 0} when none was; no pedals; notes sorted by start; length_s 0. Error: OutOfMemory.
Result<MidiScore> decode_music_tokens(std::span<const uint32_t> ids);

}  // namespace orvo

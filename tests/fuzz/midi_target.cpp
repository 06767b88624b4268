// MIDI files as the music command reads a prompt: the reader, then the phrase encoder over
// what it read, with a short and a long time limit.

#include <span>

#include "music/midi_reader.h"
#include "music/phrase_encoder.h"
#include "targets.h"

namespace orvo::fuzz {

int midi_file(const uint8_t* data, size_t size) {
    auto score = parse_midi_file(std::span<const uint8_t>(data, size));
    if (!score) return 0;
    for (double length_s : {4.0, 600.0}) {
        MidiScore copy = *score;
        auto ids = encode_phrase(copy, phrase_limit_ms(length_s));
        if (ids && ids->size() > kMaxPhraseIds) __builtin_trap();
    }
    return 0;
}

}  // namespace orvo::fuzz

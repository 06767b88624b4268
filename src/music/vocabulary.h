#pragma once

// The fixed music vocabulary of 17,727 token ids and the arithmetic that relates ids to
// instruments, pitches, velocities, drum keys, durations and onsets. Everything in this
// subsystem works by this arithmetic; token texts are only built to check that a model file
// carries exactly this vocabulary.
//
// Id ranges: 0-5 "<S>" "<E>" "<P>" "<U>" "<D>" "<T>"; 6-15 "prefix:instrument:<name>";
// 16 "prefix:instrument:drum"; 17-28 "prefix:composer:<name>"; 29-36 "prefix:form:<name>";
// 37-38 "prefix:genre:<name>"; 39-16678 "<instrument>:<pitch>:<velocity>"; 16679-16725
// "drum:<35..81>"; 16726-17226 "dur:<0..5000 step 10>"; 17227-17726 "onset:<0..4990 step 10>".

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace orvo {

struct Tokenizer;

namespace aria {

inline constexpr uint32_t kVocabSize = 17727;

inline constexpr uint32_t kStart = 0;    // "<S>": opens the note stream after the prefix
inline constexpr uint32_t kEnd = 1;      // "<E>": ends a generation
inline constexpr uint32_t kUnknown = 3;  // "<U>": a note the vocabulary cannot express
inline constexpr uint32_t kTime = 5;     // "<T>": time moves on by one window
inline constexpr int64_t kWindowMs = 5000;

inline constexpr uint32_t kInstrumentPrefix = 6;  // + instrument index 0-9
inline constexpr uint32_t kDrumPrefix = 16;
inline constexpr uint32_t kFirstNote = 39;
inline constexpr uint32_t kLastNote = 16678;
inline constexpr uint32_t kNotesPerInstrument = 128 * 13;
inline constexpr uint32_t kFirstDrum = 16679;    // drum key 35
inline constexpr uint32_t kLastDrum = 16725;     // drum key 81
inline constexpr uint32_t kFirstDuration = 16726;  // 0 ms
inline constexpr uint32_t kLastDuration = 17226;   // 5000 ms
inline constexpr uint32_t kFirstOnset = 17227;     // 0 ms
inline constexpr uint32_t kLastOnset = 17726;      // 4990 ms
inline constexpr uint32_t kDrumChannel = 9;

inline constexpr size_t kInstrumentCount = 10;
inline constexpr std::array<std::string_view, kInstrumentCount> kInstrumentNames = {
    "piano", "organ", "guitar", "bass", "strings", "ensemble", "brass", "reed", "pipe", "synth_lead"};
// The General MIDI program written for each instrument (pipe is 73, not 72).
inline constexpr std::array<uint8_t, kInstrumentCount> kInstrumentProgram = {0, 16, 24, 32, 40, 48, 56, 64, 73, 80};
// The twelve composer names of ids 17-28, in id order.
extern const std::array<std::string_view, 12> kComposerNames;

// One General MIDI program family (program / 8) as the vocabulary sees it.
struct FamilyInstrument {
    uint8_t instrument = 0;  // vocabulary instrument index 0-9 when supported
    bool supported = false;
};
extern const std::array<FamilyInstrument, 16> kFamilyInstrument;

// Ids by arithmetic ("/" truncates).
constexpr uint32_t note_id(uint32_t instrument, uint32_t pitch, uint32_t velocity_bin) {
    return kFirstNote + instrument * kNotesPerInstrument + pitch * 13 + velocity_bin;
}
constexpr uint32_t drum_id(uint32_t key) { return kFirstDrum + key - 35; }
constexpr uint32_t duration_id(uint32_t ms) { return kFirstDuration + ms / 10; }
constexpr uint32_t onset_id(uint32_t ms) { return kFirstOnset + ms / 10; }

constexpr bool is_note(uint32_t id) { return id >= kFirstNote && id <= kLastNote; }
constexpr bool is_drum(uint32_t id) { return id >= kFirstDrum && id <= kLastDrum; }
constexpr bool is_duration(uint32_t id) { return id >= kFirstDuration && id <= kLastDuration; }
constexpr bool is_onset(uint32_t id) { return id >= kFirstOnset && id <= kLastOnset; }

// The parts of a note id (is_note(id) must hold).
struct NoteParts {
    uint32_t instrument, pitch, velocity;  // velocity 0, 10, ..., 120
};
constexpr NoteParts note_parts(uint32_t id) {
    const uint32_t r = id - kFirstNote;
    const uint32_t in_block = r % kNotesPerInstrument;
    return {r / kNotesPerInstrument, in_block / 13, (in_block % 13) * 10};
}

// Longest token text (in bytes) of the vocabulary, with room to spare.
inline constexpr size_t kMaxTextBytes = 32;

// Writes the text of `id` (< kVocabSize) into `buf` and returns its length; 0 for ids outside
// the vocabulary. Allocates nothing.
size_t token_text(uint32_t id, char (&buf)[kMaxTextBytes]);

}  // namespace aria

// Succeeds when the model's token list is exactly the music vocabulary, text for text (byte
// for byte, ids in order); VocabMismatch otherwise. Reads only the token texts; allocates
// nothing.
Status check_aria_vocab(const Tokenizer& tokenizer);

}  // namespace orvo

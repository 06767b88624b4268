/*
 * Builds the music token texts in a fixed order: six bracketed markers, then instrument, composer,
 * form and genre prefixes, then per-instrument notes, drum keys, durations and onsets. The push
 * order fixes each text's position in the vector, so reordering any loop shifts every later entry.
 */
#include "support/music_vocab.h"

#include "music/vocabulary.h"

namespace orvo::test {

std::vector<std::string> music_vocab_tokens() {
    const char* instruments[] = {"piano", "organ", "guitar", "bass", "strings",
                                 "ensemble", "brass", "reed", "pipe", "synth_lead"};
    std::vector<std::string> t = {"<S>", "<E>", "<P>", "<U>", "<D>", "<T>"};
    for (const char* name : instruments) t.push_back(std::string("prefix:instrument:") + name);
    t.push_back("prefix:instrument:drum");
    // The composer names are data the engine chooses; everything else is spelled out here.
    for (std::string_view c : aria::kComposerNames) t.push_back("prefix:composer:" + std::string(c));
    for (const char* f : {"sonata", "prelude", "nocturne", "\xC3\xA9tude", "waltz", "mazurka", "impromptu", "fugue"})
        t.push_back(std::string("prefix:form:") + f);
    t.push_back("prefix:genre:jazz");
    t.push_back("prefix:genre:classical");
    // Ten instruments times 128 pitches times 13 velocities (0 to 120 in steps of 10) gives 16,640
    // texts.
    for (const char* name : instruments)
        for (int pitch = 0; pitch < 128; ++pitch)
            for (int velocity = 0; velocity <= 120; velocity += 10)
                t.push_back(std::string(name) + ":" + std::to_string(pitch) + ":" + std::to_string(velocity));
    for (int key = 35; key <= 81; ++key) t.push_back("drum:" + std::to_string(key));
    // Durations include 5000 (501 texts), while onsets stop at 4990 (500 texts).
    for (int ms = 0; ms <= 5000; ms += 10) t.push_back("dur:" + std::to_string(ms));
    for (int ms = 0; ms <= 4990; ms += 10) t.push_back("onset:" + std::to_string(ms));
    return t;
}

}  // namespace orvo::test

/*
 * Defines the music vocabulary's name tables and rebuilds each token's text from its id range.
 * check_aria_vocab compares every rebuilt text with the tokenizer's texts and rejects a tokenizer
 * whose size or any text differs.
 */
#include "music/vocabulary.h"

#include <cstring>

#include "model/tokenizer.h"

namespace orvo {

namespace aria {

const std::array<std::string_view, 12> kComposerNames = {"bach",   "beethoven", "brahms", "chopin",
                                                         "debussy", "handel",   "haydn",  "liszt",
                                                         "mendelssohn", "mozart", "schubert", "schumann"};

// Indexed by program / 8. Each entry gives the instrument index for that family and whether the
// encoder keeps its channels; unsupported families map to instrument 0.
const std::array<FamilyInstrument, 16> kFamilyInstrument = {{
    {0, true},   // 0-7 piano
    {0, false},  // 8-15 chromatic percussion
    {1, true},   // 16-23 organ
    {2, true},   // 24-31 guitar
    {3, true},   // 32-39 bass
    {4, true},   // 40-47 strings
    {5, true},   // 48-55 ensemble
    {6, true},   // 56-63 brass
    {7, true},   // 64-71 reed
    {8, true},   // 72-79 pipe
    {9, true},   // 80-87 synth lead
    {0, false}, {0, false}, {0, false}, {0, false}, {0, false},  // 88-127
}};

namespace {

constexpr std::string_view kSpecials[] = {"<S>", "<E>", "<P>", "<U>", "<D>", "<T>"};
constexpr std::string_view kForms[] = {"sonata",      "prelude", "nocturne",  "\xC3\xA9tude",
                                       "waltz",       "mazurka", "impromptu", "fugue"};
constexpr std::string_view kGenres[] = {"jazz", "classical"};

// Appends to a fixed buffer; the vocabulary's texts always fit.
struct TextBuf {
    char* p;
    size_t n = 0;
    void add(std::string_view s) {
        std::memcpy(p + n, s.data(), s.size());
        n += s.size();
    }
    // Writes the digits least significant first into a local array, then copies them in reverse.
    // Ten digits cover any uint32_t, and 0 still gives "0" because the do-loop runs once.
    void add(uint32_t v) {
        char digits[10];
        size_t k = 0;
        do {
            digits[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (k > 0) p[n++] = digits[--k];
    }
};

}  // namespace

// Ranges in order: 0-5 specials, 6-15 instruments, 16 drum prefix, 17-28 composers, 29-36 forms,
// 37-38 genres, then notes, drums, durations and onsets. An id past the last onset gives length 0.
size_t token_text(uint32_t id, char (&buf)[kMaxTextBytes]) {
    TextBuf t{buf};
    if (id < 6) {
        t.add(kSpecials[id]);
    } else if (id < 16) {
        t.add("prefix:instrument:");
        t.add(kInstrumentNames[id - 6]);
    } else if (id == 16) {
        t.add("prefix:instrument:drum");
    } else if (id < 29) {
        t.add("prefix:composer:");
        t.add(kComposerNames[id - 17]);
    } else if (id < 37) {
        t.add("prefix:form:");
        t.add(kForms[id - 29]);
    } else if (id < 39) {
        t.add("prefix:genre:");
        t.add(kGenres[id - 37]);
    } else if (id <= kLastNote) {
        const NoteParts n = note_parts(id);
        t.add(kInstrumentNames[n.instrument]);
        t.add(":");
        t.add(n.pitch);
        t.add(":");
        t.add(n.velocity);
    } else if (id <= kLastDrum) {
        t.add("drum:");
        // Drum pitches start at 35, the same offset the decoder adds.
        t.add(id - kFirstDrum + 35);
    } else if (id <= kLastDuration) {
        t.add("dur:");
        t.add((id - kFirstDuration) * 10);
    } else if (id <= kLastOnset) {
        t.add("onset:");
        t.add((id - kFirstOnset) * 10);
    }
    return t.n;
}

}  // namespace aria

Status check_aria_vocab(const Tokenizer& tokenizer) {
    // Checking the size first lets every id below kVocabSize index token_texts.
    if (tokenizer.size() != aria::kVocabSize) return fail(EngineError::VocabMismatch);
    char buf[aria::kMaxTextBytes];
    for (uint32_t id = 0; id < aria::kVocabSize; ++id) {
        const size_t n = aria::token_text(id, buf);
        if (tokenizer.token_texts[id] != std::string_view(buf, n)) return fail(EngineError::VocabMismatch);
    }
    return {};
}

}  // namespace orvo

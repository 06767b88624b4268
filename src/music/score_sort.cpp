/*
 * Instantiates the stack-buffered stable sort for each score list. Tempos, pedals and program
 * changes are ordered by tick, and notes by start.
 */
#include "music/score_sort.h"

namespace orvo {

void sort_tempos_by_tick(std::span<TempoChange> tempos) {
    stable_sort_in_place(tempos.data(), tempos.size(),
                         [](const TempoChange& a, const TempoChange& b) { return a.tick < b.tick; });
}

void sort_pedals_by_tick(std::span<PedalEvent> pedals) {
    stable_sort_in_place(pedals.data(), pedals.size(),
                         [](const PedalEvent& a, const PedalEvent& b) { return a.tick < b.tick; });
}

void sort_programs_by_tick(std::span<ProgramChange> programs) {
    stable_sort_in_place(programs.data(), programs.size(),
                         [](const ProgramChange& a, const ProgramChange& b) { return a.tick < b.tick; });
}

void sort_notes_by_start(std::span<MidiNote> notes) {
    stable_sort_in_place(notes.data(), notes.size(),
                         [](const MidiNote& a, const MidiNote& b) { return a.start < b.start; });
}

// Sorts indices, not notes. Equal starts fall back to end, and notes equal in both keys keep their
// order in `positions`.
void sort_note_order(std::span<uint64_t> positions, std::span<const MidiNote> notes) {
    const MidiNote* n = notes.data();
    stable_sort_in_place(positions.data(), positions.size(), [n](uint64_t a, uint64_t b) {
        if (n[a].start != n[b].start) return n[a].start < n[b].start;
        return n[a].end < n[b].end;
    });
}

}  // namespace orvo

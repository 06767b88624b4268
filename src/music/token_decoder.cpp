/*
 * Rebuilds a score from token ids in two passes over one index, and both passes advance the same
 * millisecond clock at each time marker. The prefix pass gives each announced instrument a program
 * change and a channel. The note pass reads note, onset and duration triples and drum and onset
 * pairs. Notes are then sorted stably by start.
 */
#include "music/token_decoder.h"

#include <array>
#include <new>

#include "music/score_sort.h"
#include "music/vocabulary.h"

namespace orvo {

Result<MidiScore> decode_music_tokens(std::span<const uint32_t> ids) try {
    MidiScore score;
    // 500 ticks per quarter at 500,000 us per quarter makes one tick one millisecond, so the times
    // below are stored directly as ticks.
    score.tpb = 500;
    score.tempos.push_back({0, 500000});

    // Instruments 0-9 and, at index 10, the drum kit.
    std::array<bool, aria::kInstrumentCount + 1> announced{};
    std::array<uint8_t, aria::kInstrumentCount + 1> channel{};
    uint8_t next_channel = 0;
    int64_t time = 0;

    // 1. Prefix: instrument announcements until the first id of 39 or more.
    size_t i = 0;
    for (; i < ids.size(); ++i) {
        // Pitched instruments skip the drum channel, which is kept for the drum kit.
        if (next_channel == aria::kDrumChannel) next_channel = aria::kDrumChannel + 1;
        const uint32_t id = ids[i];
        if (id >= aria::kFirstNote) break;
        if (id == aria::kTime) {
            time += aria::kWindowMs;
        } else if (id >= aria::kInstrumentPrefix && id < aria::kDrumPrefix) {
            const uint32_t k = id - aria::kInstrumentPrefix;
            // A repeated announcement is ignored, so an instrument keeps its first channel.
            if (!announced[k]) {
                score.instruments.push_back({0, next_channel, aria::kInstrumentProgram[k]});
                channel[k] = next_channel++;
                announced[k] = true;
            }
        } else if (id == aria::kDrumPrefix && !announced[aria::kInstrumentCount]) {
            score.instruments.push_back({0, aria::kDrumChannel, 0});
            channel[aria::kInstrumentCount] = aria::kDrumChannel;
            announced[aria::kInstrumentCount] = true;
        }
    }

    // 2. Notes: a window of three ids slides one id at a time.
    for (; i < ids.size(); ++i) {
        const uint32_t a = ids[i];
        const bool has_b = i + 1 < ids.size(), has_c = i + 2 < ids.size();
        if (a == aria::kTime) {
            time += aria::kWindowMs;
        } else if (aria::is_note(a)) {
            // An incomplete pattern skips only this id, and the window moves on by one. Notes of
            // unannounced instruments are dropped.
            if (!has_c || !aria::is_onset(ids[i + 1]) || !aria::is_duration(ids[i + 2])) continue;
            const aria::NoteParts p = aria::note_parts(a);
            if (!announced[p.instrument]) continue;
            // Onset and duration ids count 10 ms steps from their first id. An onset 25 ids past
            // the first lands 250 ms into the current window.
            const int64_t start = time + int64_t{ids[i + 1] - aria::kFirstOnset} * 10;
            const int64_t end = start + int64_t{ids[i + 2] - aria::kFirstDuration} * 10;
            score.notes.push_back({static_cast<uint8_t>(p.pitch), start, end, static_cast<uint8_t>(p.velocity),
                                   channel[p.instrument]});
        } else if (aria::is_drum(a)) {
            if (!has_b || !aria::is_onset(ids[i + 1]) || !announced[aria::kInstrumentCount]) continue;
            const int64_t start = time + int64_t{ids[i + 1] - aria::kFirstOnset} * 10;
            // Drums get a pitch 35 above their index, a fixed 10 ms length and velocity 60.
            score.notes.push_back({static_cast<uint8_t>(a - aria::kFirstDrum + 35), start, start + 10, 60,
                                   channel[aria::kInstrumentCount]});
        }
    }

    // 3-4.
    sort_notes_by_start(score.notes);
    if (score.instruments.empty()) score.instruments.push_back({0, 0, 0});
    return score;
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

}  // namespace orvo

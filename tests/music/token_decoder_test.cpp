// The token decoder: channels of announced instruments, time windows, the sliding window over
// malformed stretches, drums, and the end of the list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "music/token_decoder.h"
#include "music/vocabulary.h"

namespace orvo {
namespace {

using Ids = std::vector<uint32_t>;

// Renders each announced instrument as channel:program, separated by single spaces, in the order
// the decoder lists them. An empty list gives an empty string.
std::string programs_of(const MidiScore& s) {
    std::string out;
    for (const ProgramChange& p : s.instruments)
        out += (out.empty() ? "" : " ") + std::to_string(p.channel) + ":" + std::to_string(p.program);
    return out;
}
// Renders each note as pitch@start-end/velocity/channel, so a whole score compares as one string.
std::string notes_of(const MidiScore& s) {
    std::string out;
    for (const MidiNote& n : s.notes)
        out += (out.empty() ? "" : " ") + std::to_string(n.pitch) + "@" + std::to_string(n.start) + "-" +
               std::to_string(n.end) + "/" + std::to_string(n.velocity) + "/" + std::to_string(n.channel);
    return out;
}

// These are prefix ids for three instruments. The cases show them decoding to program 0, program
// 73, and the drum channel 9 with program 0.
constexpr uint32_t kPiano = 6, kPipe = 14, kDrums = 16;
// Builds a note on instrument 0. The last argument is a velocity bin, and the cases show bins 8
// and 12 decoding to velocities 80 and 120, ten per bin.
uint32_t piano(uint32_t pitch, uint32_t bin) { return aria::note_id(0, pitch, bin); }
uint32_t on(uint32_t ms) { return aria::onset_id(ms); }
uint32_t dur(uint32_t ms) { return aria::duration_id(ms); }

TEST(TokenDecoder, Cases) {
    struct Case {
        const char* what;
        Ids ids;
        const char* programs;
        const char* notes;
    };
    // Ends are onset plus duration: on(20) with dur(20) gives 20-40. Even with no ids, channel 0
    // with program 0 is announced.
    const Case cases[] = {
        {"no ids", {}, "0:0", ""},
        {"prefix only", {kPiano, kDrums, kPipe, 0}, "0:0 9:0 1:73", ""},
        {"notes without a prefix are dropped", {0, piano(60, 8), on(0), dur(100)}, "0:0", ""},
        {"ten instruments: channels 0-8 and 10; repeats keep their channel",
         {6, 7, 8, 9, 10, 6, 11, 12, 13, 14, 15}, "0:0 1:16 2:24 3:32 4:40 5:48 6:56 7:64 8:73 10:80", ""},
        {"two windows before a note", {kPiano, 0, 5, 5, piano(60, 8), 17239, 16776}, "0:0",
         "60@10120-10620/80/0"},
        {"drum: 10 ms at velocity 60 on channel 9, whatever follows", {kDrums, 0, aria::drum_id(38), on(30), 1},
         "9:0", "38@30-40/60/9"},
        {"drum with its onset last", {kDrums, 0, aria::drum_id(81), on(0)}, "9:0", "81@0-10/60/9"},
        {"complete triple last", {kPiano, 0, piano(61, 0), on(0), dur(0)}, "0:0", "61@0-0/0/0"},
        {"incomplete triple last", {kPiano, 0, piano(61, 3), on(0)}, "0:0", ""},
        {"unknown ids and <U> between groups",
         {kPiano, 0, piano(60, 8), on(0), dur(10), 3, 20000, 99999, piano(62, 12), on(20), dur(20)}, "0:0",
         "60@0-10/80/0 62@20-40/120/0"},
        {"decoding picks up after a malformed stretch",
         {kPiano, 0, piano(60, 8), dur(10), on(0), piano(62, 8), on(50), dur(10)}, "0:0", "62@50-60/80/0"},
        {"instrument announced after the first note gets no channel",
         {kPiano, 0, piano(60, 8), on(0), dur(10), 7, aria::note_id(1, 60, 8), on(0), dur(10)}, "0:0",
         "60@0-10/80/0"},
        {"notes come out in start order, ties in id order",
         {kPiano, 0, piano(60, 8), on(500), dur(10), piano(61, 8), on(100), dur(10), piano(62, 8), on(100), dur(20)},
         "0:0", "61@100-110/80/0 62@100-120/80/0 60@500-510/80/0"},
    };
    // Every case must decode. The checks after the two string comparisons pin the fixed parts of
    // any decoded score.
    for (const Case& c : cases) {
        auto s = decode_music_tokens(c.ids);
        ASSERT_TRUE(s.has_value()) << c.what;
        EXPECT_EQ(programs_of(*s), c.programs) << c.what;
        EXPECT_EQ(notes_of(*s), c.notes) << c.what;
        // 500 ticks per beat at 500000 microseconds per beat make one tick 1000 microseconds, so
        // the tick values in notes_of equal milliseconds.
        EXPECT_EQ(s->tpb, 500u);
        ASSERT_EQ(s->tempos.size(), 1u);
        EXPECT_EQ(s->tempos[0].usec, 500000u);
        EXPECT_TRUE(s->pedals.empty());
        EXPECT_EQ(s->length_s, 0.0);
    }
}

}  // namespace
}  // namespace orvo

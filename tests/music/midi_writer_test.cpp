// The MIDI writer: exact bytes of small scores, note tidying (merge, clip, drop), event order
// within a tick, variable-length numbers, and files that read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "music/midi_reader.h"
#include "music/midi_writer.h"
#include "music/token_decoder.h"
#include "midi_bytes.h"

namespace orvo {
namespace {

std::string hex(const std::string& b) {
    // Bytes are printed as uppercase hex pairs separated by single spaces.
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : b) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// A decoder-like score: tpb 500, one tempo, one program change on channel 0.
MidiScore base_score() {
    MidiScore s;
    s.tpb = 500;
    s.tempos = {{0, 500000}};
    s.instruments = {{0, 0, 0}};
    return s;
}

// The track's event bytes after the 22-byte header, without the end-of-track event.
std::string events_hex(const MidiScore& s) {
    auto bytes = encode_midi_file(s);
    EXPECT_TRUE(bytes.has_value());
    // The first 22 bytes are the 14-byte "MThd" header plus the 8-byte "MTrk" tag and length, and
    // the last 4 are "00 FF 2F 00", so only the events between them are kept.
    return hex(bytes->substr(22, bytes->size() - 26));
}

TEST(MidiWriter, EmptyScoreIsThe36ByteFile) {
    auto score = decode_music_tokens({});
    ASSERT_TRUE(score.has_value());
    auto bytes = encode_midi_file(*score);
    ASSERT_TRUE(bytes.has_value());
    // 14 header bytes with division 0x01F4 = 500, then an 8-byte track header claiming 0x0E = 14
    // bytes: the tempo, the program change C0 00 and the end-of-track.
    EXPECT_EQ(hex(*bytes),
              "4D 54 68 64 00 00 00 06 00 00 00 01 01 F4 4D 54 72 6B 00 00 00 0E 00 FF 51 03 07 A1 20 00 C0 00 00 FF "
              "2F 00");
}

TEST(MidiWriter, NoteTidyingAndEventOrder) {
    struct Case {
        const char* what;
        std::vector<MidiNote> notes;
        const char* events;  // after the tempo and program change of every case
    };
    const char* head = "00 90 3C ";
    (void)head;
    // Each note is {pitch, start, end, velocity, channel}, and every off is written as a note-on
    // with velocity 0. An end of 800 is delta 86 20 (6 * 128 + 32). A note cut at 400 (83 10) has
    // its off written before the new on at that tick. Note-ons of one tick go by rising velocity,
    // 30 before 90.
    const Case cases[] = {
        {"one note: note-on before the tick-0 tempo and program",
         {{60, 0, 100, 70, 0}},
         "00 90 3C 46 00 FF 51 03 07 A1 20 00 C0 00 64 90 3C 00"},
        {"equal starts merge to the latest end and its velocity",
         {{60, 0, 500, 40, 0}, {60, 0, 800, 90, 0}},
         "00 90 3C 5A 00 FF 51 03 07 A1 20 00 C0 00 86 20 90 3C 00"},
        {"equal starts and ends take the larger velocity",
         {{60, 0, 500, 90, 0}, {60, 0, 500, 40, 0}},
         "00 90 3C 5A 00 FF 51 03 07 A1 20 00 C0 00 83 74 90 3C 00"},
        {"a sounding note is cut at the next start; the off comes first",
         {{60, 0, 1000, 50, 0}, {60, 400, 600, 50, 0}},
         "00 90 3C 32 00 FF 51 03 07 A1 20 00 C0 00 83 10 90 3C 00 00 90 3C 32 81 48 90 3C 00"},
        {"an empty note is not written", {{60, 100, 100, 50, 0}}, "00 FF 51 03 07 A1 20 00 C0 00"},
        {"velocity 0: two note-ons of velocity 0",
         {{60, 10, 20, 0, 0}},
         "00 FF 51 03 07 A1 20 00 C0 00 0A 90 3C 00 0A 90 3C 00"},
        {"note-ons of one tick by rising velocity",
         {{60, 0, 10, 90, 0}, {62, 0, 10, 30, 1}},
         "00 91 3E 1E 00 90 3C 5A 00 FF 51 03 07 A1 20 00 C0 00 0A 90 3C 00 00 91 3E 00"},
        {"note-offs of one tick in order of their pairs' first appearance",
         {{64, 0, 50, 80, 0}, {60, 10, 50, 80, 0}, {64, 50, 60, 80, 0}},
         "00 90 40 50 00 FF 51 03 07 A1 20 00 C0 00 0A 90 3C 50 28 90 40 00 00 90 3C 00 00 90 40 50 0A 90 40 00"},
        {"deltas of 128, 200 and 1000",
         {{60, 128, 328, 1, 0}, {61, 1328, 1329, 1, 0}},
         "00 FF 51 03 07 A1 20 00 C0 00 81 00 90 3C 01 81 48 90 3C 00 87 68 90 3D 01 01 90 3D 00"},
    };
    for (const Case& c : cases) {
        MidiScore s = base_score();
        s.notes = c.notes;
        EXPECT_EQ(events_hex(s), c.events) << c.what;
    }
}

TEST(MidiWriter, PedalsAndTrackLength) {
    MidiScore s = base_score();
    // Pedal on is written as controller 64 with value 127 and off as value 0, whatever the stored
    // values are; the deltas are 5 and then 4.
    s.pedals = {{5, 2, true, 90}, {9, 2, false, 10}};
    auto bytes = encode_midi_file(s);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(hex(bytes->substr(22)), "00 FF 51 03 07 A1 20 00 C0 00 05 B2 40 7F 04 B2 40 00 00 FF 2F 00");
    // The four big-endian track-length bytes at offsets 18 to 21 must count every byte after the
    // 22-byte preamble, end-of-track included.
    const uint32_t len = (uint8_t((*bytes)[18]) << 24) | (uint8_t((*bytes)[19]) << 16) |
                         (uint8_t((*bytes)[20]) << 8) | uint8_t((*bytes)[21]);
    EXPECT_EQ(len, bytes->size() - 22);
}

TEST(MidiWriter, VariableLengthNumbers) {
    // 128 needs two bytes (81 00) and 16384 three; 0xFFFFFFFF takes five, and 0x100000005 comes
    // out as "05", so only the low 32 bits are encoded.
    const std::pair<uint64_t, const char*> cases[] = {{0, "00"},       {127, "7F"},          {128, "81 00"},
                                                      {200, "81 48"},  {1000, "87 68"},      {16383, "FF 7F"},
                                                      {16384, "81 80 00"}, {0xFFFFFFFF, "8F FF FF FF 7F"},
                                                      {0x100000005, "05"}};
    for (auto [v, want] : cases) {
        std::string out;
        append_vlq(out, v);
        EXPECT_EQ(hex(out), want) << v;
    }
}

TEST(MidiWriter, WrittenFilesReadBack) {
    MidiScore s = base_score();
    // A second program change puts channel 9 on the score, at tick 0.
    s.instruments.push_back({0, 9, 0});
    // The two 60s starting at 400 merge into 400-600 with velocity 70, and that start cuts the
    // first 60 at 400.
    s.notes = {{60, 0, 1000, 50, 0}, {60, 400, 600, 70, 0}, {38, 400, 410, 60, 9}, {60, 400, 500, 90, 0}};
    auto bytes = encode_midi_file(s);
    ASSERT_TRUE(bytes.has_value());
    auto back = parse_midi_file(test::span_of(*bytes));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->notes.size(), 3u);
    EXPECT_EQ(back->notes[0].end, 400);   // cut at the next start
    EXPECT_EQ(back->notes[1].pitch, 38);  // ended before the merged 60 at tick 410
    EXPECT_EQ(back->notes[2].end, 600);   // merged: latest end, its velocity
    EXPECT_EQ(back->notes[2].velocity, 70);
    EXPECT_EQ(back->tpb, 500u);
}

}  // namespace
}  // namespace orvo

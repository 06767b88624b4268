// The MIDI file reader: header and chunk rules, running status, note pairing, pedals,
// tempo and the phrase length, and every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "music/midi_reader.h"
#include "music/midi_writer.h"
#include "music/phrase_encoder.h"
#include "music/token_decoder.h"
#include "midi_bytes.h"

namespace orvo {
namespace {

using test::Bytes;
using test::midi_file;
using test::Track;

// Compact dumps of a score's lists: "pitch@start-end/velocity/channel" per note.
std::string notes_of(const MidiScore& s) {
    // Notes are listed in the score's own order, so the expected strings check the order as well
    // as the fields.
    std::string out;
    for (const MidiNote& n : s.notes) {
        if (!out.empty()) out += " ";
        out += std::to_string(n.pitch) + "@" + std::to_string(n.start) + "-" + std::to_string(n.end) + "/" +
               std::to_string(n.velocity) + "/" + std::to_string(n.channel);
    }
    return out;
}
std::string tempos_of(const MidiScore& s) {
    std::string out;
    // Tempos are joined as "tick:usec" with single spaces between them.
    for (const TempoChange& t : s.tempos) out += (out.empty() ? "" : " ") + std::to_string(t.tick) + ":" + std::to_string(t.usec);
    return out;
}

Result<MidiScore> parse(const Bytes& b) { return parse_midi_file(b); }

// The bytes are held as a function so each case builds its own file when the loop runs.
struct ErrorCase {
    const char* what;
    std::function<Bytes()> bytes;
    EngineError error;
};

TEST(MidiReader, Refusals) {
    // "13 bytes" is the 14-byte header minus one. Division 0xE728 has its high bit set, which
    // Standard MIDI uses for SMPTE timing; it is refused with UnsupportedTiming before any chunk
    // is read, so a broken chunk after it still gives that error. A fifth delta byte and a fifth
    // meta-length byte are both BadMidi.
    const ErrorCase cases[] = {
        {"13 bytes", [] { Bytes b = midi_file({}, 96); b.pop_back(); return b; }, EngineError::BadMidi},
        {"no MThd", [] { Bytes b = midi_file({}, 96); b[0] = 'X'; return b; }, EngineError::BadMidi},
        {"SMPTE division, no chunk", [] { return midi_file({}, 0xE728, 3); }, EngineError::UnsupportedTiming},
        {"SMPTE division before a broken chunk",
         [] { Bytes b = midi_file({}, 0xE728, 1); b.insert(b.end(), {'J', 'U', 'N', 'K', 0, 0, 0, 0}); return b; },
         EngineError::UnsupportedTiming},
        {"division 0", [] { return midi_file({}, 0); }, EngineError::UnsupportedTiming},
        {"chunk other than MTrk",
         [] { Bytes b = midi_file({}, 96, 1); b.insert(b.end(), {'M', 'T', 'x', 'x', 0, 0, 0, 0}); return b; },
         EngineError::BadMidi},
        {"data byte first", [] { return midi_file({Track().raw({0x00, 0x3C, 0x40})}); }, EngineError::BadMidi},
        {"delta time at the end", [] { return midi_file({Track().on(0, 60, 100).raw({0x81})}); }, EngineError::BadMidi},
        {"delta time then nothing", [] { return midi_file({Track().on(0, 60, 100).raw({0x00})}); }, EngineError::BadMidi},
        {"five-byte delta", [] { return midi_file({Track().raw({0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x90, 60, 1})}); },
         EngineError::BadMidi},
        {"velocity missing", [] { return midi_file({Track().raw({0x00, 0x90, 0x3C})}); }, EngineError::BadMidi},
        {"meta length past the end", [] { return midi_file({Track().raw({0x00, 0xFF, 0x01, 0x05, 'a'})}); },
         EngineError::BadMidi},
        {"meta type missing", [] { return midi_file({Track().raw({0x00, 0xFF})}); }, EngineError::BadMidi},
        {"meta length of five bytes",
         [] { return midi_file({Track().raw({0x00, 0xFF, 0x01, 0x80, 0x80, 0x80, 0x80, 0x00})}); }, EngineError::BadMidi},
    };
    for (const ErrorCase& c : cases) {
        // Each case is parsed once; the message names the case if it is accepted or gives the
        // wrong error.
        auto r = parse(c.bytes());
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
}

TEST(MidiReader, MinimalFileGetsTheDefaults) {
    // "MThd", length 6, format 0, 0 tracks, division 96: exactly 14 bytes.
    const Bytes b = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 0, 0, 96};
    auto s = parse(b);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->tpb, 96u);
    // With no tempo event the score still gets 500,000 us per beat at tick 0, and one instrument
    // with program 0.
    EXPECT_EQ(tempos_of(*s), "0:500000");
    ASSERT_EQ(s->instruments.size(), 1u);
    EXPECT_EQ(s->instruments[0].program, 0);
    EXPECT_TRUE(s->pedals.empty());
    EXPECT_TRUE(s->notes.empty());
    EXPECT_EQ(s->length_s, 0.0);
}

struct NoteCase {
    const char* what;
    std::function<Bytes()> bytes;
    const char* notes;
};

// One off closes every open note of its pitch and channel, as in "two ons, one off". A note opened
// at the same tick as the off stays open, so in the fourth case the off at tick 100 closes only
// the tick-0 note. Zero-length notes, notes still open at the end of their track, and offs on
// another channel or in another track end no note and add nothing.
TEST(MidiReader, Notes) {
    // After a meta event the running status 0x90 still applies, so "10 3C 00" is an off at tick
    // 16. Data byte 0xC0 keeps only its low seven bits, 0x40 = 64. Delta FF FF FF 7F is 0x0FFFFFFF
    // = 268,435,455. Header bytes past the sixth are skipped, and a header length past the file's
    // end gives an empty score.
    const NoteCase cases[] = {
        {"on then off", [] { return midi_file({Track().on(0, 60, 100).off(480, 60)}); }, "60@0-480/100/0"},
        {"off written as velocity 0", [] { return midi_file({Track().on(0, 60, 100).on(480, 60, 0)}); },
         "60@0-480/100/0"},
        {"two ons, one off", [] { return midi_file({Track().on(0, 60, 90).on(100, 60, 80).off(100, 60)}); },
         "60@0-200/90/0 60@100-200/80/0"},
        {"on and off at one tick", [] { return midi_file({Track().on(100, 60, 90).off(0, 60)}); }, ""},
        {"the note of the off's tick stays open",
         [] { return midi_file({Track().on(0, 60, 90).on(100, 60, 80).off(0, 60).off(200, 60)}); },
         "60@0-100/90/0 60@100-300/80/0"},
        {"open at the end of its track", [] { return midi_file({Track().on(0, 60, 90)}); }, ""},
        {"off in another track", [] { return midi_file({Track().on(0, 60, 90), Track().off(100, 60)}); }, ""},
        {"channels are apart", [] { return midi_file({Track().on(0, 60, 90, 9).off(10, 60, 1).off(10, 60, 9)}); },
         "60@0-20/90/9"},
        {"running status survives a meta event",
         [] { return midi_file({Track().raw({0x00, 0x90, 0x3C, 0x64, 0x00, 0xFF, 0x01, 0x00, 0x10, 0x3C, 0x00})}); },
         "60@0-16/100/0"},
        {"events after end of track are read",
         [] { return midi_file({Track().ev(0, {0xFF, 0x2F, 0x00}).on(0, 61, 50).off(5, 61)}); }, "61@0-5/50/0"},
        {"a set high bit in a data byte counts as its low bits",
         [] { return midi_file({Track().raw({0x00, 0x90, 0x3C, 0xC0}).off(7, 60)}); }, "60@0-7/64/0"},
        {"sysex running past the end ends the track",
         [] { return midi_file({Track().on(0, 60, 100).off(3, 60).raw({0x00, 0xF0, 0x20, 0x01})}); }, "60@0-3/100/0"},
        {"sysex keeps the running status",
         [] { return midi_file({Track().on(0, 60, 100).raw({0x00, 0xF0, 0x01, 0xF7, 0x04, 0x3C, 0x00})}); },
         "60@0-4/100/0"},
        {"largest delta time",
         [] { return midi_file({Track().on(0, 60, 100).raw({0xFF, 0xFF, 0xFF, 0x7F, 0x80, 0x3C, 0x00})}); },
         "60@0-268435455/100/0"},
        {"header of 10 bytes", [] { return midi_file({Track().on(0, 60, 1).off(1, 60)}, 480, -1, 10); }, "60@0-1/1/0"},
        {"header pointing past the end", [] { return midi_file({}, 480, 1, 1000); }, ""},
        {"one announced track, two chunks",
         [] { return midi_file({Track().on(0, 60, 1).off(1, 60), Track().on(0, 61, 1).off(1, 61)}, 480, 1); },
         "60@0-1/1/0"},
        {"three announced tracks, one chunk", [] { return midi_file({Track().on(0, 60, 1).off(1, 60)}, 480, 3); },
         "60@0-1/1/0"},
        {"chunk length beyond the file",
         [] {
             Bytes b = midi_file({Track().on(0, 60, 1).off(1, 60)});
             // Byte 21 is the last of the four length bytes after "MThd", its six header bytes and
             // "MTrk" (14 + 4 + 3); 0x7F claims more bytes than follow, and the reader keeps what
             // the file holds.
             b[21] = 0x7F;  // low byte of the track length
             return b;
         },
         "60@0-1/1/0"},
        {"notes merged across tracks in start order",
         [] { return midi_file({Track().on(10, 62, 1).off(10, 62), Track().on(5, 61, 2).off(30, 61)}); },
         "61@5-35/2/0 62@10-20/1/0"},
        {"a chord keeps the order in which its notes ended",
         [] { return midi_file({Track().on(0, 64, 1).on(0, 60, 2).off(10, 60).off(0, 64)}); },
         "60@0-10/2/0 64@0-10/1/0"},
    };
    // Only the announced number of tracks is read, and fewer chunks than announced is accepted;
    // notes from all tracks are merged by start tick, and a chord keeps the order in which its
    // notes ended.
    for (const NoteCase& c : cases) {
        auto s = parse(c.bytes());
        ASSERT_TRUE(s.has_value()) << c.what << ": " << error_name(s.error());
        EXPECT_EQ(notes_of(*s), c.notes) << c.what;
    }
}

TEST(MidiReader, PedalsProgramsAndTempos) {
    // Ticks add up across the track: pedals at 0 and 10, then the program change and both tempo
    // events at 15.
    auto s = parse(midi_file({Track()
                                  .pedal(0, 63)
                                  .pedal(10, 64, 3)
                                  .program(5, 41, 2)
                                  .ev(0, {0xFF, 0x51, 0x04, 0x07, 0xA1, 0x20, 0x00})  // length 4: passed over
                                  .raw({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20})
                                  .ev(0, {0xB0, 7, 100})}));  // another controller: passed over
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->pedals.size(), 2u);
    // Controller 64 counts as on from value 64 up, so 63 is off; the raw value is kept alongside
    // the flag.
    EXPECT_FALSE(s->pedals[0].on);
    EXPECT_EQ(s->pedals[0].value, 63);
    EXPECT_TRUE(s->pedals[1].on);
    EXPECT_EQ(s->pedals[1].value, 64);
    EXPECT_EQ(s->pedals[1].channel, 3);
    EXPECT_EQ(s->pedals[1].tick, 10);
    // The one program change takes the place of the default instrument rather than being added to
    // it.
    ASSERT_EQ(s->instruments.size(), 1u);
    EXPECT_EQ(s->instruments[0].tick, 15);
    EXPECT_EQ(s->instruments[0].channel, 2);
    EXPECT_EQ(s->instruments[0].program, 41);
    // Only the 3-byte tempo is kept, and since one exists no default tempo at tick 0 is added.
    EXPECT_EQ(tempos_of(*s), "15:500000");
}

TEST(MidiReader, PhraseLength) {
    struct Case {
        const char* what;
        std::vector<Track> tracks;
        double length_s;
        const char* tempos;
    };
    // The length runs to the last event's tick through the tempo map; at 480 ticks per beat, 960
    // ticks at 500,000 us is 2 * 0.5 = 1.0 s, and 480 ticks at 0.5 s plus 480 at 1.0 s is 1.5 s.
    // Two tempos at one tick are both kept in track order, and the later one (1,000,000 us)
    // governs, giving 2.0 s.
    const Case cases[] = {
        {"no tempo: 500,000 us", {Track().on(0, 60, 1).off(960, 60)}, 1.0, "0:500000"},
        {"600,000 at tick 0", {Track().tempo(0, 600000).on(0, 60, 1).off(960, 60)}, 1.2, "0:600000"},
        {"1,000,000 from tick 480", {Track().on(0, 60, 1).tempo(480, 1000000).off(480, 60)}, 1.5, "480:1000000"},
        {"a tempo at the last tick changes nothing", {Track().on(0, 60, 1).off(960, 60).tempo(0, 2000000)}, 1.0,
         "960:2000000"},
        {"the later of two tempos at one tick governs",
         {Track().tempo(0, 250000).on(0, 60, 1).off(960, 60), Track().tempo(0, 1000000)}, 2.0, "0:250000 0:1000000"},
        {"meta events count for the length", {Track().ev(960, {0xFF, 0x2F, 0x00})}, 1.0, "0:500000"},
    };
    for (const Case& c : cases) {
        auto s = parse(midi_file(c.tracks));
        ASSERT_TRUE(s.has_value()) << c.what;
        EXPECT_DOUBLE_EQ(s->length_s, c.length_s) << c.what;
        EXPECT_EQ(tempos_of(*s), c.tempos) << c.what;
    }
}

}  // namespace
}  // namespace orvo

namespace orvo {
namespace {

// Seeded damage to a file with every kind of event: the reader either refuses it or returns a
// score that keeps the reader's invariants, and the rest of the chain (encoder, decoder,
// writer) copes with whatever it returns. Run under the sanitizers as well.
TEST(MidiReader, DamagedFilesKeepTheInvariants) {
    // The file holds a tempo, a program change, pedals, notes on two channels, a sysex and an
    // end-of-track, so edits can land in every kind of event.
    const test::Bytes good = test::midi_file(
        {test::Track().tempo(0, 400000).program(0, 41, 1).pedal(0, 100, 1).on(0, 60, 90, 1).on(10, 64, 70, 1)
             .ev(0, {0xF0, 0x02, 0x01, 0xF7}).off(100, 60, 1).pedal(5, 0, 1).off(50, 64, 1),
         test::Track().on(20, 38, 100, 9).off(10, 38, 9).ev(0, {0xFF, 0x2F, 0x00})});
    // A fixed seed makes every run apply the same 3000 damaged variants.
    std::mt19937 rng(17);
    for (int round = 0; round < 3000; ++round) {
        test::Bytes b = good;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % b.size();
            // Each edit overwrites one byte, cuts the file at that point, or inserts a random byte
            // there.
            switch (rng() % 3) {
                case 0: b[at] = static_cast<uint8_t>(rng()); break;
                case 1: b.resize(at); break;
                default: b.insert(b.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng()));
            }
            // The file is kept non-empty so the next `rng() % b.size()` never divides by zero.
            if (b.empty()) b.push_back(0);
        }
        auto s = parse_midi_file(b);
        // A refusal is an accepted outcome; only accepted scores must keep the invariants.
        if (!s) continue;
        ASSERT_FALSE(s->tempos.empty());
        ASSERT_FALSE(s->instruments.empty());
        ASSERT_GE(s->tpb, 1u);
        ASSERT_TRUE(std::isfinite(s->length_s));
        // Every kept note has a positive length, and the notes are in non-decreasing start order.
        for (size_t i = 0; i < s->notes.size(); ++i) {
            ASSERT_GT(s->notes[i].end, s->notes[i].start);
            if (i > 0) {
                ASSERT_LE(s->notes[i - 1].start, s->notes[i].start);
            }
        }
        MidiScore copy = *s;
        auto ids = encode_phrase(copy, phrase_limit_ms(copy.length_s));
        // The encoder may refuse the score, but anything it encodes must decode and then be
        // written as a MIDI file.
        if (!ids) continue;
        auto back = decode_music_tokens(*ids);
        ASSERT_TRUE(back.has_value());
        ASSERT_TRUE(encode_midi_file(*back).has_value());
    }
}

}  // namespace
}  // namespace orvo

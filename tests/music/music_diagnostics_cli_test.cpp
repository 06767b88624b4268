// `orvo music notes` and `orvo music tokens` through the real binary on generated MIDI files:
// the exact JSON, the --out and --ids forms, and the exits of broken input and bad words.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "midi_bytes.h"
#include "support/paths.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace orvo {
namespace {

using test::Bytes;
using test::midi_file;
using test::slurp;
using test::Track;

constexpr const char* kDefaults = R"("tempos":[{"tick":0,"usec":500000}],"instruments":[{"tick":0,"channel":0,"program":0}])";

struct Case {
    const char* what;
    std::function<Bytes()> file;
    std::string notes;   // expected stdout of `notes` (without the newline)
    std::string tokens;  // expected stdout of `tokens`
};

// Files on a millisecond grid: tpb 500 at the default tempo makes a tick one millisecond.
Track& ms_note(Track& t, uint32_t delta, uint8_t pitch, uint32_t length, uint8_t channel = 0) {
    return t.on(delta, pitch, 80, channel).off(length, pitch, channel);
}

TEST(MusicDiagnosticsCli, NotesAndTokensOfGeneratedFiles) {
    const Case cases[] = {
        {"minimal 14-byte file",
         [] { return Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 0, 0, 96}; },
         std::string(R"({"tpb":96,"length_s":0,)") + kDefaults + R"(,"pedals":[],"notes":[]})",
         R"({"length_s":0,"prompt_s":1,"ids":[6,0]})"},
        {"running status across a meta event",
         [] { return midi_file({Track().raw({0x00, 0x90, 0x3C, 0x64, 0x00, 0xFF, 0x01, 0x00, 0x10, 0x3C, 0x00})}, 16); },
         std::string(R"({"tpb":16,"length_s":0.5,)") + kDefaults +
             R"(,"pedals":[],"notes":[{"pitch":60,"start":0,"end":16,"velocity":100,"channel":0}]})",
         R"({"length_s":0.5,"prompt_s":1,"ids":[6,0,829,17227,16776]})"},
        {"note on and off at one tick",
         [] { return midi_file({Track().on(480, 60, 100).off(0, 60)}); },
         std::string(R"({"tpb":480,"length_s":0.5,)") + kDefaults + R"(,"pedals":[],"notes":[]})",
         R"({"length_s":0.5,"prompt_s":1,"ids":[6,0]})"},
        {"pedal values 63 and 64 (64 holds the note to 300 ms)",
         [] { return midi_file({Track().pedal(0, 64).on(0, 60, 64).off(100, 60).pedal(200, 63)}, 500); },
         std::string(R"({"tpb":500,"length_s":0.3,)") + kDefaults +
             R"(,"pedals":[{"tick":0,"channel":0,"on":true,"value":64},{"tick":300,"channel":0,"on":false,"value":63}],)"
             R"("notes":[{"pitch":60,"start":0,"end":100,"velocity":64,"channel":0}]})",
         R"({"length_s":0.3,"prompt_s":1,"ids":[6,0,825,17227,16756]})"},
        {"tempo ties across tracks: the later track governs",
         [] {
             return midi_file({Track().tempo(0, 250000).on(0, 60, 80).off(480, 60), Track().tempo(0, 1000000)}, 480);
         },
         R"({"tpb":480,"length_s":1,"tempos":[{"tick":0,"usec":250000},{"tick":0,"usec":1000000}],)"
         R"("instruments":[{"tick":0,"channel":0,"program":0}],"pedals":[],)"
         R"("notes":[{"pitch":60,"start":0,"end":480,"velocity":80,"channel":0}]})",
         R"({"length_s":1,"prompt_s":2,"ids":[6,0,827,17227,16826]})"},
        {"drum keys 34, 35, 81 and 82",
         [] {
             Track t;
             for (uint8_t key : {34, 35, 81, 82}) ms_note(t, 0, key, 10, 9);
             return midi_file({t}, 500);
         },
         std::string(R"({"tpb":500,"length_s":0.04,)") + kDefaults +
             R"(,"pedals":[],"notes":[{"pitch":34,"start":0,"end":10,"velocity":80,"channel":9},)"
             R"({"pitch":35,"start":10,"end":20,"velocity":80,"channel":9},)"
             R"({"pitch":81,"start":20,"end":30,"velocity":80,"channel":9},)"
             R"({"pitch":82,"start":30,"end":40,"velocity":80,"channel":9}]})",
         R"({"length_s":0.04,"prompt_s":1,"ids":[6,16,0,3,17227,16679,17228,16725,17229,3,17230]})"},
        {"notes at 0, 4999 and 5000 ms",
         [] {
             return midi_file({Track().on(0, 60, 80).off(10, 60).on(4989, 61, 80).on(1, 62, 80).off(9, 61).off(1, 62)},
                              500);
         },
         "",
         R"({"length_s":5.01,"prompt_s":6,"ids":[6,0,827,17227,16727,840,17726,16727,5,853,17227,16727]})"},
        {"every note past the limit",
         [] {
             // The first tempo record sets 16.7 s per tick from tick 10; the note before it
             // counts at that tempo for the prompt but at 0.5 s per tick for the length.
             return midi_file({Track().on(5, 60, 80).off(1, 60).tempo(4, 16777215)}, 1);
         },
         "",
         R"({"length_s":5,"prompt_s":6,"ids":[6,0]})"},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        const std::string path = test::write_test_file(dir, "in.mid", test::as_string(c.file()));
        if (!c.notes.empty()) {
            auto r = test::run_orvo({"music", "notes", path});
            EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
            EXPECT_EQ(r.out, c.notes + "\n") << c.what;
        }
        auto r = test::run_orvo({"music", "tokens", path});
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, c.tokens + "\n") << c.what;
    }
}

TEST(MusicDiagnosticsCli, OutIdsAndFailures) {
    test::TempDir dir;
    const std::string mid = test::write_test_file(
        dir, "in.mid", test::as_string(midi_file({Track().program(0, 25).on(0, 60, 80).off(500, 60)}, 500)));

    // --out: the file holds the JSON without a newline; nothing on standard output.
    auto r = test::run_orvo({"music", "tokens", "--out", dir.file("t.json"), mid});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(dir.file("t.json")), R"({"length_s":0.5,"prompt_s":1,"ids":[8,0,4155,17227,16776]})");

    // notes --ids: the quantized phrase as the reader reads back the decoded file.
    test::write_test_file(dir, "ids.json", R"([8, 0, 4155, "17227", 16776.0])");
    r = test::run_orvo({"music", "notes", "--ids", dir.file("ids.json"), "--out", dir.file("n.json")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(dir.file("n.json")),
              R"({"tpb":500,"length_s":0.5,"tempos":[{"tick":0,"usec":500000}],)"
              R"("instruments":[{"tick":0,"channel":0,"program":24}],"pedals":[],)"
              R"("notes":[{"pitch":60,"start":0,"end":500,"velocity":80,"channel":0}]})");

    struct Failure {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string broken = test::write_test_file(dir, "broken.mid", std::string("MThd\0\0\0\x06\0\0\0", 11));
    const std::string smpte = test::write_test_file(dir, "smpte.mid", test::as_string(midi_file({}, 0xE728)));
    const std::string organless = test::write_test_file(
        dir, "bells.mid", test::as_string(midi_file({Track().program(0, 9).on(0, 60, 80).off(5, 60)})));
    const Failure failures[] = {
        {{"music", "notes", broken}, 1, "error: BadMidi\n"},
        {{"music", "tokens", broken}, 1, "error: BadMidi\n"},
        {{"music", "notes", smpte}, 1, "error: UnsupportedTiming\n"},
        {{"music", "tokens", organless}, 1, "error: NoNotes\n"},
        {{"music", "tokens", dir.file("missing.mid")}, 1, "error: FileNotFound\n"},
        {{"music", "tokens", dir.path()}, 1, "error: IsDir\n"},
        {{"music", "notes", "--ids", dir.file("t.json"), "x"}, 1, "error: UnexpectedToken\n"},
        {{"music", "tokens", "--out", "x.json"}, 1, "error: tokens needs IN.mid\n"},
        {{"music", "notes", "--out", "x.json"}, 1, "error: notes needs IN.mid\n"},
    };
    for (const Failure& f : failures) {
        auto r2 = test::run_orvo(f.args);
        EXPECT_EQ(r2.status, f.status) << f.args[2];
        EXPECT_EQ(r2.err, f.err) << f.args[2];
        EXPECT_EQ(r2.out, "") << f.args[2];
    }
    // A word standing last is the input: "tokens IN.mid --out" reads a file named "--out".
    auto last = test::run_orvo({"music", "tokens", mid, "--out"});
    EXPECT_EQ(last.status, 1);
    EXPECT_EQ(last.err, "error: FileNotFound\n");
}

TEST(MusicDiagnosticsCli, InputsThatCannotBlock) {
    // A FIFO nobody writes to is refused by its kind instead of hanging the command; a file
    // above the 16 MiB cap (sparse) by its size, before it is read.
    test::TempDir dir;
    const std::string fifo = dir.file("pipe.mid");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = test::write_test_file(dir, "huge.mid", "");
    std::filesystem::resize_file(huge, (16u << 20) + 1);
    const std::string ids = test::write_test_file(dir, "huge.json", "[0]");
    std::filesystem::resize_file(ids, (16u << 20) + 1);
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    const Case cases[] = {
        {{"music", "tokens", fifo}, "error: NotAFile\n"},
        {{"music", "notes", fifo}, "error: NotAFile\n"},
        {{"music", "tokens", huge}, "error: InputFileTooLarge\n"},
        {{"music", "notes", "--ids", ids, "x"}, "error: InputFileTooLarge\n"},
    };
    for (const Case& c : cases) {
        test::RunSpec spec;
        spec.argv = {"/usr/bin/timeout", "-s", "KILL", "60", test::orvo_binary()};
        spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
        auto r = test::run_process(spec);
        EXPECT_EQ(r.status, 1) << c.args[2];
        EXPECT_EQ(r.err, c.err) << c.args[2];
    }
    test::ProcessOutcome r;
    // Writing the JSON to a FIFO without a reader is refused instead of waiting for one.
    const std::string mid = test::write_test_file(dir, "in.mid", test::as_string(midi_file({Track().on(0, 60, 80).off(9, 60)})));
    r = test::run_orvo({"music", "tokens", "--out", fifo, mid});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error: "), std::string::npos);
}

}  // namespace
}  // namespace orvo

// One music request against a scripted engine: the refusals and their order, the context
// boundary, the files written and the reply line; then the JSON-lines service around it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "midi_bytes.h"
#include "music/music_request.h"
#include "music/music_service.h"
#include "scripted_engine.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using test::midi_file;
using test::slurp;
using test::ScriptedMusicEngine;
using test::Track;

// A phrase of `notes` piano notes (pitches cycling) all at tick 0, plus `drums` drum notes:
// 2 + 3 x notes ids, or 3 + 3 x notes + 2 x drums with drums.
std::string chord_file(int notes, int drums = 0) {
    Track t;
    for (int i = 0; i < notes; ++i) t.on(0, static_cast<uint8_t>(i % 128), 80);
    for (int i = 0; i < drums; ++i) t.on(0, static_cast<uint8_t>(35 + i), 80, 9);
    for (int p = 0; p < std::min(notes, 128); ++p) t.off(p == 0 ? 100 : 0, static_cast<uint8_t>(p));
    for (int i = 0; i < drums; ++i) t.off(0, static_cast<uint8_t>(35 + i), 9);
    return test::as_string(midi_file({t}, 500));
}

class MusicRequestTest : public ::testing::Test {
protected:
    // Serves `req` and returns the reply text.
    std::string serve(const MusicRequest& req, uint32_t tokens = 16, float temperature = 0.0f, Status* status = nullptr) {
        std::string reply;
        Writer w(&reply);
        MusicServing s{io, engine, random, tokens, temperature, w, &w};
        Status st = handle_music_request(s, req);
        if (status) *status = st;
        else EXPECT_TRUE(st.has_value()) << error_name(st.error());
        return reply;
    }
    MusicRequest request(const std::string& input, const std::string& out = "out") {
        MusicRequest r;
        r.input = input;
        r.output = dir.file(out);
        return r;
    }
    // The last line of a reply text, parsed.
    static nlohmann::json last_line(const std::string& text) {
        std::string t = text.substr(0, text.size() - 1);
        return nlohmann::json::parse(t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1));
    }
    IoContext io;
    ScriptedMusicEngine engine;
    MusicRandom random{5};
    test::TempDir dir;
};

TEST_F(MusicRequestTest, Refusals) {
    const std::string good = test::write_test_file(dir, "good.mid", chord_file(2));
    const std::string empty = test::write_test_file(dir, "empty.mid", "");
    const std::string bells = test::write_test_file(
        dir, "bells.mid", test::as_string(midi_file({Track().program(0, 12).on(0, 60, 80).off(10, 60)})));
    // A FIFO nobody writes to: refused by its kind, never waited on nor read as an empty file.
    const std::string fifo = dir.file("pipe.mid");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Sparse, one byte above the 16 MiB cap: refused by its size before it is read.
    const std::string huge = test::write_test_file(dir, "huge.mid", chord_file(2));
    fs::resize_file(huge, (16u << 20) + 1);
    struct Case {
        const char* what;
        std::string input;
        std::optional<uint32_t> tokens;
        std::optional<float> temperature;
        const char* error;
    };
    const Case cases[] = {
        {"15 tokens, checked before the input", dir.file("missing.mid"), 15, {}, "Invalid tokens or temperature"},
        {"4097 tokens", good, 4097, {}, "Invalid tokens or temperature"},
        {"temperature -0.01", good, {}, -0.01f, "Invalid tokens or temperature"},
        {"temperature 1.31", good, {}, 1.31f, "Invalid tokens or temperature"},
        {"temperature NaN", good, {}, std::nanf(""), "Invalid tokens or temperature"},
        {"missing input", dir.file("missing.mid"), {}, {}, "Input MIDI does not exist"},
        {"a directory", dir.path(), {}, {}, "Input MIDI does not exist"},
        {"a FIFO", fifo, {}, {}, "Input MIDI does not exist"},
        {"a character device", "/dev/null", {}, {}, "Input MIDI does not exist"},
        {"a path cut short by a NUL byte", good + std::string("\0x", 2), {}, {}, "Input MIDI does not exist"},
        {"above the 16 MiB cap", huge, {}, {}, "Input is not a readable MIDI file"},
        {"empty file", empty, {}, {}, "Input is not a readable MIDI file"},
        {"only unsupported instruments", bells, {}, {}, "No notes in the phrase after removing unsupported instruments"},
        {"phrase of 8,001 ids with 192 tokens", test::write_test_file(dir, "long.mid", chord_file(2664, 3)), 192, {},
         "Phrase exceeds model context; use a shorter phrase"},
    };
    for (const Case& c : cases) {
        MusicRequest r = request(c.input);
        r.tokens = c.tokens;
        r.temperature = c.temperature;
        EXPECT_EQ(serve(r), std::string("{\"ok\":false,\"error\":\"") + c.error + "\"}\n") << c.what;
        EXPECT_FALSE(fs::exists(dir.file("out"))) << c.what;  // nothing is created
    }
    EXPECT_TRUE(engine.calls.empty());
}

// The output folder is the user's to name, and may be shared: links planted where the two
// files go are replaced by the new files, never written through (neither to an existing
// target nor to create a missing one), and no temporary file is left behind.
TEST_F(MusicRequestTest, LinksInTheOutputFolderAreReplacedNotFollowed) {
    const std::string input = test::write_test_file(dir, "in.mid", chord_file(2));
    const std::string kept = test::write_test_file(dir, "kept.mid", "precious\n");
    fs::create_directories(dir.file("out"));
    struct Link {
        const char* name;
        std::string target;
    } links[] = {
        {"full.mid", kept},
        {"prompt.mid", dir.file("made-through-link.mid")},  // dangling
    };
    for (const Link& l : links) fs::create_symlink(l.target, dir.file("out/") + l.name);
    const std::string reply = serve(request(input));
    EXPECT_TRUE(last_line(reply)["ok"].get<bool>()) << reply;
    EXPECT_EQ(slurp(kept), "precious\n");
    EXPECT_FALSE(fs::exists(dir.file("made-through-link.mid")));
    for (const Link& l : links) {
        const std::string path = dir.file("out/") + l.name;
        EXPECT_FALSE(fs::is_symlink(path)) << l.name;
        EXPECT_EQ(slurp(path).substr(0, 4), "MThd") << l.name;
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.file("out"))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"full.mid", "prompt.mid"}));
}

TEST_F(MusicRequestTest, ServedRequest) {
    const std::string input = test::write_test_file(dir, "in.mid", chord_file(2));
    MusicRequest r = request(input, "a/b/");
    r.tokens = 20;
    const std::string reply = serve(r, 16, 0.0f);
    // Twenty progress lines, then the reply.
    std::istringstream lines(reply);
    std::string line;
    for (int i = 1; i <= 20; ++i) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, "{\"progress\":" + std::to_string(i) + ",\"total\":20}");
    }
    ASSERT_TRUE(std::getline(lines, line));
    auto j = nlohmann::json::parse(line);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // nlohmann sorts keys; the order on the wire is pinned by the text itself.
    EXPECT_EQ(line.substr(0, line.find(",\"seconds\"")), "{\"ok\":true,\"output\":\"" + dir.file("a/b//full.mid") + "\"");
    EXPECT_NE(line.find(",\"tokens\":20,\"generated\":20,\"prompt_tokens\":8,\"context_limit\":8192,\"tokens_per_second\":"),
              std::string::npos);
    EXPECT_GE(j["seconds"].get<double>(), 0.0);
    EXPECT_FALSE(std::getline(lines, line));
    // prompt.mid is the phrase as the model sees it; full.mid adds the continuation.
    const std::string prompt = slurp(dir.file("a/b/prompt.mid")), full = slurp(dir.file("a/b/full.mid"));
    EXPECT_EQ(prompt.substr(0, 4), "MThd");
    EXPECT_GT(full.size(), prompt.size());
}

TEST_F(MusicRequestTest, Boundaries) {
    // 8,000 ids and 192 tokens fill the context exactly.
    const std::string long_input = test::write_test_file(dir, "long.mid", chord_file(2666));
    MusicRequest r = request(long_input);
    r.tokens = 192;
    auto j = last_line(serve(r));
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["prompt_tokens"], 8000);
    EXPECT_EQ(j["generated"], 192);
    // The accepted extremes.
    const std::string input = test::write_test_file(dir, "in.mid", chord_file(1));
    for (auto [tokens, temperature] : {std::pair<uint32_t, float>{16, 0.0f}, {4096, 1.3f}}) {
        MusicRequest e = request(input);
        e.tokens = tokens;
        e.temperature = temperature;
        EXPECT_EQ(last_line(serve(e))["generated"], tokens);
    }
    // A model whose own context is shorter than 8,192 ids bounds the request.
    engine.context = 40;
    MusicRequest s = request(input);  // 5 ids
    s.tokens = 36;
    EXPECT_EQ(serve(s), "{\"ok\":false,\"error\":\"Phrase exceeds model context; use a shorter phrase\"}\n");
    s.tokens = 35;
    EXPECT_EQ(last_line(serve(s))["context_limit"], 40);
}

TEST_F(MusicRequestTest, EndFirstAndFailures) {
    const std::string input = test::write_test_file(dir, "in.mid", chord_file(3));
    engine.script = [](std::span<float> l, uint32_t, uint64_t) { l[1] = 9.0f; };
    auto j = last_line(serve(request(input)));
    EXPECT_EQ(j["generated"], 1);
    EXPECT_EQ(slurp(dir.file("out/full.mid")), slurp(dir.file("out/prompt.mid")));

    // An output directory that cannot be made: the write's error comes back, no reply.
    test::write_test_file(dir, "file", "x");
    Status st;
    const std::string reply = serve(request(input, "file/sub"), 16, 0.0f, &st);
    EXPECT_FALSE(st.has_value());
    EXPECT_EQ(reply, "");
}

// The service reads its lines from a file descriptor.
class MusicServiceTest : public MusicRequestTest {
protected:
    std::string run(const std::string& input, Status* status = nullptr, Writer* reply = nullptr) {
        const std::string path = test::write_test_file(dir, "stdin", input);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::string out;
        Writer sink(&out);
        Writer& w = reply ? *reply : sink;
        MusicServing s{io, engine, random, 16, 0.0f, w, &w, /*answer_errors=*/true};
        Status st = run_music_service(s, fd);
        ::close(fd);
        if (status) *status = st;
        else EXPECT_TRUE(st.has_value());
        return out;
    }
};

TEST_F(MusicServiceTest, Lines) {
    const std::string input = test::write_test_file(dir, "in.mid", chord_file(1));
    const std::string valid = R"({"input":")" + input + R"(","output":")" + dir.file("o") + R"(","tokens":16})";
    std::string padded = R"({"input":")" + input + R"(","output":")" + dir.file("o") + R"(","x":")";
    padded += std::string(65535 - padded.size() - 2, 'y') + "\"}";
    ASSERT_EQ(padded.size(), 65535u);
    const std::string text = "\n  \t\r\n" + std::string("not json\n") + std::string(70000, 'z') + "\n" + padded +
                             "\n" + valid;  // the last line has no line feed
    const std::string out = run(text);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u + 17u + 17u);
    EXPECT_EQ(lines[0], R"({"ok":false,"error":"invalid request"})");
    EXPECT_EQ(lines[1], R"({"ok":false,"error":"request line too long"})");
    EXPECT_EQ(lines[2], R"({"ok":false,"error":"invalid request"})");  // the last 4,464 bytes
    EXPECT_EQ(lines[3], R"({"progress":1,"total":16})");
    EXPECT_EQ(lines[19].substr(0, 11), R"({"ok":true,)");
    EXPECT_EQ(lines[36].substr(0, 11), R"({"ok":true,)");
    // Blank input only: no output at all.
    EXPECT_EQ(run("\n \r\n\t\n"), "");
}

TEST_F(MusicServiceTest, ABadRequestIsAnsweredAndTheServiceGoesOn) {
    const std::string input = test::write_test_file(dir, "in.mid", chord_file(1));
    test::write_test_file(dir, "file", "x");
    const std::string bad = R"({"input":")" + input + R"(","output":")" + dir.file("file") + R"("})";
    const std::string good = R"({"input":")" + input + R"(","output":")" + dir.file("o") + R"("})";
    const std::string out = run("{}\n" + bad + "\n" + good + "\n");
    EXPECT_TRUE(out.starts_with("{\"ok\":false,\"error\":\"invalid request\"}\n"
                                "{\"ok\":false,\"error\":\"Output could not be written (NotDir)\"}\n"))
        << out;
    EXPECT_TRUE(fs::exists(dir.file("o/full.mid")));
    // A model run that fails is answered the same way.
    engine.fail_with = EngineError::CudaError;
    EXPECT_EQ(run(good + "\n"), "{\"ok\":false,\"error\":\"Generation failed (CudaError)\"}\n");
}

// JSON lets a request put a NUL byte into a path; cut there, "victim.txt\u0000" would name
// victim.txt and overwrite it with a MIDI file, and "in.mid\u0000x" would read in.mid.
TEST_F(MusicServiceTest, PathsHoldingANulByteAreRefused) {
    const std::string input = test::write_test_file(dir, "in.mid", chord_file(1));
    const std::string victim = test::write_test_file(dir, "victim.txt", "precious\n");
    const std::string good_out = dir.file("o");
    struct Case {
        std::string input, output;
        const char* reply;
    };
    const Case cases[] = {
        {input + "\\u0000x", good_out, R"({"ok":false,"error":"Input MIDI does not exist"})"},
        {input, victim + "\\u0000", R"x({"ok":false,"error":"Output could not be written (BadPathName)"})x"},
        {input, dir.file("made\\u0000/x"), R"x({"ok":false,"error":"Output could not be written (BadPathName)"})x"},
    };
    for (const Case& c : cases) {
        const std::string line = R"({"input":")" + c.input + R"(","output":")" + c.output + R"("})";
        EXPECT_EQ(run(line + "\n"), std::string(c.reply) + "\n") << line;
    }
    EXPECT_EQ(slurp(victim), "precious\n");
    EXPECT_FALSE(fs::exists(good_out));
    EXPECT_FALSE(fs::exists(dir.file("made")));
}

TEST_F(MusicServiceTest, LosingStandardOutputStopsTheService) {
    const std::string input = test::write_test_file(dir, "in.mid", chord_file(1));
    const std::string good = R"({"input":")" + input + R"(","output":")" + dir.file("o") + R"("})";
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Status st;
    {
        Writer full(fd, 64);
        run("nonsense\n" + good + "\n" + good + "\n", &st, &full);
    }
    ::close(fd);
    EXPECT_FALSE(st.has_value());
    EXPECT_FALSE(fs::exists(dir.file("o")));  // the invalid line's reply failed: nothing more was served
}

}  // namespace
}  // namespace orvo

// The output history: its file (load, save, damaged and foreign files), the n-gram index,
// trimming and clearing.
#include "generate/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "generate/generator.h"
#include "support/temp_dir.h"

namespace orvo {
namespace {

using test::TempDir;
// Short alias so the id lists below read as sequences, each ended by the separator.
constexpr uint32_t Sep = kHistorySeparator;
// Key written into the test file headers and into fresh(); the foreign-key case flips its lowest
// bit so the two keys differ.
constexpr uint64_t kKey = 0x0123456789abcdefull;

// Builds a raw history file: the first 4 bytes of magic, the 8-byte key low byte first, then each
// id as 4 bytes low byte first, so {1, Sep} gives 4 + 8 + 8 = 20 bytes.
std::string file_image(uint64_t key, const std::vector<uint32_t>& ids, const char* magic = "ORH1") {
    std::string s(magic, 4);
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((key >> (8 * i)) & 0xFF));
    for (uint32_t id : ids)
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((id >> (8 * i)) & 0xFF));
    return s;
}

void write_raw(const std::string& path, const std::string& bytes) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before any load reads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_raw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file in binary mode; a missing file gives an empty string.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The key and vocab_size set here are what load_history checks a file against; other fields keep
// their defaults.
OutputHistory fresh(uint64_t vocab = 1000) {
    OutputHistory h;
    h.key = kKey;
    h.vocab_size = vocab;
    return h;
}

TEST(HistoryFile, LoadAcceptsOnlyWholeFilesOfThisModel) {
    TempDir dir;
    const std::string path = dir.file("h.bin");
    const std::vector<uint32_t> good = {1, 2, 3, 4, Sep, 5, 6, 7, Sep};
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<uint32_t> expected;  // empty: ignored
    };
    // The header is 12 bytes, so one extra byte gives a 13-byte file that holds no whole id.
    std::string thirteen = file_image(kKey, {});
    thirteen.push_back('x');
    const Case cases[] = {
        {"a valid file", file_image(kKey, good), good},
        {"a 13-byte file is ignored", thirteen, {}},
        {"a size that is not a multiple of 4 is ignored", file_image(kKey, good) + "ab", {}},
        {"a foreign key (another vocabulary) is ignored", file_image(kKey ^ 1, good), {}},
        {"a wrong magic is ignored", file_image(kKey, good, "ORH2"), {}},
        {"the header alone is an empty history", file_image(kKey, {}), {}},
        {"an unterminated last sequence is cut off", file_image(kKey, {1, 2, 3, 4, Sep, 5, 6}), {1, 2, 3, 4, Sep}},
        {"no separator at all: nothing", file_image(kKey, {1, 2, 3, 4}), {}},
        {"an id outside the vocabulary is never trusted", file_image(kKey, {1, 2, 3000, 4, Sep}), {}},
        {"an image-like id is never trusted", file_image(kKey, {1, 0x80000001u, 3, Sep}), {}},
    };
    // Every case overwrites the same file and loads it into a fresh history. The expected sequence
    // count is the number of separators kept, so the valid case expects 2 and every ignored case
    // expects 0.
    for (const Case& c : cases) {
        write_raw(path, c.bytes);
        OutputHistory h = fresh();
        load_history(h, path);
        EXPECT_EQ(h.ids, c.expected) << c.what;
        EXPECT_EQ(h.sequences, static_cast<uint64_t>(std::count(c.expected.begin(), c.expected.end(), Sep))) << c.what;
    }
    // Missing file and a directory in its place: silently empty.
    OutputHistory h = fresh();
    load_history(h, dir.file("missing.bin"));
    EXPECT_TRUE(h.ids.empty());
    // A directory given as the path must also load as empty rather than fail the test.
    load_history(h, dir.path());
    EXPECT_TRUE(h.ids.empty());
    // A file of more than twice the bound is ignored.
    OutputHistory small = fresh();
    // With max_ids 4, the file's 10 ids exceed 2 x 4 = 8, so the whole file is dropped instead of
    // being trimmed.
    small.max_ids = 4;
    write_raw(path, file_image(kKey, {1, 2, 3, 4, 5, 6, 7, 8, 9, Sep}));
    load_history(small, path);
    EXPECT_TRUE(small.ids.empty());
}

TEST(HistoryFile, DamagedFilesNeverYieldForeignIds) {
    // Seeded mutations of a valid file: whatever loads holds whole sequences of ids the
    // model can embed.
    TempDir dir;
    const std::string path = dir.file("h.bin");
    std::vector<uint32_t> ids;
    // Every seventh id is a separator and the rest are (i * 37) % 100, all below the vocabulary of
    // 100 used below, so the undamaged file is fully valid.
    for (uint32_t i = 0; i < 60; ++i) ids.push_back(i % 7 == 6 ? Sep : (i * 37) % 100);
    ids.push_back(Sep);
    const std::string good = file_image(kKey, ids);
    uint64_t seed = 99;
    // Fixed-seed linear congruential step, so every run applies the same mutations; the comma
    // expression stores the new state and yields its high bits.
    auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull, seed >> 33; };
    for (int round = 0; round < 400; ++round) {
        std::string bytes = good;
        // Each round applies one to four edits: overwrite a byte, cut the file short, or insert a
        // byte.
        const int edits = 1 + static_cast<int>(next() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (next() % 3) {
                case 0: bytes[next() % bytes.size()] = static_cast<char>(next()); break;
                case 1: bytes.resize(next() % bytes.size()); break;
                default: bytes.insert(next() % (bytes.size() + 1), 1, static_cast<char>(next())); break;
            }
            // Stops once truncation empties the file, since the next edit would take a remainder
            // modulo zero.
            if (bytes.empty()) break;
        }
        write_raw(path, bytes);
        // A vocabulary of 100 puts any corrupted id of 100 or more out of range.
        OutputHistory h = fresh(100);
        load_history(h, path);
        // Rejecting a damaged file outright is allowed; only what does load is checked.
        if (h.ids.empty()) continue;
        // A loaded history must end on a separator, so no partial sequence survives.
        ASSERT_EQ(h.ids.back(), Sep);
        for (uint32_t id : h.ids) ASSERT_TRUE(id == Sep || id < 100u) << id;
    }
}

TEST(HistoryFile, LoadedSequencesAreIndexed) {
    TempDir dir;
    const std::string path = dir.file("h.bin");
    write_raw(path, file_image(kKey, {1, 2, 3, 4, 5, Sep}));
    OutputHistory h = fresh();
    load_history(h, path);
    const uint32_t bigram[2] = {3, 4};
    // Ids 1 to 5 sit at positions 0 to 4, so the bigram 3 4 ends at position 3.
    const NgramEntry* e = h.ngram_maps[3].find(ngram_key(bigram, 2));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->count, 1);
    EXPECT_EQ(e->positions[0], 3u) << "position of the n-gram's last id";
    const uint32_t last2[2] = {4, 5};
    EXPECT_EQ(h.ngram_maps[3].find(ngram_key(last2, 2)), nullptr) << "every indexed n-gram has a follower";
}

TEST(HistoryFile, SaveWritesTheWholeHistoryPrivately) {
    TempDir dir;
    const std::string path = dir.file("h.bin");
    OutputHistory h = fresh();
    h.path = path;
    Generator g;
    g.cached_ids = {100, 101, 102, 7, 8, 9, 10};  // 3 prompt ids, 4 generated
    // The first 3 cached ids count as the prompt; the 4 after them become one new sequence
    // followed by a separator.
    save_history(g, h, 3);
    EXPECT_EQ(read_raw(path), file_image(kKey, {7, 8, 9, 10, Sep}));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner's read and write bits may be set.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(h.sequences, 1u);

    // Fewer than 3 new ids add nothing but still rewrite the file.
    ::unlink(path.c_str());
    g.cached_ids = {100, 101, 102, 11, 12};
    // 11 and 12 are the only ids after the prompt; the unlink above is what shows the file was
    // written again.
    save_history(g, h, 3);
    EXPECT_EQ(read_raw(path), file_image(kKey, {7, 8, 9, 10, Sep}));
    // Nothing generated past the prompt: no change at all.
    ::unlink(path.c_str());
    // A prompt length of 5 covers all 5 cached ids, so the file must not reappear.
    save_history(g, h, 5);
    EXPECT_FALSE(::access(path.c_str(), F_OK) == 0);

    // A file that is loaded back gives the same history.
    save_history(g, h, 3);
    OutputHistory back = fresh();
    load_history(back, path);
    EXPECT_EQ(back.ids, h.ids);
    // No temporary file is left behind.
    EXPECT_EQ(IoContext{}.list_dir(dir.path()).value(), std::vector<std::string>{"h.bin"});
}

TEST(HistoryFile, SaveIntoAnUnwritablePlaceKeepsMemory) {
    OutputHistory h = fresh();
    // The parent directory does not exist, so the write fails while the in-memory history is still
    // extended.
    h.path = "/nonexistent-dir/h.bin";
    Generator g;
    g.cached_ids = {1, 7, 8, 9};
    save_history(g, h, 1);
    EXPECT_EQ(h.ids, (std::vector<uint32_t>{7, 8, 9, Sep}));
}

TEST(HistoryIndex, AnNgramKeepsItsEightNewestPositions) {
    OutputHistory h = fresh();
    // Nine sequences 5 6 i Sep of four ids each, so the bigram 5 6 ends at position 4s + 1 in
    // sequence s.
    for (int i = 0; i < 9; ++i) {
        const uint64_t start = h.ids.size();
        h.ids.insert(h.ids.end(), {5, 6, static_cast<uint32_t>(i)});
        h.ids.push_back(Sep);
        // The end argument is the separator's position.
        ASSERT_TRUE(index_history_sequence(h, start, h.ids.size() - 1));
    }
    const uint32_t bigram[2] = {5, 6};
    const NgramEntry* e = h.ngram_maps[3].find(ngram_key(bigram, 2));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->count, 8);
    // Newest first: k = 0 is sequence 8 at 33 and k = 7 is sequence 1 at 5; sequence 0's position
    // 1 has been pushed out.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(e->positions[k], static_cast<uint32_t>(4 * (8 - k) + 1)) << k;
}

TEST(HistoryIndex, TrimDropsWholeOldestSequences) {
    OutputHistory h = fresh();
    h.max_ids = 40;  // keep at most 30 after a trim
    // Nine sequences of five ids make 45, above max_ids 40.
    for (uint32_t s = 0; s < 9; ++s) {
        for (uint32_t i = 0; i < 4; ++i) h.ids.push_back(10 * s + i);
        h.ids.push_back(Sep);
        ++h.sequences;
    }
    // The index is built before trimming so the test can see trimming remove old entries and
    // renumber the kept ones.
    ASSERT_TRUE(rebuild_history_index(h));
    ASSERT_EQ(h.ids.size(), 45u);
    ASSERT_TRUE(trim_history(h));
    // Dropping the oldest three sequences (15 ids) leaves 30; dropping only two would leave 35.
    EXPECT_EQ(h.ids.size(), 30u);
    EXPECT_EQ(h.ids.front(), 30u) << "sequences 0 to 2 went";
    EXPECT_EQ(h.sequences, 6u);
    const uint32_t old_bigram[2] = {0, 1};
    EXPECT_EQ(h.ngram_maps[3].find(ngram_key(old_bigram, 2)), nullptr);
    const uint32_t kept[2] = {30, 31};
    ASSERT_NE(h.ngram_maps[3].find(ngram_key(kept, 2)), nullptr);
    // After the trim 30 31 sit at positions 0 and 1, so the entry records 1.
    EXPECT_EQ(h.ngram_maps[3].find(ngram_key(kept, 2))->positions[0], 1u);
}

TEST(HistoryFiles, ClearRemovesOnlyHistoryFiles) {
    TempDir home;
    const std::string dir = home.path() + "/.orvo/history";
    // Clearing before the history folder exists counts zero files.
    ASSERT_EQ(clear_history(IoContext{}, home.path()).value(), 0u) << "no folder: 0 files";
    ASSERT_TRUE(IoContext{}.make_dirs(dir));
    write_raw(dir + "/0000000000000001.bin", "x");
    write_raw(dir + "/0000000000000002.bin.tmp", "x");
    write_raw(dir + "/0000000000000003.bin.tmp1a2b", "x");
    write_raw(dir + "/notes.txt", "x");
    ASSERT_EQ(::mkdir((dir + "/sub.bin").c_str(), 0700), 0);
    // The .bin file and both temporary-name files go; the text file and the directory named like a
    // history file stay.
    EXPECT_EQ(clear_history(IoContext{}, home.path()).value(), 3u);
    EXPECT_EQ(::access((dir + "/notes.txt").c_str(), F_OK), 0);
    EXPECT_EQ(::access((dir + "/sub.bin").c_str(), F_OK), 0) << "a directory is not a history file";
    // A second clear finds nothing left to remove.
    EXPECT_EQ(clear_history(IoContext{}, home.path()).value(), 0u);
}

TEST(HistoryPaths, KeyInSixteenHexDigits) {
    // 0xabc is zero-padded to sixteen lowercase hex digits under <home>/.orvo/history.
    EXPECT_EQ(build_history_path("/home/u", 0xabcull), "/home/u/.orvo/history/0000000000000abc.bin");
    EXPECT_EQ(build_history_dir("."), "./.orvo/history");
}

}  // namespace
}  // namespace orvo

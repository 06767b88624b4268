// The lower bound on a text's id count (kept_bytes, fewest_ids): what it counts for each
// tokenizer kind, that no text of real or writer-made vocabularies ever tokenizes to fewer ids,
// and the render's refusal of a prompt that cannot fit before its text is tokenized.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "model/chat_template.h"
#include "common/io.h"
#include "model/tokenizer_gguf.h"
#include "support/paths.h"
#include "test_vocab.h"

namespace orvo {
namespace {

using test::byte_level_text;
using test::spaced;
using test::TestVocab;

// SentencePiece or spaced-BPE vocabulary: <unk> (when asked), byte tokens for `fallback`
// bytes, then `pieces`.
TestVocab marked_vocab(std::string model, bool unknown, std::string_view fallback, std::vector<std::string> pieces) {
    TestVocab v;
    v.model = std::move(model);
    if (unknown) v.add("<unk>", token_type_unknown);
    for (unsigned char b : fallback) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        v.add(name, token_type_byte);
    }
    for (auto& p : pieces) v.add(std::move(p));
    return v;
}

std::string all_bytes() {
    std::string s;
    for (int b = 0; b < 256; ++b) s.push_back(char(b));
    return s;
}

TEST(IdBound, LongestPieceAndKeptBytesPerKind) {
    struct Case {
        const char* what;
        TestVocab vocab;
        uint32_t max_id_bytes;    // the longest piece, in input bytes
        std::string text;         // a text and
        uint64_t kept;            // how many of its bytes always end up under an id
    };
    std::vector<Case> cases;
    {
        // Byte-level texts count characters: 16 mapped spaces are 32 bytes but 16 input bytes;
        // a special token counts its bytes.
        TestVocab v;
        test::add_byte_level_base(v);
        v.add(byte_level_text(std::string(16, ' ')));
        v.add("<|x|>", token_type_control);
        cases.push_back({"byte-level, long ordinary token", v, 16, "a b\xFF", 4});
        v.add("<|a_long_marker|>", token_type_control);
        cases.push_back({"byte-level, longer special token", v, 17, "", 0});
    }
    {
        // Without the characters of bytes 0xC0 and 0xFF those bytes can vanish.
        TestVocab v;
        for (int b = 0; b < 256; ++b)
            if (b != 0xC0 && b != 0xFF) v.add(byte_level_text(std::string(1, char(b))));
        cases.push_back({"byte-level, two byte characters missing", v, 1, "a\xC0 b\xFF\xFF", 3});
    }
    // SentencePiece: bytes of the marked text (a space mark is three).
    cases.push_back({"sentencepiece with <unk>", marked_vocab("llama", true, "", {spaced("    "), "ab"}), 12,
                     "a \xFF", 3});
    cases.push_back({"sentencepiece, byte tokens only for 'a'", marked_vocab("llama", false, "a", {"\xE2\x96\x81"}), 6,
                     "a b ", 3});  // 'b' can vanish; a space is the mark, which is a token
    cases.push_back({"sentencepiece, no mark, no byte tokens", marked_vocab("llama", false, "", {"xyz"}), 3, "x y", 0});
    // Spaced BPE: only byte tokens catch what the merges leave; a space needs one of the
    // mark's three bytes.
    cases.push_back({"spaced BPE, every byte token", marked_vocab("gemma4", false, all_bytes(), {spaced("  ")}), 6,
                     "a b\n", 4});
    cases.push_back({"spaced BPE, byte tokens but for 0xE2 0x96 0x81",
                     marked_vocab("gemma4", false, "ab", {"\xE2\x96\x81"}), 6, "a b", 2});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Tokenizer t = c.vocab.build();
        EXPECT_EQ(t.max_id_bytes, c.max_id_bytes);
        EXPECT_EQ(kept_bytes(t, c.text), c.kept);
        EXPECT_EQ(t.every_byte_kept, kept_bytes(t, all_bytes()) == 256);
    }
}

TEST(IdBound, FewestIdsIsTheCeilingOfKeptOverTheLongestPiece) {
    TestVocab v;
    test::add_byte_level_base(v);
    v.add(byte_level_text("abcd"));
    const Tokenizer t = v.build();
    ASSERT_EQ(t.max_id_bytes, 4u);
    const std::pair<uint64_t, uint64_t> rows[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {8, 2}, {4095 * 4, 4095},
                                                  {4095 * 4 + 1, 4096}};
    for (auto [kept, ids] : rows) EXPECT_EQ(fewest_ids(t, kept), ids) << kept;
    EXPECT_EQ(fewest_ids(Tokenizer{}, 100), 0u) << "no token at all";
}

// Texts that stress the bound: runs of one character, the longest piece's text repeated, and
// random bytes and words.
std::vector<std::string> hard_texts(std::string_view longest_raw) {
    std::mt19937 rng(7);
    std::vector<std::string> texts;
    for (const char* unit : {" ", "A", "\n", "!", "<", "1", "\xC3\xA9", " \t", "\xE2\x96\x81", "\xF0\x9F\x98\x80"}) {
        std::string s;
        while (s.size() < 3000) s += unit;
        texts.push_back(s);
    }
    std::string repeated;
    while (repeated.size() < 3000 && !longest_raw.empty()) repeated += longest_raw;
    texts.push_back(repeated);
    std::string bytes, words;
    for (int i = 0; i < 3000; ++i) bytes.push_back(char(rng()));
    while (words.size() < 3000) {
        for (int k = 1 + int(rng() % 9); k > 0; --k) words.push_back("etaoinshrdlu"[rng() % 12]);
        words += rng() % 4 ? " " : ".\n";
    }
    texts.push_back(bytes);
    texts.push_back(words);
    texts.push_back("<|im_start|>user\nhello<|im_end|>\n<s>[INST] hi [/INST]</s><unk>");
    return texts;
}

// The raw text that a token of the vocabulary stands for (byte-level characters turned back
// into bytes, space marks into spaces).
std::string raw_text(const Tokenizer& t, std::string_view piece) {
    std::string s;
    if (t.kind == TokenizerKind::byte_level) {
        for (size_t i = 0; i < piece.size();) {
            uint32_t cp = uint8_t(piece[i]);
            size_t n = 1;
            if (cp >= 0xC0 && i + 1 < piece.size()) cp = ((cp & 0x1F) << 6) | (uint8_t(piece[i + 1]) & 0x3F), n = 2;
            s.push_back(cp < 512 && t.unicode_to_byte[cp] != 0xFFFF ? char(t.unicode_to_byte[cp]) : '?');
            i += n;
        }
        return s;
    }
    for (size_t i = 0; i < piece.size(); ++i) {
        if (piece.substr(i, 3) == "\xE2\x96\x81") {
            s.push_back(' ');
            i += 2;
        } else {
            s.push_back(piece[i]);
        }
    }
    return s;
}

void expect_bound_holds(const Tokenizer& t, const std::string& name) {
    std::string_view longest;
    for (std::string_view p : t.token_texts)
        if (p.size() > longest.size()) longest = p;
    for (const std::string& text : hard_texts(raw_text(t, longest))) {
        for (bool special : {false, true}) {
            std::vector<uint32_t> ids;
            ASSERT_TRUE(tokenize(t, text, special, ids));
            EXPECT_GE(ids.size(), fewest_ids(t, kept_bytes(t, text)))
                << name << ", special " << special << ", text starting " << text.substr(0, 12);
        }
    }
}

TEST(IdBound, NoTextOfAWriterMadeVocabularyGoesBelowIt) {
    // A byte-level vocabulary whose longest piece is reached by merges, and the other kinds.
    TestVocab bpe;
    test::add_byte_level_base(bpe);
    test::add_doubling_merges(bpe, ' ', 4);
    test::add_doubling_merges(bpe, 'A', 4);
    bpe.add("<|im_start|>", token_type_control);
    TestVocab spm = marked_vocab("llama", true, all_bytes(), {"\xE2\x96\x81", spaced("  "), spaced("    "), "AA"});
    spm.scores.assign(spm.tokens.size(), 0.0f);
    TestVocab gemma = marked_vocab("gemma4", false, all_bytes(), {"\xE2\x96\x81", spaced("  "), "\n\n"});
    gemma.merges = {"\xE2\x96\x81 \xE2\x96\x81"};
    for (auto* v : {&bpe, &spm, &gemma}) {
        const Tokenizer t = v->build();
        expect_bound_holds(t, v->model);
    }
}

TEST(IdBound, NoTextOfARealVocabularyGoesBelowIt) {
    const std::string dir = test::fixtures_dir() + "/vocab";
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no shared fixtures";
    for (const char* name : {"ggml-vocab-llama-spm", "ggml-vocab-phi-3", "ggml-vocab-baichuan", "ggml-vocab-gpt-2",
                             "ggml-vocab-gpt-neox", "ggml-vocab-falcon", "ggml-vocab-starcoder", "vocab-llama3",
                             "vocab-qwen3"}) {
        IoContext io;
        auto file = open_gguf(io, dir + "/" + name + ".gguf");
        ASSERT_TRUE(file) << name;
        auto t = build_tokenizer(*file);
        ASSERT_TRUE(t) << name;
        EXPECT_GT(t->max_id_bytes, 0u) << name;
        expect_bound_holds(*t, name);
    }
}

}  // namespace
}  // namespace orvo

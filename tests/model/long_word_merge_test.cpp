// Long words (a run of one character, a word without spaces) go through the compact merger
// instead of the pair heap: the ids must be the same, for every tokenizer kind, on real and
// writer-made vocabularies, and its memory a few bytes per byte of text.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/io.h"
#include "model/tokenizer_encoders.h"
#include "model/tokenizer_gguf.h"
#include "support/paths.h"
#include "test_vocab.h"

namespace orvo {
namespace {

using test::add_merge;
using test::spaced;
using test::TestVocab;

// Texts whose pieces are long for every kind: runs of one character or of a few, words
// without spaces, and random bytes, each a little over 5,000 bytes.
std::vector<std::string> long_texts() {
    std::mt19937 rng(11);
    std::vector<std::string> texts;
    for (const char* unit : {" ", "a", "A", "aab", "ab ", "\n", "!", "<", "\xC3\xA9", " \t", "  \n", "\xE2\x96\x81",
                             "\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xE6\x96\x87"}) {
        std::string s;
        while (s.size() < 5000) s += unit;
        texts.push_back(s);
    }
    for (const char* alphabet : {"ab", "etaoinshrdlucmfw", "abcdefghijklmnopqrstuvwxyz \n"}) {
        std::string s;
        const size_t k = std::strlen(alphabet);
        while (s.size() < 5000) s.push_back(alphabet[rng() % k]);
        texts.push_back(s);
    }
    std::string bytes;
    while (bytes.size() < 5000) bytes.push_back(char(rng()));
    texts.push_back(bytes);
    texts.push_back(std::string(3000, ' ') + "hello" + std::string(3000, 'x') + "<|im_start|>" + std::string(2500, '\n'));
    return texts;
}

// tokenize() with every piece through the heap, and with every piece through the merger.
void expect_same_ids(const Tokenizer& t, const std::string& name) {
    for (const std::string& text : long_texts()) {
        for (bool special : {false, true}) {
            TokenizeScratch heap, merger;
            heap.long_piece_bytes = SIZE_MAX;
            merger.long_piece_bytes = 0;
            std::vector<uint32_t> a, b;
            ASSERT_TRUE(tokenize(t, text, special, a, heap));
            ASSERT_TRUE(tokenize(t, text, special, b, merger));
            ASSERT_EQ(a, b) << name << ", special " << special << ", text starting " << text.substr(0, 10);
            // The default (long pieces only) agrees as well.
            std::vector<uint32_t> c;
            ASSERT_TRUE(tokenize(t, text, special, c));
            ASSERT_EQ(a, c) << name;
        }
    }
}

TEST(LongPieces, WriterMadeVocabulariesGiveTheHeapsIds) {
    // Byte-level merges with ties, chains and ranks that favour the right of a pair.
    TestVocab bpe;
    test::add_byte_level_base(bpe);
    add_merge(bpe, "a", "b");
    add_merge(bpe, "a", "a");
    add_merge(bpe, "b", "a");
    add_merge(bpe, "aa", "b");
    add_merge(bpe, "aa", "aa");
    add_merge(bpe, "aaaa", "aaaa");
    add_merge(bpe, " ", " ");
    add_merge(bpe, "  ", " ");
    add_merge(bpe, "   ", " ", false);  // a merge whose result is no token: its characters
    add_merge(bpe, "\n", "\n");
    bpe.add("<|im_start|>", token_type_control);
    // SentencePiece with scores, ties among them, and an unknown token.
    TestVocab spm;
    spm.model = "llama";
    spm.add("<unk>", token_type_unknown);
    for (int b = 0; b < 256; b += 3) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        spm.add(name, token_type_byte);
    }
    const std::pair<std::string, float> pieces[] = {
        {"\xE2\x96\x81", -1}, {spaced("  "), -2}, {spaced("    "), -2}, {"a", -1}, {"aa", -3}, {"ab", -3},
        {"aab", -2.5f},       {"A", -1},          {"AA", -4},            {"\n", -1}, {"\n\n", -2}};
    for (const auto& [text, score] : pieces) spm.add(text, token_type_normal, score);
    // Spaced BPE: merges over marked text, byte tokens for the rest.
    TestVocab gemma;
    gemma.model = "gemma4";
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        gemma.add(name, token_type_byte);
    }
    for (const char* p : {"\xE2\x96\x81", "a", "b", "ab", "aa", "\n\n"}) gemma.add(p);
    gemma.add(spaced("  "));
    gemma.merges = {"a b", "a a", "\xE2\x96\x81 \xE2\x96\x81", "aa aa"};
    for (const TestVocab* v : {&bpe, &spm, &gemma}) expect_same_ids(v->build(), v->model);
}

TEST(LongPieces, RealVocabulariesGiveTheHeapsIds) {
    const std::string dir = test::fixtures_dir() + "/vocab";
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no shared fixtures";
    for (const char* name : {"ggml-vocab-llama-spm", "ggml-vocab-phi-3", "ggml-vocab-baichuan", "ggml-vocab-gpt-2",
                             "ggml-vocab-gpt-neox", "ggml-vocab-deepseek-llm", "vocab-llama3", "vocab-qwen3"}) {
        IoContext io;
        auto file = open_gguf(io, dir + "/" + name + ".gguf");
        ASSERT_TRUE(file) << name;
        auto t = build_tokenizer(*file);
        ASSERT_TRUE(t) << name;
        expect_same_ids(*t, name);
        // SentencePiece also merges a whole long text at once when its words are not independent.
        if (t->kind == TokenizerKind::sentencepiece) {
            Tokenizer whole = *t;
            whole.spm_words_independent = false;
            expect_same_ids(whole, std::string(name) + " (whole text)");
        }
    }
}

TEST(LongPieces, TheMergerHoldsAFewBytesPerByte) {
    // A run of one character merges pair by pair down to pieces of 8: the merger's state is
    // about 4.3 bytes per position, released after the piece.
    TestVocab v;
    test::add_byte_level_base(v);
    test::add_doubling_merges(v, 'A', 8);
    const Tokenizer t = v.build();
    const std::string text(1 << 16, 'A');
    TokenizeScratch s;
    std::vector<uint32_t> ids;
    s.long_piece_bytes = 0;
    ASSERT_TRUE(tokenize(t, text, false, ids, s));
    EXPECT_EQ(ids, std::vector<uint32_t>(text.size() / 8, v.id(test::byte_level_text("AAAAAAAA"))));
    EXPECT_LE(s.tree.capacity() * 4 + s.starts.capacity() * 8, text.size() * 5);
    EXPECT_LE(s.heap.capacity(), 0u) << "the heap is not used";
}

TEST(SpecialTokens, MatchInListOrderWhateverTheirNumber) {
    // 39 nested special tokens ("<aa", "<aaa", ...: more than the matcher keeps on one
    // path), one text twice (the lower id wins), and a thousand more that share the first byte.
    TestVocab v;
    test::add_byte_level_base(v);
    std::vector<std::string> specials;
    for (int k = 2; k <= 41; ++k) specials.push_back("<" + std::string(size_t(k - 2), 'a'));
    specials.push_back("<ab>");
    specials.push_back("<ab>");
    for (int k = 0; k < 1000; ++k) specials.push_back("<u" + std::to_string(k) + ">");
    for (const auto& sp : specials) v.add(sp, token_type_control);
    const Tokenizer t = v.build();
    ASSERT_EQ(t.special_tokens.size(), specials.size() - 2);  // "<" and "<a" are too short to be special

    // The definition: at each position the first token of the list whose text starts there.
    auto expected = [&](std::string_view text) {
        std::vector<uint32_t> ids;
        size_t last = 0;
        for (size_t i = 0; i < text.size();) {
            const SpecialToken* hit = nullptr;
            for (const SpecialToken& sp : t.special_tokens) {
                if (text.substr(i).starts_with(sp.text)) {
                    hit = &sp;
                    break;
                }
            }
            if (!hit) {
                ++i;
                continue;
            }
            if (i > last) ids = [&] { auto x = ids; for (uint32_t id : test::tok_ids(t, text.substr(last, i - last))) x.push_back(id); return x; }();
            ids.push_back(hit->id);
            i += hit->text.size();
            last = i;
        }
        for (uint32_t id : test::tok_ids(t, text.substr(last))) ids.push_back(id);
        return ids;
    };
    std::mt19937 rng(5);
    for (int round = 0; round < 200; ++round) {
        std::string text;
        for (int k = 0; k < 20; ++k) {
            switch (rng() % 4) {
                case 0: text += specials[rng() % specials.size()]; break;
                case 1: text += std::string(rng() % 50, 'a'); break;
                case 2: text += "<"; break;
                default: text += "x<u" + std::to_string(rng() % 1200); break;
            }
        }
        ASSERT_EQ(test::tok_ids(t, text, true), expected(text)) << text;
    }
    EXPECT_EQ(test::tok_ids(t, "<ab>", true), std::vector<uint32_t>{v.id("<ab>") - 1}) << "the lower id of one text";
}

TEST(PairTree, FindsTheLeftmostSmallestAfterEveryChange) {
    for (size_t n : {1u, 2u, 15u, 16u, 17u, 255u, 256u, 257u, 5000u}) {
        std::vector<uint32_t> storage;
        PairTree tree(storage, n);
        std::vector<uint32_t> leaves(n, PairTree::kNone);
        std::mt19937 rng{uint32_t(n)};
        for (size_t i = 0; i < n; ++i) tree.leaves()[i] = leaves[i] = rng() % 4 ? uint32_t(rng() % 50) : PairTree::kNone;
        tree.build();
        for (int step = 0; step < 300; ++step) {
            const auto best = std::min_element(leaves.begin(), leaves.end());
            const auto [at, value] = tree.smallest();
            ASSERT_EQ(value, *best) << n;
            if (value != PairTree::kNone) {
                ASSERT_EQ(at, size_t(best - leaves.begin())) << n;
            }
            const size_t i = rng() % n;
            leaves[i] = rng() % 3 ? uint32_t(rng() % 50) : PairTree::kNone;
            tree.set(i, leaves[i]);
        }
    }
}

}  // namespace
}  // namespace orvo

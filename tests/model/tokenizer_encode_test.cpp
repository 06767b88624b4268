// The three encoders and the tokenize driver on small in-memory vocabularies.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "model/detokenize.h"
#include "model/tokenizer.h"
#include "test_vocab.h"

namespace orvo {
namespace {

using test::add_merge;
using test::byte_level_text;
using test::spaced;
using test::tok_ids;
using test::TestVocab;

std::vector<std::string> pieces(std::string_view text, uint8_t digit_limit) {
    std::vector<std::string> out;
    for (size_t p = 0; p < text.size();) {
        const size_t n = byte_level_piece_length(text, p, digit_limit);
        EXPECT_GT(n, 0u);
        EXPECT_LE(p + n, text.size());
        out.emplace_back(text.substr(p, n));
        p += n;
    }
    return out;
}

TEST(ByteLevelPreSplit, Pieces) {
    struct Case {
        std::string text;
        uint8_t digit_limit;
        std::vector<std::string> want;
    } cases[] = {
        {"Hello world", 3, {"Hello", " world"}},
        {"I've", 3, {"I", "'ve"}},
        {"DON'T", 3, {"DON", "'T"}},
        {"it's we'LL 'd", 3, {"it", "'s", " we", "'LL", " '", "d"}},  // "'d" after a space: space joins "'"
        {"1234567", 3, {"123", "456", "7"}},
        {"1234567", 1, {"1", "2", "3", "4", "5", "6", "7"}},
        {"hello  world", 3, {"hello", " ", " world"}},
        {"a\n\nb", 3, {"a", "\n\n", "b"}},
        {"x!!!\n\ny", 3, {"x", "!!!\n\n", "y"}},
        {" !!", 3, {" !!"}},
        {"\t!", 3, {"\t", "!"}},
        {"(word", 3, {"(word"}},
        {"$5", 3, {"$", "5"}},
        {"ab   ", 3, {"ab", "   "}},                              // trailing whitespace: one piece
        {"\xC3\xA9t\xC3\xA9 caf\xC3\xA9", 3, {"\xC3\xA9t\xC3\xA9", " caf\xC3\xA9"}},  // non-ASCII is letters
        {"'x", 3, {"'x"}},                                        // unmatched apostrophe joins the word
        {" \n x", 3, {" \n", " x"}},
        {"a1b", 3, {"a", "1", "b"}},
        {"\r\n\r\n  x", 3, {"\r\n\r\n", " ", " x"}},
        // Unicode classes: numbers, punctuation, white space and marks outside ASCII.
        {"ied 4 \u00BD months", 3, {"ied", " ", "4", " ", "\u00BD", " months"}},     // 1/2 is a number
        {"x\u00B2\u00B3\u2074\u2075", 3, {"x", "\u00B2\u00B3\u2074", "\u2075"}},  // runs of 3 numbers
        {"\u0663\u0664\u0665", 1, {"\u0663", "\u0664", "\u0665"}},                 // Arabic-Indic digits
        {"\u8C22\u8C22\uFF01\n\n\u597D", 3, {"\u8C22\u8C22", "\uFF01\n\n", "\u597D"}},  // full-width !
        {"\u3000\u3000\u672C\u6587", 3, {"\u3000", "\u3000\u672C\u6587"}},        // U+3000 is a space
        {"a\u00A0!", 3, {"a", "\u00A0", "!"}},          // only U+0020 joins the punctuation after it
        {"\u00A0word", 3, {"\u00A0word"}},              // any other space joins the word
        {"\u0928\u092E\u0938\u094D\u0924\u0947,", 3,  // marks are neither letters nor spaces
         {"\u0928\u092E\u0938", "\u094D\u0924", "\u0947,"}},
        {"\u201CHi\u201D \u2014 ok", 3, {"\u201CHi", "\u201D", " \u2014", " ok"}},
        {"\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D!", 3, {"\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D!"}},  // emoji are other
        // Bytes outside valid UTF-8 are characters of their own, of the "other" class.
        {"a\xFF" "b", 3, {"a", "\xFF" "b"}},
        {"\xE4\xB8", 3, {"\xE4\xB8"}},                 // truncated sequence at the end
        {"\xC0\xAF\xED\xA0\x80 x", 3, {"\xC0\xAF\xED\xA0\x80", " x"}},  // overlong, surrogate
        {"\xC3\xA9\xC3", 3, {"\xC3\xA9", "\xC3"}},
    };
    for (const auto& c : cases) EXPECT_EQ(pieces(c.text, c.digit_limit), c.want) << c.text;
}

// Byte-level vocabulary with merges and ChatML markers.
TestVocab chat_byte_level(const char* pre) {
    TestVocab v;
    v.pre = pre;
    test::add_byte_level_base(v);
    add_merge(v, "H", "e");
    add_merge(v, "He", "l");
    add_merge(v, "Hel", "l");
    add_merge(v, "Hell", "o");
    add_merge(v, " ", "w");
    add_merge(v, " w", "o");
    add_merge(v, " wo", "r");
    add_merge(v, " wor", "l");
    add_merge(v, " worl", "d");
    add_merge(v, "1", "2");
    add_merge(v, "12", "3");
    add_merge(v, "4", "5");
    add_merge(v, "45", "6");
    add_merge(v, "a", "a");          // "aaa": leftmost of equal ranks first
    add_merge(v, "x", "y", false);   // result missing from the vocabulary
    add_merge(v, "u", "s");
    add_merge(v, "us", "er");
    v.add(byte_level_text("er"));
    add_merge(v, "e", "r", false);
    v.add("<|im_start|>", token_type_control);
    v.add("<|im_end|>", token_type_control);
    v.add("<|im", token_type_control);
    return v;
}

TEST(ByteLevelBpe, MergesByRank) {
    for (const char* pre : {"llama-bpe", "qwen2"}) {
        const TestVocab v = chat_byte_level(pre);
        const Tokenizer t = v.build();
        auto id = [&](std::string_view raw) { return v.id(byte_level_text(raw)); };
        struct Case {
            std::string text;
            std::vector<uint32_t> want;
        } cases[] = {
            {"Hello world", {id("Hello"), id(" world")}},
            {"aaa", {id("aa"), id("a")}},          // equal ranks: leftmost pair merges first
            {"aaaa", {id("aa"), id("aa")}},
            {"xy", {id("x"), id("y")}},            // merged symbol not a token: its characters
            {"user", {id("user")}},  // u+s, then e+r (ranked after us+er), then us+er
            {"", {}},
        };
        for (const auto& c : cases) EXPECT_EQ(tok_ids(t, c.text), c.want) << pre << ": " << c.text;
    }
}

// Llama-3 style vocabularies take a whole piece that is a token before merging; others merge.
TEST(ByteLevelBpe, LlamaStyleLooksWholePiecesUpFirst) {
    for (const char* pre : {"llama-bpe", "qwen2"}) {
        TestVocab v;
        v.pre = pre;
        test::add_byte_level_base(v);
        add_merge(v, " ", "V");
        const uint32_t whole = v.add(byte_level_text(" Vi\xE1\xBB\x87t"));  // no merge reaches it
        const Tokenizer t = v.build();
        const auto ids = tok_ids(t, " Vi\xE1\xBB\x87t");
        if (std::string(pre) == "llama-bpe") {
            EXPECT_EQ(ids, std::vector<uint32_t>{whole});
        } else {
            EXPECT_EQ(ids.size(), 6u) << "\" V\" then one id per remaining byte";
        }
    }
}

TEST(ByteLevelBpe, DigitGroupingFollowsPreTokenizer) {
    auto id = [](const TestVocab& v, std::string_view raw) { return v.id(byte_level_text(raw)); };
    const TestVocab llama = chat_byte_level("llama-bpe");
    EXPECT_EQ(tok_ids(llama.build(), "1234567"), (std::vector<uint32_t>{id(llama, "123"), id(llama, "456"), '7'}));
    const TestVocab qwen = chat_byte_level("qwen2");
    EXPECT_EQ(tok_ids(qwen.build(), "1234567"), (std::vector<uint32_t>{'1', '2', '3', '4', '5', '6', '7'}));
}

TEST(ByteLevelBpe, MissingCharacterIsDropped) {
    TestVocab v;
    v.model = "aria";  // no merges: every byte on its own
    v.with_merges = false;
    v.add("a");
    v.add("c");
    EXPECT_EQ(tok_ids(v.build(), "abc"), (std::vector<uint32_t>{0, 1}));
}

TEST(Tokenize, SpecialTokens) {
    const TestVocab v = chat_byte_level("qwen2");
    const Tokenizer t = v.build();
    const uint32_t start = v.id("<|im_start|>"), end = v.id("<|im_end|>");
    auto plain = [&](std::string_view s) { return tok_ids(t, s); };
    auto cat = [](std::initializer_list<std::vector<uint32_t>> parts) {
        std::vector<uint32_t> r;
        for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
        return r;
    };
    // parse_special: markers become their ids, the longest match winning over "<|im".
    EXPECT_EQ(tok_ids(t, "<|im_start|>user", true), cat({{start}, plain("user")}));
    EXPECT_EQ(tok_ids(t, "a<|im_end|><|im_start|>", true), cat({plain("a"), {end, start}}));
    EXPECT_EQ(tok_ids(t, "<|im<|im_", true), cat({{v.id("<|im")}, {v.id("<|im")}, plain("_")}));
    // Without parse_special the markers are ordinary bytes.
    const auto raw = tok_ids(t, "<|im_start|>user", false);
    EXPECT_EQ(std::count(raw.begin(), raw.end(), start), 0);
    EXPECT_EQ(raw, plain("<|im_start|>user"));
}

// SentencePiece vocabulary: unknown, control, 256 byte tokens, scored pieces, user-defined "@".
TestVocab spm_vocab(bool byte_tokens = true, bool unk = true) {
    TestVocab v;
    v.model = "llama";
    v.with_merges = false;
    if (unk) v.add("<unk>", token_type_unknown);
    v.add("<s>", token_type_control);
    v.add("</s>", token_type_control);
    if (byte_tokens) {
        static const char* hex = "0123456789ABCDEF";
        for (int b = 0; b < 256; ++b) v.add(std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">", token_type_byte);
    }
    const std::pair<std::string, float> pieces[] = {
        {spaced(" "), -5}, {"H", -5},  {"e", -5},  {"l", -5},  {"o", -5},   {"w", -5},   {"r", -5},
        {"d", -5},         {"a", -5},  {"b", -5},  {"c", -5},  {"\xC3\xA9", -5},
        {spaced(" H"), -2}, {spaced(" He"), -2.5}, {"ll", -1}, {"llo", -1.5}, {spaced(" Hello"), -3},
        {spaced(" w"), -2}, {spaced(" wo"), -2}, {spaced(" wor"), -2}, {spaced(" worl"), -2},
        {spaced(" world"), -2},
        {"ab", -1}, {"bc", -1}, {"ba", -1}, {spaced(" a"), -4}, {spaced(" b"), -4},
    };
    for (const auto& [text, score] : pieces) v.add(text, token_type_normal, score);
    v.add("@", token_type_user_defined);
    return v;
}

TEST(SentencePiece, MergesByScore) {
    TestVocab v = spm_vocab();
    const Tokenizer t = v.build();
    EXPECT_EQ(tok_ids(t, "Hello world"), (std::vector<uint32_t>{v.id(spaced(" Hello")), v.id(spaced(" world"))}));
    v.add_space_prefix = false;
    const Tokenizer np = v.build();
    EXPECT_EQ(tok_ids(np, "Hello world"),
              (std::vector<uint32_t>{v.id("H"), v.id("e"), v.id("llo"), v.id(spaced(" world"))}));
    // Equal scores: the pair further left merges first.
    EXPECT_EQ(tok_ids(np, "abc"), (std::vector<uint32_t>{v.id("ab"), v.id("c")}));
    EXPECT_EQ(tok_ids(np, "bab"), (std::vector<uint32_t>{v.id("ba"), v.id("b")}));
    EXPECT_TRUE(tok_ids(np, "").empty());
    EXPECT_TRUE(tok_ids(t, "").empty());
}

TEST(SentencePiece, ByteFallbackAndUnknown) {
    const std::string euro = "\xE2\x82\xAC";
    {
        TestVocab v = spm_vocab();
        v.add_space_prefix = false;
        EXPECT_EQ(tok_ids(v.build(), euro), (std::vector<uint32_t>{v.id("<0xE2>"), v.id("<0x82>"), v.id("<0xAC>")}));
    }
    {
        TestVocab v = spm_vocab(false, true);
        v.add_space_prefix = false;
        EXPECT_EQ(tok_ids(v.build(), euro), (std::vector<uint32_t>{0, 0, 0}));  // one unknown id per byte
    }
    {
        TestVocab v = spm_vocab(false, false);
        v.add_space_prefix = false;
        EXPECT_TRUE(tok_ids(v.build(), euro).empty());
    }
}

TEST(SentencePiece, AlwaysSplitTokensAndSpecialEdges) {
    TestVocab v = spm_vocab();
    const Tokenizer t = v.build();
    const uint32_t at = v.id("@");
    // A user-defined token splits even without parse_special; each stretch gets the prefix.
    std::vector<uint32_t> want = tok_ids(t, "a");
    want.push_back(at);
    for (uint32_t x : tok_ids(t, "b")) want.push_back(x);
    EXPECT_EQ(tok_ids(t, "a@b", false), want);
    EXPECT_EQ(want.front(), v.id(spaced(" a")));
    // Control tokens split only with parse_special; no lone U+2581 around them.
    EXPECT_EQ(tok_ids(t, "<s>Hello</s>", true), (std::vector<uint32_t>{1, v.id(spaced(" Hello")), 2}));
    const auto plain = tok_ids(t, "<s>", false);
    EXPECT_EQ(std::count(plain.begin(), plain.end(), 1u), 0);
}

// Space-marked BPE vocabulary ("gemma4").
TestVocab spaced_vocab() {
    TestVocab v;
    v.model = "gemma4";
    static const char* hex = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) v.add(std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">", token_type_byte);
    for (const char* s : {"H", "e", "l", "o", "w", "r", "d", "\n", "\xE2\x96\x81", "\xC3\xA9"}) v.add(s);
    auto merge = [&](std::string l, std::string r, bool token = true) {
        v.merges.push_back(l + " " + r);
        if (token) v.add(l + r);
    };
    merge("H", "e");
    merge("l", "l");
    merge("He", "ll");
    merge("Hell", "o");
    merge("\xE2\x96\x81", "w");
    merge("\xE2\x96\x81w", "o");
    merge("\n", "\n");
    v.add("\n\n\n");
    v.add("<start_of_turn>", token_type_control);
    v.add("<mask>", token_type_user_defined);
    return v;
}

TEST(SpacedBpe, Encodes) {
    const TestVocab v = spaced_vocab();
    const Tokenizer t = v.build();
    auto id = [&](std::string_view s) { return v.id(s); };
    struct Case {
        std::string text;
        std::vector<uint32_t> want;
    } cases[] = {
        {"Hello wo", {id("Hello"), id(spaced(" wo"))}},   // no U+2581 prefix
        {" Hello", {id(spaced(" ")), id("Hello")}},
        {"\n\n\n", {id("\n\n\n")}},                        // a newline run that is a token
        {"\n\n", {id("\n\n")}},
        {"\n\n\n\n\n", {id("\n\n"), id("\n\n"), id("\n")}},  // not a token: merged by rank
        {"He\nllo", {id("He"), id("\n"), id("ll"), id("o")}},
        {"\xE2\x82\xAC", {id("<0xE2>"), id("<0x82>"), id("<0xAC>")}},  // byte fallback
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tok_ids(t, c.text), c.want) << c.text;
    EXPECT_EQ(tok_ids(t, "<start_of_turn><mask>", true), (std::vector<uint32_t>{id("<start_of_turn>"), id("<mask>")}));
    EXPECT_NE(tok_ids(t, "<mask>", false), (std::vector<uint32_t>{id("<mask>")}));
}

std::string detok(const Tokenizer& t, const std::vector<uint32_t>& ids) {
    std::string s;
    for (uint32_t id : ids) token_to_piece(t, id, s);
    return s;
}

TEST(Tokenize, RoundTripEveryKind) {
    const std::string texts[] = {
        "Hello world, it's 2024!",
        "caf\xC3\xA9 na\xC3\xAFve",
        "\xE2\x82\xAC" "5 and \xE2\x82\xAC",
        "\xF0\x9F\x98\x80 smile\n\n\ttab",
        std::string("bad \xFF\xFE bytes \x80 and \xC3 cut \0 nul", 30),
    };
    const TestVocab byte_level = chat_byte_level("llama-bpe");
    const TestVocab spm = spm_vocab();
    const TestVocab spaced_bpe = spaced_vocab();
    const Tokenizer tb = byte_level.build(), ts = spm.build(), tg = spaced_bpe.build();
    for (const auto& text : texts) {
        EXPECT_EQ(detok(tb, tok_ids(tb, text)), text);
        EXPECT_EQ(detok(ts, tok_ids(ts, text)), " " + text);  // the space prefix
        EXPECT_EQ(detok(tg, tok_ids(tg, text)), text);
    }
}

// The merge loop, written the slow obvious way: rescan every pair, take the lowest rank,
// leftmost first. The heap-driven encoder must agree with it exactly.
std::vector<std::string> reference_bpe(const std::vector<std::string>& merges, std::vector<std::string> syms) {
    std::map<std::string, uint32_t> rank;
    for (size_t r = 0; r < merges.size(); ++r) rank[merges[r]] = uint32_t(r);
    while (syms.size() >= 2) {
        uint32_t best = 0xFFFFFFFF;
        size_t pos = 0;
        for (size_t i = 0; i + 1 < syms.size(); ++i) {
            if (syms[i].size() + syms[i + 1].size() > 255) continue;
            auto it = rank.find(syms[i] + " " + syms[i + 1]);
            if (it != rank.end() && it->second < best) {
                best = it->second;
                pos = i;
            }
        }
        if (best == 0xFFFFFFFF) break;
        syms[pos] += syms[pos + 1];
        syms.erase(syms.begin() + long(pos) + 1);
    }
    return syms;
}

TEST(ByteLevelBpe, HeapMergeMatchesRescanReference) {
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        TestVocab v;
        v.model = "gpt2";
        std::vector<std::string> tokens = {"a", "b", "c", "d"};
        for (const auto& s : tokens) v.add(s);
        // Random merges over existing tokens; duplicates keep the later rank as in the file.
        for (int m = 0; m < 30; ++m) {
            const std::string l = tokens[rng() % tokens.size()];
            const std::string r = tokens[rng() % tokens.size()];
            v.merges.push_back(l + " " + r);
            if (l.size() + r.size() < 12 && rng() % 4 != 0) {
                tokens.push_back(l + r);
                v.add(l + r);
            }
        }
        const Tokenizer t = v.build();
        for (int k = 0; k < 20; ++k) {
            std::string text;
            const size_t n = 1 + rng() % 60;
            for (size_t i = 0; i < n; ++i) text.push_back("abcd"[rng() % 4]);
            std::vector<std::string> syms;
            for (char c : text) syms.emplace_back(1, c);
            std::vector<uint32_t> want;
            for (const auto& s : reference_bpe(v.merges, syms)) {
                if (auto id = token_to_id(t, s)) want.push_back(*id);
                else for (char c : s) want.push_back(*token_to_id(t, std::string(1, c)));
            }
            ASSERT_EQ(tok_ids(t, text), want) << "round " << round << " text " << text;
        }
    }
}

// SentencePiece merging written the slow way: the best-scoring adjacent pair whose joined
// text is a token, leftmost among equal scores, over the whole text at once. Texts hold
// spaces, and some vocabularies have tokens with a space mark inside, so both the word-by-word
// path and the whole-text path of the encoder are compared.
TEST(SentencePiece, HeapMergeMatchesRescanReference) {
    std::mt19937 rng(11);
    const std::string mark = "\xE2\x96\x81";
    int independent = 0;
    for (int round = 0; round < 60; ++round) {
        TestVocab v;
        v.model = "llama";
        v.with_merges = false;
        v.add_space_prefix = false;
        std::vector<std::string> tokens = {"a", "b", mark};
        for (const auto& s : tokens) v.add(s, token_type_normal, -10);
        for (int m = 0; m < 25; ++m) {
            const std::string s = tokens[rng() % tokens.size()] + tokens[rng() % tokens.size()];
            if (s.size() > 10) continue;
            if (round % 2 == 0 && s.find(mark, 1) != std::string::npos && s[s.find(mark, 1) - 1] != '\x81') continue;
            tokens.push_back(s);
            v.add(s, token_type_normal, -float(rng() % 6));  // few distinct scores: many ties
        }
        const Tokenizer t = v.build();
        independent += t.spm_words_independent;
        for (int k = 0; k < 20; ++k) {
            std::string text;
            const size_t n = 1 + rng() % 40;
            for (size_t i = 0; i < n; ++i) text.push_back("ab "[rng() % 3]);
            std::vector<std::string> syms;
            for (char c : text) syms.push_back(c == ' ' ? mark : std::string(1, c));
            while (true) {
                float best = 0;
                size_t pos = SIZE_MAX;
                for (size_t i = 0; i + 1 < syms.size(); ++i) {
                    auto id = token_to_id(t, syms[i] + syms[i + 1]);
                    if (id && (pos == SIZE_MAX || t.score(*id) > best)) {
                        best = t.score(*id);
                        pos = i;
                    }
                }
                if (pos == SIZE_MAX) break;
                syms[pos] += syms[pos + 1];
                syms.erase(syms.begin() + long(pos) + 1);
            }
            std::vector<uint32_t> want;
            for (const auto& s : syms) want.push_back(*token_to_id(t, s));
            ASSERT_EQ(tok_ids(t, text), want) << "round " << round << " text " << text;
        }
    }
    EXPECT_GT(independent, 10);
    EXPECT_LT(independent, 55);
}

// Long texts reuse the encodings of repeated pieces; the result must be the same as encoding
// every piece on its own, also when one scratch serves two vocabularies in turn.
TEST(ByteLevelBpe, LongTextsGiveThePiecesOwnEncodings) {
    // Not llama-3 style: those look a whole piece up first, and "Hello" is a token in both.
    const TestVocab a = chat_byte_level("qwen2");
    TestVocab b = chat_byte_level("qwen2");
    b.merges.erase(b.merges.begin());  // no "H e": "Hello" encodes differently
    const Tokenizer ta = a.build(), tb = b.build();
    std::string text;
    std::mt19937 rng(5);
    const char* words[] = {"Hello", " world", " aaa", " xy", "123456", " user", "\n\n", " caf\xC3\xA9", "!!", " Hello"};
    while (text.size() < 20000) text += words[rng() % std::size(words)];
    TokenizeScratch scratch;
    for (const Tokenizer* t : {&ta, &tb, &ta}) {
        std::vector<uint32_t> whole, parts;
        ASSERT_TRUE(tokenize(*t, text, false, whole, scratch));
        for (size_t p = 0; p < text.size();) {
            const size_t n = byte_level_piece_length(text, p, t->digit_limit);
            for (uint32_t id : tok_ids(*t, text.substr(p, n))) parts.push_back(id);
            p += n;
        }
        EXPECT_EQ(whole, parts);
    }
    EXPECT_NE(tok_ids(ta, "Hello"), tok_ids(tb, "Hello"));
}

TEST(ByteLevelBpe, LongRunWithoutSpacesIsOnePieceAndCapsSymbols) {
    // 20 KB of one letter is one pre-split piece; merges stop at 255-byte symbols.
    TestVocab v;
    v.add("a");
    std::string s = "a";
    while (s.size() < 256) {
        v.merges.push_back(s + " " + s);
        s += s;
        v.add(s);
    }
    const Tokenizer t = v.build();
    const auto ids = tok_ids(t, std::string(20000, 'a'));
    // Pairs of 128 + 128 = 256 bytes are never looked up: 128-byte symbols are the largest.
    ASSERT_EQ(ids.size(), 157u);  // 156 * 128 = 19968 bytes, then one 32-byte symbol
    EXPECT_EQ(ids.front(), v.id(std::string(128, 'a')));
    EXPECT_EQ(ids.back(), v.id(std::string(32, 'a')));
}

}  // namespace
}  // namespace orvo

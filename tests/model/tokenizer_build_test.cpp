// Building the vocabulary record: kinds, failures, special tokens, byte tables, bos/eos.

#include <gtest/gtest.h>

#include <functional>

#include "model/tokenizer.h"
#include "test_vocab.h"

namespace orvo {
namespace {

using test::TestVocab;

// Three tokens a (0), b (1), ab (2) and the single merge "a b"; a valid baseline for every model
// string, which each test edits.
TestVocab small_gpt2() {
    TestVocab v;
    v.add("a");
    v.add("b");
    v.merges = {"a b"};
    v.add("ab");
    return v;
}

// The model string alone picks the encoder; "aria" is byte-level like "gpt2", and the token count
// stays 3 in every case.
TEST(TokenizerBuild, ModelStringSelectsKind) {
    struct Case {
        const char* model;
        TokenizerKind kind;
    } cases[] = {
        {"gpt2", TokenizerKind::byte_level},
        {"aria", TokenizerKind::byte_level},
        {"llama", TokenizerKind::sentencepiece},
        {"gemma4", TokenizerKind::spaced_bpe},
    };
    for (const auto& c : cases) {
        TestVocab v = small_gpt2();
        v.model = c.model;
        Tokenizer t = v.build();
        EXPECT_EQ(t.kind, c.kind) << c.model;
        EXPECT_EQ(t.size(), 3u);
    }
}

// Each case starts from a source that builds, with 3 scores for 3 tokens, so only its edit makes
// the build fail.
TEST(TokenizerBuild, Failures) {
    struct Case {
        const char* what;
        std::function<void(VocabSource&)> edit;
        EngineError want;
    } cases[] = {
        {"no model string", [](VocabSource& s) { s.model.reset(); }, EngineError::MissingVocab},
        {"unknown model", [](VocabSource& s) { s.model = "bert"; }, EngineError::UnsupportedTokenizer},
        {"model compared exactly", [](VocabSource& s) { s.model = "GPT2"; }, EngineError::UnsupportedTokenizer},
        {"no tokens", [](VocabSource& s) { s.tokens.reset(); }, EngineError::MissingVocab},
        {"gpt2 without merges", [](VocabSource& s) { s.merges.reset(); }, EngineError::MissingVocab},
        {"gemma4 without merges",
         [](VocabSource& s) {
             s.model = "gemma4";
             s.merges.reset();
         },
         EngineError::MissingVocab},
        {"llama with too few scores",
         [](VocabSource& s) {
             s.model = "llama";
             // Two scores for three tokens is too few, even though the pointer is valid.
             s.score_count = 2;
         },
         EngineError::MissingVocab},
        {"llama without scores",
         [](VocabSource& s) {
             s.model = "llama";
             s.scores = nullptr;
             s.score_count = 0;
         },
         EngineError::MissingVocab},
    };
    const TestVocab v = small_gpt2();
    // Static, because VocabSource holds a pointer to the scores, which must stay valid through the
    // build.
    static const float scores[3] = {0, 0, 0};
    for (const auto& c : cases) {
        VocabSource s = v.source();
        // Scores are set even for "gpt2" so the llama cases need only change the model string or
        // the scores.
        s.scores = scores;
        s.score_count = 3;
        c.edit(s);
        auto r = build_tokenizer_from_vocab(std::move(s));
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error(), c.want) << c.what;
    }
}

// Llama and aria build without a merge list and end with an empty merge map.
TEST(TokenizerBuild, MergesOptionalForLlamaAndAria) {
    for (const char* model : {"llama", "aria"}) {
        TestVocab v = small_gpt2();
        v.model = model;
        v.with_merges = false;
        Tokenizer t = v.build();
        EXPECT_TRUE(t.merges.empty()) << model;
    }
}

// Token "x" at ids 0 and 2 and merge "x y" at ranks 0 and 2: the later entry wins in both maps.
TEST(TokenizerBuild, MapsKeepLaterDuplicates) {
    TestVocab v;
    v.add("x");
    v.add("y");
    v.add("x");
    v.merges = {"x y", "y x", "x y"};
    Tokenizer t = v.build();
    EXPECT_EQ(token_to_id(t, "x"), 2u);
    EXPECT_EQ(t.merges.find("x y"), 2u);
    EXPECT_EQ(t.merges.find("y x"), 1u);
    EXPECT_FALSE(token_to_id(t, "z"));
    // The empty string is never a token, even as a lookup key.
    EXPECT_FALSE(token_to_id(t, ""));
}

// The expected lists show the special tokens ordered by byte length, longest first, with equal
// lengths in id order (3 before 5).
TEST(TokenizerBuild, SpecialTokensByKindTypeAndLength) {
    TestVocab v;
    // Control tokens of 3 or more bytes are special for every kind; the 2-byte "<>" never is.
    v.add("<s>", token_type_control);            // 0: control, 3 bytes: special
    v.add("<>", token_type_control);             // 1: control, 2 bytes: not special
    v.add("@", token_type_user_defined);         // 2: user-defined, 1 byte
    v.add("<unk>", token_type_unknown);          // 3: unknown, 5 bytes
    v.add("<|im_start|>", token_type_control);   // 4
    v.add("<usr>", token_type_user_defined);     // 5
    v.add("<|im_end|>", token_type_control);     // 6
    v.add("</s>", token_type_control);           // 7
    struct Case {
        const char* model;
        std::vector<std::pair<uint32_t, bool>> want;  // ids in list order, always_split
    } cases[] = {
        {"gpt2", {{4, false}, {6, false}, {7, false}, {0, false}}},
        {"llama", {{4, false}, {6, false}, {3, false}, {5, true}, {7, false}, {0, false}, {2, true}}},
        {"gemma4", {{4, false}, {6, false}, {5, false}, {7, false}, {0, false}}},
    };
    for (const auto& c : cases) {
        TestVocab w = v;
        w.model = c.model;
        // No merges, so the same vocabulary builds for all three models.
        w.merges.clear();
        Tokenizer t = w.build();
        ASSERT_EQ(t.special_tokens.size(), c.want.size()) << c.model;
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(t.special_tokens[i].id, c.want[i].first) << c.model << " #" << i;
            EXPECT_EQ(t.special_tokens[i].always_split, c.want[i].second) << c.model << " #" << i;
        }
        // first_byte_map marks the first byte of every listed special token, so '@' is set only
        // where "@" is listed.
        EXPECT_TRUE(t.first_byte_map['<']);
        EXPECT_EQ(t.first_byte_map['@'], w.model == "llama");
        EXPECT_FALSE(t.first_byte_map['a']);
    }
}

// Byte fallback reads only byte-typed "<0xHH>" tokens, in either hex case, and the last token for
// a byte wins; the first unknown token becomes unk_id.
TEST(TokenizerBuild, SentencepieceFields) {
    TestVocab v;
    v.model = "llama";
    v.add("<unk>", token_type_unknown);
    v.add("<0x41>", token_type_byte);
    v.add("<0x0a>", token_type_byte);   // lower-case hex
    v.add("<0x41>", token_type_byte);   // second token for byte 0x41: the later id wins
    v.add("<0xZZ>", token_type_byte);   // not hex
    v.add("<0x42>", token_type_normal); // not a byte token
    v.add("<oov>", token_type_unknown); // not the first unknown
    Tokenizer t = v.build();
    EXPECT_EQ(t.byte_fallback[0x41], 3u);
    EXPECT_EQ(t.byte_fallback[0x0A], 2u);
    EXPECT_EQ(t.byte_fallback[0x42], kNoToken);
    EXPECT_EQ(t.unk_id, 0u);
    // With the flags unset, llama defaults to a space prefix and a leading bos.
    EXPECT_TRUE(t.add_space_prefix);
    EXPECT_TRUE(t.add_bos);

    v.add_space_prefix = false;
    v.add_bos_token = false;
    Tokenizer u = v.build();
    EXPECT_FALSE(u.add_space_prefix);
    EXPECT_FALSE(u.add_bos);
}

// Gemma4 keeps byte fallback but sets no unk_id and never adds a space prefix or bos, even when
// the file asks for a prefix.
TEST(TokenizerBuild, SpacedBpeFields) {
    TestVocab v;
    v.model = "gemma4";
    v.add("<0x41>", token_type_byte);
    v.add("<unk>", token_type_unknown);
    v.add_space_prefix = true;
    Tokenizer t = v.build();
    EXPECT_EQ(t.byte_fallback[0x41], 0u);
    EXPECT_FALSE(t.unk_id);
    EXPECT_FALSE(t.add_space_prefix);  // never, whatever the file says
    EXPECT_FALSE(t.add_bos);
}

// digit_limit is 3 only for the exact strings "llama-bpe" and "smaug-llama3-tekken", else 1;
// add_bos defaults the same way, and an explicit add_bos_token overrides it either way.
TEST(TokenizerBuild, PreTokenizerDigitLimitAndAddBos) {
    struct Case {
        std::optional<std::string> pre;
        std::optional<bool> add_bos_token;
        uint8_t digit_limit;
        bool add_bos;
    } cases[] = {
        {"llama-bpe", std::nullopt, 3, true},
        {"smaug-llama3-tekken", std::nullopt, 3, true},
        {"qwen2", std::nullopt, 1, false},
        {"LLAMA-BPE", std::nullopt, 1, false},  // case-sensitive
        {std::nullopt, std::nullopt, 1, false},
        {"llama-bpe", false, 3, false},
        {"qwen2", true, 1, true},
    };
    for (const auto& c : cases) {
        TestVocab v = small_gpt2();
        v.pre = c.pre;
        v.add_bos_token = c.add_bos_token;
        Tokenizer t = v.build();
        EXPECT_EQ(t.digit_limit, c.digit_limit) << c.pre.value_or("(none)");
        EXPECT_EQ(t.add_bos, c.add_bos) << c.pre.value_or("(none)");
    }
}

// Pins check against the hand-written table: byte 0x20 is the 33rd non-printable byte, so it maps
// to 256 + 32 = 288; 0x7F follows as 289; 0x7F..0xA0 are 34 bytes, so 0xA0 maps to 289 + 33 = 322.
TEST(TokenizerBuild, ByteTablesAreInverse) {
    Tokenizer t = small_gpt2().build();
    struct Case {
        uint8_t byte;
        uint32_t cp;
    } pins[] = {{0x00, 256}, {0x20, 288}, {0x21, 0x21}, {0x7E, 0x7E}, {0x7F, 289}, {0xA0, 322}, {0xAD, 323}, {0xFF, 0xFF}};
    for (const auto& p : pins) EXPECT_EQ(t.byte_to_unicode[p.byte], p.cp) << int(p.byte);
    int mapped = 0;
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(t.byte_to_unicode[b], test::byte_code_point(uint8_t(b)));
        EXPECT_EQ(t.unicode_to_byte[t.byte_to_unicode[b]], b);
    }
    // Entries that no byte maps to hold 0xFFFF; exactly 256 others shows the inverse has no extra
    // entries.
    for (uint16_t x : t.unicode_to_byte) mapped += x != 0xFFFF;
    EXPECT_EQ(mapped, 256);
}

// An id is kept only if its low 32 bits name a token: 2^32 + 1 becomes 1, while 3, 4 and
// 0xFFFFFFFF fall outside three tokens.
TEST(TokenizerBuild, BosEosOutsideVocabularyAreAbsent) {
    struct Case {
        std::optional<uint64_t> bos, eos;
        std::optional<uint32_t> want_bos, want_eos;
    } cases[] = {
        {0, 2, 0u, 2u},
        {3, 4, std::nullopt, std::nullopt},                      // the vocabulary has 3 tokens
        {(uint64_t(1) << 32) | 1, std::nullopt, 1u, std::nullopt},  // low 32 bits are kept
        {std::nullopt, 0xFFFFFFFFull, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        TestVocab v = small_gpt2();
        v.bos = c.bos;
        v.eos = c.eos;
        Tokenizer t = v.build();
        EXPECT_EQ(t.bos_id, c.want_bos);
        EXPECT_EQ(t.eos_id, c.want_eos);
    }
}

// find_end_of_turn_token fills `ids` and returns how many it found; here eos (2) comes first, then
// the three marker tokens by their own ids.
TEST(TokenizerBuild, EndOfTurnTokens) {
    TestVocab v;
    v.add("<|endoftext|>", token_type_control);
    v.add("<|eot_id|>", token_type_control);
    v.add("<|im_end|>", token_type_control);
    v.eos = 2;
    std::array<uint32_t, 4> ids{};
    Tokenizer t = v.build();
    ASSERT_EQ(find_end_of_turn_token(t, ids), 4u);
    EXPECT_EQ(ids, (std::array<uint32_t, 4>{2, 1, 0, 2}));  // eos equal to "<|im_end|>" is not deduplicated

    // Without markers or eos nothing is found; with eos set, eos is the only entry.
    TestVocab w = small_gpt2();
    Tokenizer u = w.build();
    EXPECT_EQ(find_end_of_turn_token(u, ids), 0u);
    w.eos = 1;
    Tokenizer x = w.build();
    ASSERT_EQ(find_end_of_turn_token(x, ids), 1u);
    EXPECT_EQ(ids[0], 1u);
}

// An empty vocabulary still builds: no lookups succeed, eos 0 is dropped, and tokenizing gives no
// ids even with parse_special.
TEST(TokenizerBuild, EmptyVocabulary) {
    TestVocab v;
    v.eos = 0;  // outside an empty vocabulary
    Tokenizer t = v.build();
    EXPECT_EQ(t.size(), 0u);
    EXPECT_FALSE(token_to_id(t, "a"));
    std::array<uint32_t, 4> ids{};
    EXPECT_EQ(find_end_of_turn_token(t, ids), 0u);
    EXPECT_TRUE(test::tok_ids(t, "hello world", true).empty());
}

}  // namespace
}  // namespace orvo

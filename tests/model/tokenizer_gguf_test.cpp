// Tokenizers built from GGUF files: writer-made vocabularies and the shared real ones.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "model/chat_template.h"
#include "model/detokenize.h"
#include "model/tokenizer_gguf.h"
#include "support/gguf_writer.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "test_vocab.h"

namespace orvo {
namespace {

using test::GgufWriter;

// Writes the writer's keys to a named file in the temporary directory and opens it again. If the
// open fails, this records a non-fatal failure and returns a default GgufFile, so the caller's own
// later checks fail instead of the test stopping here.
GgufFile open_written(const GgufWriter& w, const test::TempDir& dir, const std::string& name = "v.gguf") {
    w.write(dir.file(name));
    IoContext io;
    auto f = open_gguf(io, dir.file(name));
    EXPECT_TRUE(f) << error_name(f.error());
    return f ? std::move(*f) : GgufFile{};
}

// A byte-level ChatML vocabulary as a GGUF file: 256 byte tokens, a few merges, markers.
GgufWriter chatml_writer(const test::TestVocab& v) {
    GgufWriter w;
    // The writer takes token types as int32, so the vocabulary's types are copied element by
    // element into that width.
    std::vector<int32_t> types(v.types.begin(), v.types.end());
    // The keys give a gpt2-model (byte-level) vocabulary with the qwen2 pre-tokenizer, the merges
    // of chatml_vocab, and the eos id of <|im_end|>. The ChatML-shaped template is what
    // choose_template_family reads later in the test.
    w.str("general.architecture", "qwen2")
        .str("tokenizer.ggml.model", "gpt2")
        .str("tokenizer.ggml.pre", "qwen2")
        .arr_str("tokenizer.ggml.tokens", v.tokens)
        .arr_i32("tokenizer.ggml.token_type", types)
        .arr_str("tokenizer.ggml.merges", v.merges)
        .u32("tokenizer.ggml.eos_token_id", v.id("<|im_end|>"))
        .str("tokenizer.chat_template", "{% for m in messages %}<|im_start|>{{ m.role }}\n{% endfor %}");
    return w;
}

// The merge joining " th" and "ere" is listed before "ere" is added as a token and before the
// merges that build it from e and r. Even so, " there" is expected to come out as one token.
test::TestVocab chatml_vocab() {
    test::TestVocab v;
    test::add_byte_level_base(v);
    test::add_merge(v, "H", "i");
    test::add_merge(v, " ", "t");
    test::add_merge(v, " t", "h");
    test::add_merge(v, " th", "ere");
    v.add(test::byte_level_text("ere"));
    test::add_merge(v, "e", "r");
    test::add_merge(v, "er", "e");
    // The three control tokens are added last, so their ids follow every byte token and merged
    // token.
    v.add("<|im_start|>", token_type_control);
    v.add("<|im_end|>", token_type_control);
    v.add("<|endoftext|>", token_type_control);
    return v;
}

TEST(TokenizerGguf, WriterMadeChatmlVocabulary) {
    test::TempDir dir;
    const test::TestVocab v = chatml_vocab();
    GgufFile f = open_written(chatml_writer(v), dir);
    auto t = build_tokenizer(f);
    ASSERT_TRUE(t) << error_name(t.error());
    // The in-memory tokenizer built from the same TestVocab is the reference. Every text, with
    // special-token parsing both off and on, must give the same ids from the GGUF-built tokenizer
    // as from this one.
    const Tokenizer mem = v.build();
    EXPECT_EQ(t->size(), v.tokens.size());
    EXPECT_EQ(t->kind, TokenizerKind::byte_level);
    // The qwen2 pre-tokenizer is expected to give a digit limit of 1, where the llama-bpe case
    // below gives 3.
    EXPECT_EQ(t->digit_limit, 1);
    // No add_bos_token key and no bos id are written, so add_bos is expected to stay false.
    EXPECT_FALSE(t->add_bos);
    EXPECT_EQ(t->eos_id, v.id("<|im_end|>"));
    // The texts cover plain merges, a control marker inside text (matched as a marker only when
    // special is true), and multi-byte UTF-8 that must fall to byte tokens: a two-byte é and a
    // four-byte emoji.
    for (std::string_view text : {"Hi there", "Hi<|im_end|> there\n", "caf\xC3\xA9 \xF0\x9F\x98\x80"}) {
        for (bool special : {false, true}) EXPECT_EQ(test::tok_ids(*t, text, special), test::tok_ids(mem, text, special));
    }
    // "Hi" merges to one token and " there" to another, so exactly two ids are expected.
    EXPECT_EQ(test::tok_ids(*t, "Hi there"), (std::vector<uint32_t>{v.id("Hi"), v.id(test::byte_level_text(" there"))}));

    // stops is a fixed buffer of four slots. The returned count says how many slots were filled;
    // here it is 3, with <|im_end|> both first and third.
    std::array<uint32_t, 4> stops{};
    ASSERT_EQ(find_end_of_turn_token(*t, stops), 3u);
    EXPECT_EQ(stops[0], v.id("<|im_end|>"));
    EXPECT_EQ(stops[1], v.id("<|endoftext|>"));
    EXPECT_EQ(stops[2], v.id("<|im_end|>"));

    // With the first argument false, the ChatML template picks chatml. With it true, the same file
    // and tokenizer give raw.
    EXPECT_EQ(choose_template_family(false, f, *t), ChatTemplateFamily::chatml);
    EXPECT_EQ(choose_template_family(true, f, *t), ChatTemplateFamily::raw);
}

TEST(TokenizerGguf, SentencepieceVocabulary) {
    test::TempDir dir;
    // The tokens are unk, bos and eos, a byte token for 0x41 ('A'), the U+2581 space mark alone
    // and again prefixed to "Hi", and then H, i and Hi.
    std::vector<std::string> tokens = {"<unk>", "<s>", "</s>", "<0x41>", "\xE2\x96\x81", "\xE2\x96\x81Hi", "H", "i", "Hi"};
    // "▁Hi" scores -0.5, above the pieces it could be split into ("▁" at -1, "Hi" at -1, single
    // letters at -2). The prefixed "Hi" is therefore expected to become the single token 5.
    std::vector<float> scores = {0, 0, 0, 0, -1, -0.5f, -2, -2, -1};
    // The type values follow the GGUF convention: 2 unknown, 3 control, 6 byte, 1 normal.
    GgufWriter w;
    w.str("tokenizer.ggml.model", "llama")
        .arr_str("tokenizer.ggml.tokens", tokens)
        .arr_f32("tokenizer.ggml.scores", scores)
        .arr_i32("tokenizer.ggml.token_type", {2, 3, 3, 6, 1, 1, 1, 1, 1})
        .u32("tokenizer.ggml.bos_token_id", 1)
        .u32("tokenizer.ggml.eos_token_id", 2)
        .str("tokenizer.chat_template", "[INST] <<SYS>>");
    GgufFile f = open_written(w, dir);
    auto t = build_tokenizer(f);
    ASSERT_TRUE(t) << error_name(t.error());
    EXPECT_EQ(t->kind, TokenizerKind::sentencepiece);
    EXPECT_TRUE(t->add_bos);
    // add_space_prefix is true although no key for it was written, so it is on by default for the
    // llama model.
    EXPECT_TRUE(t->add_space_prefix);
    EXPECT_EQ(t->unk_id, 0u);
    // byte_fallback is indexed by byte value: 'A' is 0x41 and maps to the <0x41> token, id 3.
    EXPECT_EQ(t->byte_fallback['A'], 3u);
    EXPECT_FLOAT_EQ(t->score(5), -0.5f);
    EXPECT_EQ(test::tok_ids(*t, "Hi"), (std::vector<uint32_t>{5}));
    // "A" has no token of its own. The space prefix gives the lone mark (4), and 'A' falls back to
    // its byte token (3).
    EXPECT_EQ(test::tok_ids(*t, "A"), (std::vector<uint32_t>{4, 3}));
    // With special parsing on, <s> and </s> in the text become ids 1 and 2. The piece between them
    // still takes the space prefix and becomes token 5.
    EXPECT_EQ(test::tok_ids(*t, "<s>Hi</s>", true), (std::vector<uint32_t>{1, 5, 2}));
    EXPECT_EQ(choose_template_family(false, f, *t), ChatTemplateFamily::inst_sys);
}

TEST(TokenizerGguf, MetadataTypesAndFailures) {
    const std::vector<std::string> tokens = {"a", "b", "ab"};
    const std::vector<std::string> merges = {"a b"};
    const std::vector<int32_t> ints = {1, 2, 3};
    // When error is set, the build must fail with exactly that error and check is null. When it is
    // not set, the build must succeed and check inspects the tokenizer.
    struct Case {
        const char* what;
        std::function<void(GgufWriter&)> write;
        std::optional<EngineError> error;
        std::function<void(const Tokenizer&)> check;
    } cases[] = {
        {"model absent", [&](GgufWriter& w) { w.arr_str("tokenizer.ggml.tokens", tokens).arr_str("tokenizer.ggml.merges", merges); },
         EngineError::MissingVocab, nullptr},
        {"model not a string",
         [&](GgufWriter& w) {
             // A model key of the wrong type counts as missing: the result is MissingVocab, not
             // UnsupportedTokenizer.
             w.u32("tokenizer.ggml.model", 2).arr_str("tokenizer.ggml.tokens", tokens).arr_str("tokenizer.ggml.merges", merges);
         },
         EngineError::MissingVocab, nullptr},
        {"word-piece model",
         [&](GgufWriter& w) { w.str("tokenizer.ggml.model", "bert").arr_str("tokenizer.ggml.tokens", tokens); },
         EngineError::UnsupportedTokenizer, nullptr},
        {"tokens an int array",
         [&](GgufWriter& w) {
             // Tokens stored as ints, as a single string, or merges stored as ints all fail the
             // same way, with MissingVocab.
             w.str("tokenizer.ggml.model", "gpt2").arr_i32("tokenizer.ggml.tokens", ints).arr_str("tokenizer.ggml.merges", merges);
         },
         EngineError::MissingVocab, nullptr},
        {"tokens a string",
         [&](GgufWriter& w) {
             w.str("tokenizer.ggml.model", "gpt2").str("tokenizer.ggml.tokens", "ab").arr_str("tokenizer.ggml.merges", merges);
         },
         EngineError::MissingVocab, nullptr},
        {"merges an int array",
         [&](GgufWriter& w) {
             w.str("tokenizer.ggml.model", "gpt2").arr_str("tokenizer.ggml.tokens", tokens).arr_i32("tokenizer.ggml.merges", ints);
         },
         EngineError::MissingVocab, nullptr},
        {"merges of an aria model are not read",
         [&](GgufWriter& w) {
             // For the aria model the merges key is not read, so an int array there does not fail
             // the build, and merges stay empty.
             w.str("tokenizer.ggml.model", "aria").arr_str("tokenizer.ggml.tokens", tokens).arr_i32("tokenizer.ggml.merges", ints);
         },
         std::nullopt, [](const Tokenizer& t) { EXPECT_TRUE(t.merges.empty()); }},
        {"llama scores of another type",
         [&](GgufWriter& w) {
             std::vector<double> s = {0, 0, 0};
             // A llama vocabulary needs f32 scores; f64 scores give MissingVocab.
             w.str("tokenizer.ggml.model", "llama").arr_str("tokenizer.ggml.tokens", tokens).arr_f64("tokenizer.ggml.scores", s);
         },
         EngineError::MissingVocab, nullptr},
        {"bos beyond the vocabulary, eos negative, types of another type",
         [&](GgufWriter& w) {
             // bos 3 equals the vocabulary size of 3, so it is out of range and dropped. The eos
             // of -1 is dropped too. A u32 type array is not taken, so every type defaults to 1,
             // while the merge still joins a and b into token 2.
             std::vector<uint32_t> types = {3, 3, 3};
             w.str("tokenizer.ggml.model", "gpt2").arr_str("tokenizer.ggml.tokens", tokens).arr_str("tokenizer.ggml.merges", merges)
                 .u32("tokenizer.ggml.bos_token_id", 3).i32("tokenizer.ggml.eos_token_id", -1)
                 .arr_u32("tokenizer.ggml.token_type", types);
         },
         std::nullopt,
         [](const Tokenizer& t) {
             EXPECT_FALSE(t.bos_id);
             EXPECT_FALSE(t.eos_id);
             EXPECT_EQ(t.token_types, (std::vector<uint32_t>{1, 1, 1}));
             EXPECT_EQ(test::tok_ids(t, "ab"), (std::vector<uint32_t>{2}));
         }},
        {"add_bos_token as uint8 2, short type array",
         [&](GgufWriter& w) {
             // A u8 value of 2 counts as true for add_bos, and bos may be stored as u64. A
             // one-element type array sets only token 0 to 6; the other tokens default to 1.
             w.str("tokenizer.ggml.model", "gpt2").arr_str("tokenizer.ggml.tokens", tokens).arr_str("tokenizer.ggml.merges", merges)
                 .u8("tokenizer.ggml.add_bos_token", 2).u64("tokenizer.ggml.bos_token_id", 2)
                 .arr_i32("tokenizer.ggml.token_type", {6});
         },
         std::nullopt,
         [](const Tokenizer& t) {
             EXPECT_TRUE(t.add_bos);
             EXPECT_EQ(t.bos_id, 2u);
             EXPECT_EQ(t.token_types, (std::vector<uint32_t>{6, 1, 1}));
         }},
        {"add_bos_token as a string means false, even for llama-bpe",
         [&](GgufWriter& w) {
             // add_bos written as the string "true" is not taken as true, and the llama-bpe
             // pre-tokenizer does not turn it on. That pre-tokenizer does set the digit limit to
             // 3.
             w.str("tokenizer.ggml.model", "gpt2").str("tokenizer.ggml.pre", "llama-bpe")
                 .arr_str("tokenizer.ggml.tokens", tokens).arr_str("tokenizer.ggml.merges", merges)
                 .str("tokenizer.ggml.add_bos_token", "true");
         },
         std::nullopt,
         [](const Tokenizer& t) {
             EXPECT_EQ(t.digit_limit, 3);
             EXPECT_FALSE(t.add_bos);
         }},
        {"llama add_space_prefix: negative integer does not convert, bool false does",
         [&](GgufWriter& w) {
             std::vector<float> s = {0, 0, 0};
             // An i32 of -1 is not converted to a bool, so add_space_prefix keeps its default of
             // true. The bool false in the next case does turn it off.
             w.str("tokenizer.ggml.model", "llama").arr_str("tokenizer.ggml.tokens", tokens).arr_f32("tokenizer.ggml.scores", s)
                 .i32("tokenizer.ggml.add_space_prefix", -1);
         },
         std::nullopt, [](const Tokenizer& t) { EXPECT_TRUE(t.add_space_prefix); }},
        {"llama add_space_prefix false",
         [&](GgufWriter& w) {
             std::vector<float> s = {0, 0, 0};
             w.str("tokenizer.ggml.model", "llama").arr_str("tokenizer.ggml.tokens", tokens).arr_f32("tokenizer.ggml.scores", s)
                 .boolean("tokenizer.ggml.add_space_prefix", false);
         },
         std::nullopt, [](const Tokenizer& t) { EXPECT_FALSE(t.add_space_prefix); }},
    };
    // Each case gets its own directory and writer, so no file or key carries over from one case to
    // the next.
    for (const auto& c : cases) {
        test::TempDir dir;
        GgufWriter w;
        c.write(w);
        GgufFile f = open_written(w, dir);
        auto t = build_tokenizer(f);
        if (c.error) {
            ASSERT_FALSE(t.has_value()) << c.what;
            EXPECT_EQ(t.error(), *c.error) << c.what;
        } else {
            // Google Test evaluates the streamed message only when the assertion fails, so
            // t.error() is reached only when t holds an error.
            ASSERT_TRUE(t.has_value()) << c.what << ": " << error_name(t.error());
            c.check(*t);
        }
    }
}

// The shared real vocabularies, read in place.
std::string vocab_path(const char* name) { return test::fixtures_dir() + "/vocab/ggml-vocab-" + name + ".gguf"; }

// Keeps the opened file alongside the tokenizer built from it, so both live for as long as the
// test holds the RealVocab.
struct RealVocab {
    GgufFile file;
    Tokenizer tok;
};

// A missing fixture returns nullopt quietly, and the caller skips it. A fixture that exists but
// fails to open or build records a failure and also returns nullopt.
std::optional<RealVocab> open_real(const char* name) {
    const std::string path = vocab_path(name);
    if (!std::filesystem::exists(path)) return std::nullopt;
    IoContext io;
    auto f = open_gguf(io, path);
    EXPECT_TRUE(f) << name << ": " << error_name(f.error());
    if (!f) return std::nullopt;
    // The file is moved into r before the build, so the tokenizer is built from r.file, the copy
    // that r keeps.
    RealVocab r{std::move(*f), {}};
    auto t = build_tokenizer(r.file);
    EXPECT_TRUE(t) << name << ": " << error_name(t.error());
    if (!t) return std::nullopt;
    r.tok = std::move(*t);
    return r;
}

// Appends each id's piece to one string in order, so a token sequence decodes back to its text.
std::string decode(const Tokenizer& t, const std::vector<uint32_t>& ids) {
    std::string s;
    for (uint32_t id : ids) token_to_piece(t, id, s);
    return s;
}

TEST(TokenizerRealVocab, EveryFixtureBuildsAndRoundTrips) {
    // Without the fixture directory the whole test is skipped. Single missing files are skipped
    // inside the loop through open_real.
    if (!std::filesystem::exists(test::fixtures_dir() + "/vocab")) GTEST_SKIP() << "no shared fixtures";
    const std::string texts[] = {
        "Hello world! It's 12345 o'clock.\n\n  Indented\tline",
        "caf\xC3\xA9, \xE2\x82\xAC" "5, \xF0\x9F\x98\x80, \xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97",
        "def f(x):\n    return x**2  # comment\n",
    };
    struct Case {
        const char* name;
        TokenizerKind kind;
    } cases[] = {
        {"gpt-2", TokenizerKind::byte_level},          {"gpt-neox", TokenizerKind::byte_level},
        {"falcon", TokenizerKind::byte_level},         {"mpt", TokenizerKind::byte_level},
        {"refact", TokenizerKind::byte_level},         {"starcoder", TokenizerKind::byte_level},
        {"deepseek-coder", TokenizerKind::byte_level}, {"deepseek-llm", TokenizerKind::byte_level},
        {"llama-spm", TokenizerKind::sentencepiece},   {"phi-3", TokenizerKind::sentencepiece},
        {"baichuan", TokenizerKind::sentencepiece},
    };
    for (const auto& c : cases) {
        auto v = open_real(c.name);
        if (!v) continue;
        EXPECT_EQ(v->tok.kind, c.kind) << c.name;
        for (const auto& text : texts) {
            const auto ids = test::tok_ids(v->tok, text);
            EXPECT_FALSE(ids.empty()) << c.name;
            std::string want = text;
            // A SentencePiece vocabulary with add_space_prefix decodes with a leading space, so
            // "Hello…" is expected back as " Hello…".
            if (c.kind == TokenizerKind::sentencepiece && v->tok.add_space_prefix) want = " " + want;
            EXPECT_EQ(decode(v->tok, ids), want) << c.name;
        }
    }
}

TEST(TokenizerRealVocab, SentencepieceWordByWordEqualsWholeText) {
    const std::string text = "Hello world!  Two  spaces,   three; caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n\tdef f(x): return x";
    for (const char* name : {"llama-spm", "phi-3", "baichuan"}) {
        auto v = open_real(name);
        if (!v) continue;
        // These vocabularies are expected to encode word by word. A copy with that flag off
        // encodes the whole text at once and serves as the reference.
        EXPECT_TRUE(v->tok.spm_words_independent) << name;
        Tokenizer whole = v->tok;
        whole.spm_words_independent = false;
        EXPECT_EQ(test::tok_ids(v->tok, text), test::tok_ids(whole, text)) << name;
        // Long texts also reuse the encodings of repeated words.
        std::string long_text;
        // Appends text plus a suffix until the result reaches 10,000 bytes: "  x" when i % 3 is 0,
        // otherwise " ", followed by the index. For example, i=0 adds text+"  x0" and i=1 adds
        // text+" 1", so words repeat many times.
        for (int i = 0; long_text.size() < 10000; ++i) long_text += text + (i % 3 ? " " : "  x") + std::to_string(i);
        EXPECT_EQ(test::tok_ids(v->tok, long_text), test::tok_ids(whole, long_text)) << name;
    }
}

// The peer-written tiny models carry the first 1,024 entries of real vocabularies.
TEST(TokenizerRealVocab, TinyModelVocabulariesRoundTrip) {
    const std::string dir = test::fixtures_dir() + "/models";
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no shared fixtures";
    const std::string text = "Hello world! caf\xC3\xA9 \xE2\x82\xAC 42\n";
    for (const char* arch : {"llama", "qwen2", "qwen3", "qwen35", "gemma3", "gemma4"}) {
        const std::string path = dir + "/tiny-" + std::string(arch) + "-q8_0.gguf";
        if (!std::filesystem::exists(path)) continue;
        IoContext io;
        auto f = open_gguf(io, path);
        ASSERT_TRUE(f) << arch;
        auto t = build_tokenizer(*f);
        ASSERT_TRUE(t) << arch << ": " << error_name(t.error());
        // Each tiny model is expected to carry exactly 1,024 tokens.
        EXPECT_EQ(t->size(), 1024u) << arch;
        const std::string want = t->kind == TokenizerKind::sentencepiece ? " " + text : text;
        std::string got = decode(*t, test::tok_ids(*t, text));
        // These cut vocabularies lack the lone space-mark token, so a lone U+2581 falls back
        // to its three byte tokens and decodes as those bytes.
        for (size_t q; (q = got.find("\xE2\x96\x81")) != std::string::npos;) got.replace(q, 3, " ");
        EXPECT_EQ(got, want) << arch;
        std::array<uint32_t, 4> stops{};
        // At least one end-of-turn stop must be found, even in the cut vocabulary.
        EXPECT_GE(find_end_of_turn_token(*t, stops), 1u) << arch;
    }
}

TEST(TokenizerRealVocab, WordPieceIsUnsupported) {
    const std::string path = vocab_path("bert-bge");
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shared fixtures";
    IoContext io;
    auto f = open_gguf(io, path);
    ASSERT_TRUE(f);
    // The bert-bge fixture opens as a GGUF file but is word-piece, so the build must fail with
    // UnsupportedTokenizer.
    auto t = build_tokenizer(*f);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), EngineError::UnsupportedTokenizer);
}

TEST(TokenizerRealVocab, KnownIds) {
    // Each block runs only when its fixture is present. The expected ids are the fixed ids of
    // those real vocabularies.
    if (auto v = open_real("gpt-2")) {
        EXPECT_EQ(test::tok_ids(v->tok, "Hello world"), (std::vector<uint32_t>{15496, 995}));
        EXPECT_EQ(token_to_id(v->tok, "<|endoftext|>"), 50256u);
    }
    if (auto v = open_real("llama-spm")) {
        EXPECT_EQ(test::tok_ids(v->tok, "Hello world"), (std::vector<uint32_t>{15043, 3186}));
        EXPECT_EQ(v->tok.bos_id, 1u);
        EXPECT_EQ(v->tok.eos_id, 2u);
        // With special parsing on, the text "<s>" maps to the bos id 1.
        EXPECT_EQ(test::tok_ids(v->tok, "<s>", true), (std::vector<uint32_t>{1}));
    }
}

}  // namespace
}  // namespace orvo

// Token pieces and the UTF-8 hold-back of streamed replies.

#include <gtest/gtest.h>

#include "common/writer.h"
#include "model/detokenize.h"
#include "test_vocab.h"

namespace orvo {
namespace {

using test::TestVocab;

TestVocab spm_with_bytes() {
    TestVocab v;
    v.model = "llama";
    v.with_merges = false;
    v.add("<unk>", token_type_unknown);
    v.add("</s>", token_type_control);
    static const char* hex = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) v.add(std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">", token_type_byte);
    v.add("\xE2\x96\x81Hello");
    v.add("a\xE2\x96\x81\xE2\x96\x81z");
    v.add("<0x0a>", token_type_byte);   // lower-case digits
    v.add("<0xZZ>", token_type_byte);   // does not parse: copied as text
    v.add("<pad>", token_type_unused);
    return v;
}

std::string piece(const Tokenizer& t, uint32_t id) {
    std::string s;
    token_to_piece(t, id, s);
    return s;
}

TEST(TokenToPiece, SentencePieceAndSpacedBpe) {
    for (const char* model : {"llama", "gemma4"}) {
        TestVocab v = spm_with_bytes();
        v.model = model;
        v.with_merges = v.model == "gemma4";
        const Tokenizer t = v.build();
        EXPECT_EQ(piece(t, v.id("\xE2\x96\x81Hello")), " Hello") << model;
        EXPECT_EQ(piece(t, v.id("a\xE2\x96\x81\xE2\x96\x81z")), "a  z");
        EXPECT_EQ(piece(t, v.id("<0x0A>")), "\n");
        EXPECT_EQ(piece(t, v.id("<0x0a>")), "\n");
        EXPECT_EQ(piece(t, v.id("<0xZZ>")), "<0xZZ>");
        EXPECT_EQ(piece(t, v.id("<0xFF>")), "\xFF");
        EXPECT_EQ(piece(t, v.id("<unk>")), "<unk>");
        EXPECT_EQ(piece(t, v.id("<pad>")), "<pad>");
        EXPECT_EQ(piece(t, v.id("</s>")), "");          // control tokens give no text
        EXPECT_EQ(piece(t, uint32_t(t.size())), "");     // outside the vocabulary: nothing
        EXPECT_EQ(piece(t, 0xFFFFFFFFu), "");
    }
}

TEST(TokenToPiece, ByteLevel) {
    TestVocab v;
    v.with_merges = false;
    v.model = "aria";
    v.add("\xC4\xA0world");            // U+0120 stands for the space byte
    v.add("\xC4\x8A");                 // U+010A: line feed
    v.add("\xE2\x82\xAC");             // a character outside the table: copied
    v.add("\xC3\xA9");                 // U+00E9 stands for the byte 0xE9
    v.add("\xFF\xC4");                 // invalid UTF-8: copied, decoding advances
    v.add("<|endoftext|>", token_type_control);
    const Tokenizer t = v.build();
    EXPECT_EQ(piece(t, 0), " world");
    EXPECT_EQ(piece(t, 1), "\n");
    EXPECT_EQ(piece(t, 2), "\xE2\x82\xAC");
    EXPECT_EQ(piece(t, 3), "\xE9");
    EXPECT_EQ(piece(t, 4), "\xFF\xC4");
    EXPECT_EQ(piece(t, 5), "");
}

TEST(Utf8HoldBack, ReleasableLength) {
    struct Case {
        std::string pending;
        size_t release;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\xE2\x82", 1},                          // letter released, E2 82 waits
        {"\xE2", 0},
        {"\xE2\x82\xAC", 3},
        {"x\xF0\x9F\x98", 1},
        {"\xF0\x9F\x98\x80", 4},
        {"\x80\x80\x80\x80\x80", 5},                 // only continuation bytes: release all
        {"a\x80\x80\x80\x80", 5},
        {"\xC3\xA9\xC3", 2},
        {"\xFF", 0},                                 // 0xF0-0xFF announce 4 bytes: held back
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_releasable_length(c.pending), c.release) << c.pending.size();
}

TEST(EmitToken, EuroOverThreeByteTokensPrintsOnceWhole) {
    TestVocab v = spm_with_bytes();
    const Tokenizer t = v.build();
    std::string written;
    Writer w(&written);
    ReplySink sink{&w, {}};
    std::string pending;
    const uint32_t ids[] = {v.id("\xE2\x96\x81Hello"), v.id("<0xE2>"), v.id("<0x82>"), v.id("<0xAC>"), v.id("</s>")};
    const char* after[] = {" Hello", " Hello", " Hello", " Hello\xE2\x82\xAC", " Hello\xE2\x82\xAC"};
    for (size_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(emit_token(t, ids[i], pending, sink).has_value());
        EXPECT_EQ(sink.text, after[i]) << i;
        EXPECT_EQ(written, after[i]) << i;  // written and flushed at once
    }
    EXPECT_TRUE(pending.empty());

    // An unfinished character at the end stays pending until the caller releases it.
    ASSERT_TRUE(emit_token(t, v.id("<0xE2>"), pending, sink).has_value());
    EXPECT_EQ(pending, "\xE2");
    ASSERT_TRUE(append_output_text(sink, pending).has_value());
    EXPECT_EQ(written, " Hello\xE2\x82\xAC\xE2");
}

TEST(EmitToken, CollectsWithoutWriter) {
    TestVocab v = spm_with_bytes();
    const Tokenizer t = v.build();
    ReplySink sink;
    std::string pending;
    for (uint32_t id : {v.id("<0xC3>"), v.id("<0xA9>"), v.id("<0x21>")}) ASSERT_TRUE(emit_token(t, id, pending, sink));
    EXPECT_EQ(sink.text, "\xC3\xA9!");
}

}  // namespace
}  // namespace orvo

// The music vocabulary: pinned texts and id arithmetic, and the model check (exact count,
// exact bytes in id order).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/tokenizer.h"
#include "music/vocabulary.h"
#include "support/music_vocab.h"

namespace orvo {
namespace {

// token_text fills the stack buffer sized kMaxTextBytes and returns how many bytes it wrote, which
// sets the length of the returned string.
std::string text(uint32_t id) {
    char buf[aria::kMaxTextBytes];
    return std::string(buf, aria::token_text(id, buf));
}

// Ids at the edges of each block pin where prefixes, notes, drums, durations and onsets begin and
// end.
TEST(MusicVocabulary, PinnedTexts) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "<S>"},          {5, "<T>"},
        {6, "prefix:instrument:piano"}, {15, "prefix:instrument:synth_lead"}, {16, "prefix:instrument:drum"},
        {32, "prefix:form:\xC3\xA9tude"}, {38, "prefix:genre:classical"},
        {39, "piano:0:0"},   {4155, "guitar:60:80"},  {4157, "guitar:60:100"}, {16678, "synth_lead:127:120"},
        {16679, "drum:35"},  {16725, "drum:81"},      {16726, "dur:0"},         {17226, "dur:5000"},
        {17227, "onset:0"},  {17726, "onset:4990"},   {17727, ""},
    };
    for (auto [id, want] : cases) EXPECT_EQ(text(id), want) << id;
    // 4155 and 4157 are two ids apart and differ by 20 in velocity, so adjacent note ids step
    // velocity by ten. note_parts inverts note_id.
    EXPECT_EQ(aria::note_id(2, 60, 8), 4155u);
    const aria::NoteParts p = aria::note_parts(4157);
    EXPECT_EQ(p.instrument, 2u);
    EXPECT_EQ(p.pitch, 60u);
    EXPECT_EQ(p.velocity, 100u);
}

// Every one of the kVocabSize texts is checked against the reference list in id order, stopping at
// the first mismatch.
TEST(MusicVocabulary, EveryTextMatchesTheDefinition) {
    const std::vector<std::string> want = test::music_vocab_tokens();
    ASSERT_EQ(want.size(), aria::kVocabSize);
    for (uint32_t id = 0; id < aria::kVocabSize; ++id) ASSERT_EQ(text(id), want[id]) << id;
    // Composer names must be 4 to 12 lowercase ASCII letters.
    for (std::string_view c : aria::kComposerNames) {
        EXPECT_GE(c.size(), 4u);
        EXPECT_LE(c.size(), 12u);
        for (char ch : c) EXPECT_TRUE(ch >= 'a' && ch <= 'z') << c;
    }
}

// The views borrow the strings of tokens, which the caller keeps alive while
// build_tokenizer_from_vocab runs.
Result<Tokenizer> tokenizer_of(const std::vector<std::string>& tokens) {
    VocabSource src;
    src.model = "aria";
    std::vector<std::string_view> views(tokens.begin(), tokens.end());
    src.tokens = std::move(views);
    return build_tokenizer_from_vocab(std::move(src));
}

// Each variant still builds a tokenizer. Only check_aria_vocab is expected to tell them apart, by
// token count and by the exact bytes at each id.
TEST(MusicVocabulary, ModelCheck) {
    const std::vector<std::string> good = test::music_vocab_tokens();
    struct Case {
        const char* what;
        std::vector<std::string> tokens;
        bool ok;
    };
    std::vector<Case> cases;
    cases.push_back({"exact", good, true});
    cases.push_back({"one token short", {good.begin(), good.end() - 1}, false});
    auto longer = good;
    longer.push_back("extra");
    cases.push_back({"one token more", longer, false});
    auto decomposed = good;
    // The same letter in decomposed form, so the text differs from the reference only in its
    // bytes.
    decomposed[32] = "prefix:form:e\xCC\x81tude";
    cases.push_back({"decomposed e-acute", decomposed, false});
    auto padded = good;
    // A zero-padded spelling, which the exact text comparison refuses.
    padded[16727] = "dur:010";
    cases.push_back({"zero-padded duration", padded, false});
    auto swapped = good;
    // Swapping keeps the count and the set of texts the same, so only the per-id order can catch
    // it.
    std::swap(swapped[100], swapped[101]);
    cases.push_back({"two ids exchanged", swapped, false});
    for (Case& c : cases) {
        auto tok = tokenizer_of(c.tokens);
        ASSERT_TRUE(tok.has_value()) << c.what;
        auto s = check_aria_vocab(*tok);
        EXPECT_EQ(s.has_value(), c.ok) << c.what;
        if (!c.ok) {
            // Every rejection reports VocabMismatch, whatever the difference.
            EXPECT_EQ(s.error(), EngineError::VocabMismatch) << c.what;
        }
    }
}

}  // namespace
}  // namespace orvo

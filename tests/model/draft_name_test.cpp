// Which file names the drafter discovery looks at.
#include <gtest/gtest.h>

#include <string>

#include "model/draft_model.h"

namespace orvo {
namespace {

// The cases expect a match on "draft", "mtp" or "assistant" in any letter case, anywhere in the
// name, and a refusal of any name longer than 256 bytes whatever it contains.
TEST(IsDraftModelName, Cases) {
    // 251 bytes of 'x' make "draft" plus this tail exactly 256 bytes, the longest case expected to
    // match; one more 'x' gives 257, which is refused.
    const std::string long_tail(251, 'x');
    struct Case {
        std::string name;
        bool expected;
        const char* what;
    };
    const Case cases[] = {
        {"gemma-4-MTP.gguf", true, "MTP in upper case"},
        {"Model-Assistant.gguf", true, "Assistant in mixed case"},
        {"DRAFT", true, "five bytes, all of them the word"},
        {"notes-draft.gguf", true, "draft anywhere"},
        {"dra", false, "three bytes, a prefix of draft"},
        {"mt", false, "two bytes, a prefix of mtp"},
        {"model.gguf", false, "no marker"},
        {"assistan.gguf", false, "assistant cut short"},
        {"draft" + long_tail, true, "256 bytes containing draft"},
        {"draft" + long_tail + "x", false, "257 bytes: refused whatever it contains"},
        {"", false, "empty"},
    };
    // Each failure is labelled with its case's description, so a wrong answer names the rule it
    // broke.
    for (const Case& c : cases) EXPECT_EQ(is_draft_model_name(c.name), c.expected) << c.what;
}

}  // namespace
}  // namespace orvo

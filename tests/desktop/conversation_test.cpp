// The conversation: reading the file, the transcript text, saving, the messages Send adds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "conversation.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace orvo::desktop {
namespace {

namespace fs = std::filesystem;
using orvo::test::TempDir;

using orvo::test::read_all;
using orvo::test::mode_of;

TEST(ParseConversation, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {R"([{"role":"user","content":"hi"}])", R"([{"content":"hi","role":"user"}])"},
        {R"({"role":"user"})", "[]"},          // an object, not a list
        {"not json", "[]"},
        {"", "[]"},
        {"[] // note", "[]"},                   // strict: no comments
        {"[1,2", "[]"},
        // Elements that are not messages are left out instead of stopping every start.
        {R"([1,{"role":"user","content":"a"},null,"x",[],{"content":"b"}])",
         R"([{"content":"a","role":"user"},{"content":"b"}])"},
    };
    for (auto [text, kept] : cases) EXPECT_EQ(parse_conversation(text).dump(), kept) << text;
}

TEST(LoadConversation, MissingFileIsEmpty) {
    TempDir dir;
    EXPECT_EQ(load_conversation(dir.file("none.json")), json::array());
    EXPECT_EQ(load_conversation(dir.path()), json::array());  // a folder cannot be read as a file
}

TEST(ConversationText, WelcomeWhenEmpty) { EXPECT_EQ(conversation_text(json::array()), kWelcomeText); }

TEST(ConversationText, SpeakerLinesAndParts) {
    json history = json::parse(R"([
        {"role":"user","content":"hi"},
        {"role":"assistant","content":"hello"}])");
    EXPECT_EQ(conversation_text(history), "You\nhi\n\nOrvo\nhello\n\n");
    json parts = json::parse(R"([
        {"role":"user","content":[{"type":"image_url","image_url":{"url":"data:x"}},{"type":"text","text":"What is it?"}]},
        {"content":"no role"},
        {"role":"user","content":42}])");
    EXPECT_EQ(conversation_text(parts),
              "You\n[Attached image]\nWhat is it?\n\nOrvo\nno role\n\nYou\n[Attached image]\n\n\n");
}

TEST(SaveConversation, PrivateFolderAndFileSortedKeysNoFinalNewline) {
    TempDir dir;
    fs::path path = fs::path(dir.path()) / "data/orvo/conversation.json";
    json history = json::parse(R"([{"role":"user","content":"héllo"},{"role":"assistant","content":"x","calculation":{"ok":true}}])");
    ASSERT_TRUE(save_conversation_file(path, history));
    EXPECT_EQ(read_all(path),
              "[\n  {\n    \"content\": \"héllo\",\n    \"role\": \"user\"\n  },\n  {\n    \"calculation\": {\n"
              "      \"ok\": true\n    },\n    \"content\": \"x\",\n    \"role\": \"assistant\"\n  }\n]");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

    // A folder that was open to others is made private again; an empty history is "[]".
    ::chmod(path.parent_path().c_str(), 0755);
    ASSERT_TRUE(save_conversation_file(path, json::array()));
    EXPECT_EQ(read_all(path), "[]");
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
}

TEST(SaveConversation, FailuresKeepThePreviousFile) {
    TempDir dir;
    fs::path path = fs::path(dir.path()) / "orvo/conversation.json";
    ASSERT_TRUE(save_conversation_file(path, json::parse(R"([{"content":"kept"}])")));
    // The temporary name is taken by a folder: nothing is saved, nothing thrown.
    fs::create_directories(path.string() + ".tmp");
    EXPECT_FALSE(save_conversation_file(path, json::array()));
    EXPECT_EQ(read_all(path), "[\n  {\n    \"content\": \"kept\"\n  }\n]");
    // The parent cannot be a folder.
    std::ofstream(fs::path(dir.path()) / "file") << "x";
    EXPECT_FALSE(save_conversation_file(fs::path(dir.path()) / "file/conversation.json", json::array()));
}

TEST(UserMessage, TextOrImageParts) {
    EXPECT_EQ(user_message("  ", "").dump(), R"({"content":"  ","role":"user"})");  // sent as typed
    EXPECT_EQ(user_message("", "data:image/png;base64,AA").dump(),
              R"({"content":[{"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"},)"
              R"({"text":"Describe this image.","type":"text"}],"role":"user"})");
}

TEST(CompletionStatus, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"last":{"decode_tps":12.5}})", "Completed locally · 12.500000 tokens/s"},
        {R"({"last":{}})", "Completed locally · 0.000000 tokens/s"},
        {R"({"last":{"decode_tps":"fast"}})", "Completed locally · 0.000000 tokens/s"},
        {R"({"last":3})", "Completed locally"},
        {R"({})", "Completed locally"},
        {R"(null)", "Completed locally"},
    };
    for (auto [state, status] : cases) EXPECT_EQ(completion_status(json::parse(state)), status) << state;
}

}  // namespace
}  // namespace orvo::desktop

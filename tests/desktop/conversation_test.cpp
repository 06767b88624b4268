// The conversation: reading the file, the transcript text, saving, the messages Send adds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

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

// Of each message only what a message is stays: a text role, a text content or a list of text
// and image parts with their own members, a maths answer's calculation object.
TEST(ParseConversation, KeepsOnlyWhatAMessageIs) {
    const std::pair<const char*, const char*> cases[] = {
        {R"([{"role":"user","content":"hi","note":{"a":[1,2]},"name":"x"}])", R"([{"content":"hi","role":"user"}])"},
        {R"([{"role":"assistant","content":"2","calculation":{"ok":true,"results":[{"snr":1.5}]},"id":7}])",
         R"([{"calculation":{"ok":true,"results":[{"snr":1.5}]},"content":"2","role":"assistant"}])"},
        // Parts keep their own members; what is no text or image part is dropped.
        {R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:x","detail":"high"},"cache":1},)"
         R"({"type":"text","text":"What is it?","lang":"en"},{"type":"text","text":5},{"type":"audio"},7,[],)"
         R"({"type":"image_url","image_url":"data:y"},{"type":"image_url","image_url":{"url":null}}]}])",
         R"([{"content":[{"image_url":{"url":"data:x"},"type":"image_url"},{"text":"What is it?","type":"text"}],)"
         R"("role":"user"}])"},
        // Members of another kind than a message's are dropped; the message stays.
        {R"([{"role":7,"content":{"text":"x"},"calculation":[1]}])", "[{}]"},
        {R"([{"role":"user","content":null,"calculation":"2"}])", R"([{"role":"user"}])"},
        {R"([{"role":"user","content":[]}])", R"([{"content":[],"role":"user"}])"},
        // The last of repeated members counts, as before.
        {R"([{"content":"a","content":"b"}])", R"([{"content":"b"}])"},
    };
    for (auto [text, kept] : cases) EXPECT_EQ(parse_conversation(text).dump(), kept) << text;
}

// Nesting: a field of any depth beside a message's own is dropped without being built; a
// message's own members nested deeper than a message can be make it a damaged element, left
// out like any other; a whole text that is only nesting is no conversation. None of it may
// reach the call stack (a recursive reader or writer would overflow it at these depths).
TEST(ParseConversation, NestingBeyondAMessage) {
    auto nested = [](size_t depth, const std::string& inside = "") {
        return std::string(depth, '[') + inside + std::string(depth, ']');
    };
    const std::string hi = R"({"role":"user","content":"hi"})";
    const std::string fits = R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]})";
    const std::pair<std::string, std::string> cases[] = {
        {"[" + hi + "," + R"({"role":"user","content":"deep","note":)" + nested(100'000) + "}]",
         R"([{"content":"hi","role":"user"},{"content":"deep","role":"user"}])"},
        {R"([{"note":{"a":)" + nested(100'000, "{}") + R"(},"content":"after"}])", R"([{"content":"after"}])"},
        // Exactly as deep as a message can be, and one level deeper.
        {"[" + fits + "]", "[" + json::parse(fits).dump() + "]"},
        {R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":[]}}]},)" + hi + "]",
         "[" + json::parse(hi).dump() + "]"},
        {R"([{"role":"user","content":)" + nested(100'000) + "}," + hi + "]", "[" + json::parse(hi).dump() + "]"},
        {R"([{"role":"user","content":[{"type":"text","text":"lost","x":)" + nested(100'000) + "}]}]", "[]"},
        {R"([{"role":)" + nested(100'000) + R"(,"content":"x"}])", "[]"},
        {R"([{"role":"assistant","content":"x","calculation":{"results":)" + nested(100'000) + "}}]", "[]"},
        {nested(100'000), "[]"},
        {"[" + hi + "," + nested(1'000'000), "[]"},  // damaged: the outer list is never closed
        {std::string(1'000'000, '['), "[]"},
    };
    for (const auto& [text, kept] : cases) EXPECT_EQ(parse_conversation(text).dump(), kept) << text.substr(0, 120);
}

TEST(LoadConversation, MissingFileIsEmpty) {
    TempDir dir;
    LoadedConversation missing = load_conversation(dir.file("none.json"));
    EXPECT_EQ(missing.history, json::array());
    EXPECT_EQ(missing.problem, "");
    EXPECT_TRUE(missing.can_save);
    EXPECT_EQ(conversation_load_note(missing), "");
    // A folder cannot be read as a file, and no save can replace it: it stays where it is.
    LoadedConversation folder = load_conversation(dir.path());
    EXPECT_EQ(folder.history, json::array());
    EXPECT_EQ(folder.problem, "a folder, not a file");
    EXPECT_EQ(folder.kept_as, fs::path());
    EXPECT_FALSE(folder.can_save);
    EXPECT_TRUE(fs::is_directory(dir.path()));
    EXPECT_EQ(conversation_load_note(folder),
              "The saved conversation could not be read (a folder, not a file); this conversation will not be saved");
}

// Files that hold no conversation are moved aside, never over an earlier one, so the next save
// cannot replace them; a readable or empty file stays where it is.
TEST(LoadConversation, FilesThatHoldNoConversationAreKeptAside) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* problem;  // "" when the file is read
        size_t messages;
    };
    auto write = [](const char* text) { return [text](const fs::path& p) { std::ofstream(p) << text; }; };
    const Case cases[] = {
        {"conversation", write(R"([{"role":"user","content":"hi"},7])"), "", 1},
        {"empty file", write(""), "", 0},
        {"not JSON", write("[{\"content\":"), "not a conversation", 0},
        {"an object", write(R"({"content":"hi"})"), "not a conversation", 0},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file", 0},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file", 0},
        {"past the limit",
         [](const fs::path& p) {
             std::ofstream(p) << "[]";
             fs::resize_file(p, kMaxConversationBytes + 1);  // sparse
         },
         "larger than 64 MiB", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = fs::path(dir.path()) / "conversation.json";
        c.make(path);
        const auto before = fs::symlink_status(path).type();
        LoadedConversation loaded = load_conversation(path);
        EXPECT_EQ(loaded.problem, c.problem);
        EXPECT_EQ(loaded.history.size(), c.messages);
        EXPECT_TRUE(loaded.can_save);
        if (*c.problem == '\0') {
            EXPECT_EQ(loaded.kept_as, fs::path());
            EXPECT_TRUE(fs::exists(path));
            continue;
        }
        EXPECT_EQ(loaded.kept_as, fs::path(dir.path()) / "conversation-unreadable.json");
        EXPECT_EQ(fs::symlink_status(loaded.kept_as).type(), before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        EXPECT_EQ(conversation_load_note(loaded), std::string("The saved conversation could not be read (") + c.problem +
                                                      "); it was kept as " + loaded.kept_as.string());
    }
}

TEST(LoadConversation, KeptFilesAreNeverReplaced) {
    TempDir dir;
    const fs::path path = fs::path(dir.path()) / "conversation.json";
    std::ofstream(fs::path(dir.path()) / "conversation-unreadable.json") << "first";
    std::ofstream(path) << "second";
    EXPECT_EQ(load_conversation(path).kept_as, fs::path(dir.path()) / "conversation-unreadable-2.json");
    // The next save writes a new file; both kept ones stay as they were.
    ASSERT_TRUE(save_conversation_file(path, json::parse(R"([{"content":"new"}])")));
    EXPECT_EQ(read_all(fs::path(dir.path()) / "conversation-unreadable.json"), "first");
    EXPECT_EQ(read_all(fs::path(dir.path()) / "conversation-unreadable-2.json"), "second");
    std::ofstream(path) << "third";
    EXPECT_EQ(load_conversation(path).kept_as, fs::path(dir.path()) / "conversation-unreadable-3.json");
}

// What GTK is given is always valid UTF-8 without NUL: each NUL and each maximal ill-formed
// part becomes U+FFFD; valid text passes unchanged.
TEST(DisplayableText, Table) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain ASCII", "plain ASCII"},
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x99\x82 \xF4\x8F\xBF\xBF", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x99\x82 \xF4\x8F\xBF\xBF"},
        {std::string("a\0b", 3), "a" + fffd + "b"},
        {std::string("\0\0", 2), fffd + fffd},
        {"\x80x", fffd + "x"},                          // a lone continuation byte
        {"\xC0\x80", fffd + fffd},                       // overlong NUL
        {"\xE0\x80\x80", fffd + fffd + fffd},            // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},            // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
        {"\xF5\xFF", fffd + fffd},
        {"\xE2\x82", fffd},                            // cut at the end: one replacement
        {"\xE2\x82x", fffd + "x"},
        {"\xF0\x9F\x99", fffd},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(displayable_text(text), shown) << testing::PrintToString(text);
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

TEST(ConversationText, NulAndIllFormedTextShownAsReplacement) {
    json history = json::array();
    history.push_back({{"role", "assistant"}, {"content", std::string("x\0y", 3)}});
    EXPECT_EQ(conversation_text(history), "Orvo\nx\xEF\xBF\xBDy\n\n");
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

// A conversation read from a file with a nested extra field is saved at its own size (the
// field's indentation grew with every level).
TEST(SaveConversation, FileFromANestedFieldStaysAtTheConversationsSize) {
    TempDir dir;
    const fs::path path = fs::path(dir.path()) / "orvo/conversation.json";
    json messages = json::array();
    std::string text = "[";
    for (int i = 0; i < 10; ++i) {
        json message = {{"role", i % 2 ? "assistant" : "user"}, {"content", "message " + std::to_string(i)}};
        messages.push_back(message);
        std::string written = message.dump();
        if (i == 3) written.insert(written.size() - 1, R"(,"extra":)" + std::string(2'000, '[') + std::string(2'000, ']'));
        text += (i ? "," : "") + written;
    }
    text += "]";
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    LoadedConversation loaded = load_conversation(path);
    ASSERT_EQ(loaded.problem, "");
    ASSERT_TRUE(save_conversation_file(path, loaded.history));
    const std::string saved = read_all(path);
    ASSERT_EQ(saved.size(), messages.dump(2).size());
    EXPECT_EQ(saved, messages.dump(2));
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

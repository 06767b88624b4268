#pragma once

// The conversation: a JSON array of messages ({"role", "content"} and, on maths answers,
// "calculation"), its file, and its text in the transcript.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvo::desktop {

using json = nlohmann::json;

// The deepest a message nests, itself included: a message, its content list, an image part,
// the part's "image_url" object (a maths answer: the message, "calculation", its "results"
// list, one result).
inline constexpr size_t kMaxMessageNesting = 4;

// The conversation in `text`: an array of messages. Of each element only what a message is
// stays: "role" when it is a text; "content" when it is a text, or a list of which only the
// parts {"type":"text","text": text} and {"type":"image_url","image_url":{"url": text}} stay,
// with those members alone; "calculation" when it is an object. Everything else is dropped
// while reading, never built, however deep it nests. Elements that are not objects, and
// messages whose role, content or calculation nest deeper than kMaxMessageNesting, are
// damaged and left out. Text that is not JSON, or JSON that is not an array, gives the empty
// array. What is kept nests at most kMaxMessageNesting + 1 deep, list included.
json parse_conversation(const std::string& text);

// The largest conversation file read: the largest chat request the engine takes (64 MiB), so a
// longer conversation could not be continued anyway.
inline constexpr uint64_t kMaxConversationBytes = 64ull << 20;

// The conversation read at start-up, and what became of a file that could not be read.
struct LoadedConversation {
    json history = json::array();
    // Why the file was not read ("not a regular file", "larger than 64 MiB", "not a
    // conversation", or the system's error text); empty when it was read or is missing.
    std::string problem;
    // Where that file was moved so that no save replaces it; empty when it was not moved.
    std::filesystem::path kept_as;
    // False when a file that was not read stays at its place: saving would replace it.
    bool can_save = true;
};

// Reads the conversation file: a regular file only (opened without blocking, so a FIFO or a
// device is refused at once), at most kMaxConversationBytes, parsed by parse_conversation. A
// missing or empty file is the empty conversation. Any other file that does not hold a
// conversation (refused, unreadable, not JSON, not an array) is renamed, never over another
// file, to "<stem>-unreadable<ext>" (then "-unreadable-2" and on) in its folder; when that
// fails, or the path is a folder, `can_save` is false.
LoadedConversation load_conversation(const std::filesystem::path& path);

// The line that tells the user about a conversation file that was not read; empty when none.
std::string conversation_load_note(const LoadedConversation& loaded);

// `text` as GTK takes it: every NUL byte and every ill-formed UTF-8 sequence (each maximal
// part of one) replaced by U+FFFD; valid text is returned unchanged.
std::string displayable_text(std::string_view text);

// The transcript: the welcome text for an empty conversation, else per message its speaker
// line ("You" for role "user", "Orvo" otherwise), its text and an empty line. Always valid
// UTF-8 without NUL (displayable_text of each message); the messages stay as they are.
std::string conversation_text(const json& history);

// Writes `history` (2-space indentation, keys sorted, no final newline) to `path`: the parent
// folder is created and set to 0700, the file is written as `path` + ".tmp" with mode 0600
// and renamed over `path` only when written whole. Returns false when nothing was saved;
// never throws for a file-system failure. The writer recurses per level: a conversation as
// read by parse_conversation, or as the window adds to it, nests at most 5 deep, so no line
// is indented by more than 10 spaces and the file stays of the order of the messages' size.
bool save_conversation_file(const std::filesystem::path& path, const json& history);

// The user message that Send adds: {"role":"user","content": text}, or with an attached image
// a content array of the image part and the text ("Describe this image." when empty).
json user_message(const std::string& text, const std::string& attached_image);

// The status line after a chat reply: "Completed locally", and when the state reply has a
// "last" object, " · " and its "decode_tps" (0 when missing) as %f and " tokens/s".
std::string completion_status(const json& state);

inline constexpr const char* kWelcomeText =
    "Your models. Your instrument.\n\nAdd a local model, choose CPU or NVIDIA GPU, then select Load.\n\n"
    "For local speech, select Get speech models once. Enter text to synthesize, or choose an audio file to "
    "transcribe.";

}  // namespace orvo::desktop

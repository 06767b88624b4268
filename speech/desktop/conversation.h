#pragma once

// The conversation: a JSON array of messages ({"role", "content"} and, on maths answers,
// "calculation"), its file, and its text in the transcript.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace orvo::desktop {

using json = nlohmann::json;

// The conversation in `text`: an array whose elements are objects; other elements are left
// out. Text that is not JSON, or JSON that is not an array, gives the empty array.
json parse_conversation(const std::string& text);

// parse_conversation of the file's contents; a file that cannot be read gives the empty array.
json load_conversation(const std::filesystem::path& path);

// The transcript: the welcome text for an empty conversation, else per message its speaker
// line ("You" for role "user", "Orvo" otherwise), its text and an empty line.
std::string conversation_text(const json& history);

// Writes `history` (2-space indentation, keys sorted, no final newline) to `path`: the parent
// folder is created and set to 0700, the file is written as `path` + ".tmp" with mode 0600
// and renamed over `path` only when written whole. Returns false when nothing was saved;
// never throws for a file-system failure.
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

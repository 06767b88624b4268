#pragma once

// Byte-exact answers of the chat endpoint: the server-sent event stream (chunked transfer
// coding with eight-hex-digit chunk sizes) and the whole-reply JSON document. All writers
// run on the connection thread that handles the request and return the first write error
// unchanged (TimedOut / WriteFailed when the client is slow past the send time-out or gone).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/http.h"

namespace orvo {

inline constexpr size_t kEventBufferSize = 4096;

// The chunked body of a streamed reply over the connection's writer, with a caller-supplied
// buffer: whatever is buffered when flushed (or when the buffer fills) goes out as one chunk.
class EventStream {
public:
    EventStream(HttpStream& stream, std::span<char> buffer) : stream_(&stream), buf_(buffer) {}

    Status write(std::string_view bytes);
    // Sends the buffered bytes as one chunk and flushes the connection writer.
    Status flush();
    // Sends the rest as a chunk, then the last chunk "0" CR LF CR LF, and flushes.
    Status finish();

private:
    Status emit_chunk();
    HttpStream* stream_;
    std::span<char> buf_;
    size_t len_ = 0;
};

// What every event of one streamed reply shares. `model_json` is the model name as a JSON
// string body (escaped, without quotes): content events copy it as is.
struct ChatStreamContext {
    EventStream* events = nullptr;
    std::string_view id = "chatcmpl-orvo";
    int64_t created = 0;
    std::string_view model_name;
    std::string model_json;
};

// Builds a context for `model_name` (computes its escaped form once per stream).
ChatStreamContext make_stream_context(EventStream& events, int64_t created, std::string_view model_name);

struct ChatDelta {
    std::optional<std::string_view> role;
    std::optional<std::string_view> content;
};

struct Usage {
    uint64_t prompt_tokens = 0;
    uint64_t completion_tokens = 0;
    uint64_t total_tokens = 0;
};

struct ChatCompletionReply {
    int64_t created = 0;
    std::string_view model;
    std::string_view content;
    std::string_view finish_reason;  // "stop" or "length"
    Usage usage;
};

// Writes the head of a streamed 200 reply (answers Expect, discards an unread body when the
// connection stays open). The head stays buffered until the first event flushes it.
// HttpExpectationFailed for an Expect value other than "100-continue".
Result<EventStream> start_event_stream(HttpRequest& req, std::span<char> buffer);

// One event built with the JSON writer: "data: " + chunk object + two LF, then flushed.
Status write_chunk_event(ChatStreamContext& ctx, const ChatDelta& delta, std::optional<std::string_view> finish_reason,
                         const std::optional<Usage>& usage);

// One content event for `text` (the per-token fast path; allocates nothing), then flushed.
// The text is escaped in one pass: '"', '\', LF, CR, tab as \" \\ \n \r \t, other bytes
// below 0x20 as \u00XX, invalid UTF-8 as U+FFFD, everything else copied.
Status write_content_chunk(ChatStreamContext& ctx, std::string_view text);

// Writes raw bytes as part of the stream and flushes them (used for the error event and
// the "data: [DONE]" terminator).
Status write_stream_bytes(ChatStreamContext& ctx, std::string_view bytes);

// {"role":…,"content":…} with null for an absent member.
void write_message(std::string& json, const ChatDelta& delta);
// {"prompt_tokens":P,"completion_tokens":C,"total_tokens":T}
void write_usage(std::string& json, const Usage& usage);

// The whole-reply JSON body.
std::string write_chat_completion(const ChatCompletionReply& reply);

}  // namespace orvo

/*
 * Writes the chat endpoint's replies byte by byte. A streamed reply starts with
 * start_event_stream, which sends the response head and returns an EventStream over the caller's
 * buffer. make_stream_context then fixes the id, time and escaped model name. Each event writer
 * appends one "data: ..." event through that stream and flushes it, so each event reaches the
 * client as soon as it is written. The stream's finish sends the closing zero-size chunk.
 * write_chat_completion instead builds the whole non-streamed JSON document as one string.
 */
#include "server/chat_writers.h"

#include <cstring>

#include "server/json_text.h"

namespace orvo {

// ---------------------------------------------------------------- event stream

Status EventStream::emit_chunk() {
    // An empty buffer sends nothing, because a zero-size chunk would be read as the end of the
    // body.
    if (len_ == 0) return {};
    static constexpr char hex[] = "0123456789abcdef";
    char size_line[10];
    // The size line is always eight lowercase hex digits, most significant first, taken from the
    // low 32 bits of len_; for 4096 buffered bytes it reads "00001000" CR LF.
    for (int i = 0; i < 8; ++i) size_line[i] = hex[(len_ >> (28 - 4 * i)) & 15];
    size_line[8] = '\r';
    size_line[9] = '\n';
    size_t n = len_;
    // len_ is cleared before the writes, so after a failed write the buffered bytes are dropped,
    // not sent again.
    len_ = 0;
    if (auto s = stream_->write({size_line, sizeof size_line}); !s) return s;
    if (auto s = stream_->write({buf_.data(), n}); !s) return s;
    return stream_->write("\r\n");
}

Status EventStream::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // A chunk goes out only when the buffer is full and more bytes remain. With a 4096-byte
        // buffer, writing 5000 bytes into an empty one copies 4096, sends them as one chunk, and
        // leaves the other 904 buffered until the next flush.
        if (len_ == buf_.size())
            if (auto s = emit_chunk(); !s) return s;
        size_t k = std::min(bytes.size(), buf_.size() - len_);
        std::memcpy(buf_.data() + len_, bytes.data(), k);
        len_ += k;
        bytes.remove_prefix(k);
    }
    return {};
}

Status EventStream::flush() {
    if (auto s = emit_chunk(); !s) return s;
    return stream_->flush();
}

Status EventStream::finish() {
    if (auto s = emit_chunk(); !s) return s;
    if (auto s = stream_->write("0\r\n\r\n"); !s) return s;
    return stream_->flush();
}

Result<EventStream> start_event_stream(HttpRequest& req, std::span<char> buffer) {
    // prepare_reply's value says whether the connection stays open; when it does not, the head
    // also carries "connection: close".
    auto keep = prepare_reply(req);
    if (!keep) return fail(keep.error());
    // This is set before the head is written, so the request counts as answered even when one of
    // these writes fails.
    req.replied = true;
    HttpStream& s = *req.stream;
    if (auto st = s.write("HTTP/1.1 200 OK\r\n"); !st) return fail(st.error());
    if (!*keep)
        if (auto st = s.write("connection: close\r\n"); !st) return fail(st.error());
    if (auto st = s.write("transfer-encoding: chunked\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n\r\n");
        !st)
        return fail(st.error());
    return EventStream(s, buffer);
}

// ---------------------------------------------------------------- events

ChatStreamContext make_stream_context(EventStream& events, int64_t created, std::string_view model_name) {
    ChatStreamContext ctx;
    ctx.events = &events;
    ctx.created = created;
    ctx.model_name = model_name;
    std::string quoted;
    append_json_string(quoted, model_name);
    // append_json_string produces a quoted string, and dropping its first and last byte keeps only
    // the escaped body; the name a"b becomes a\"b. model_name stays a view, so the caller's name
    // must outlive the context.
    ctx.model_json = quoted.substr(1, quoted.size() - 2);
    return ctx;
}

namespace {

void append_optional_string(std::string& json, const std::optional<std::string_view>& v) {
    if (v) append_json_string(json, *v);
    else json += "null";
}

void append_u64(std::string& json, uint64_t v) { json += std::to_string(v); }

}  // namespace

void write_message(std::string& json, const ChatDelta& delta) {
    json += "{\"role\":";
    append_optional_string(json, delta.role);
    json += ",\"content\":";
    append_optional_string(json, delta.content);
    json += '}';
}

void write_usage(std::string& json, const Usage& usage) {
    json += "{\"prompt_tokens\":";
    append_u64(json, usage.prompt_tokens);
    json += ",\"completion_tokens\":";
    append_u64(json, usage.completion_tokens);
    json += ",\"total_tokens\":";
    append_u64(json, usage.total_tokens);
    json += '}';
}

Status write_chunk_event(ChatStreamContext& ctx, const ChatDelta& delta, std::optional<std::string_view> finish_reason,
                         const std::optional<Usage>& usage) {
    // The whole event is built in one allocated string, then written and flushed; unlike
    // write_content_chunk, this escapes the id and model name itself.
    std::string json = "data: {\"id\":";
    append_json_string(json, ctx.id);
    json += ",\"object\":\"chat.completion.chunk\",\"created\":";
    json += std::to_string(ctx.created);
    json += ",\"model\":";
    append_json_string(json, ctx.model_name);
    json += ",\"choices\":[{\"index\":0,\"delta\":";
    write_message(json, delta);
    json += ",\"finish_reason\":";
    // An absent finish reason becomes JSON null.
    append_optional_string(json, finish_reason);
    json += "}]";
    if (usage) {
        json += ",\"usage\":";
        write_usage(json, *usage);
    }
    json += "}\n\n";
    if (auto s = ctx.events->write(json); !s) return s;
    return ctx.events->flush();
}

Status write_content_chunk(ChatStreamContext& ctx, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    EventStream& ev = *ctx.events;
    // The five fixed pieces of the template.
    if (auto s = ev.write("data: {\"id\":\""); !s) return s;
    if (auto s = ev.write(ctx.id); !s) return s;
    if (auto s = ev.write("\",\"object\":\"chat.completion.chunk\",\"created\":"); !s) return s;
    char num[24];
    // 24 bytes hold any 64-bit value in decimal, with its sign and the terminator.
    int len = std::snprintf(num, sizeof num, "%lld", static_cast<long long>(ctx.created));
    if (auto s = ev.write({num, static_cast<size_t>(len)}); !s) return s;
    if (auto s = ev.write(",\"model\":\""); !s) return s;
    if (auto s = ev.write(ctx.model_json); !s) return s;
    if (auto s = ev.write("\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\""); !s) return s;
    size_t run = 0;  // start of the pending run of bytes copied unchanged
    size_t i = 0;
    // Sends the bytes from run up to end unchanged, if there are any, before an escape or the
    // closing text is written.
    auto flush_run = [&](size_t end) -> Status {
        if (end > run) return ev.write(text.substr(run, end - run));
        return {};
    };
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Printable ASCII other than quote and backslash only extends the pending run.
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            size_t bad = 0;
            // A nonzero n is the length of one valid UTF-8 character, which stays in the run.
            // Otherwise bad is the number of bytes to skip, and they are replaced by a single
            // U+FFFD.
            size_t n = utf8_char_length(text.substr(i), &bad);
            if (n > 0) {
                i += n;
                continue;
            }
            if (auto s = flush_run(i); !s) return s;
            if (auto s = ev.write(kReplacementChar); !s) return s;
            i += bad;
            run = i;
            continue;
        }
        if (auto s = flush_run(i); !s) return s;
        char esc[6];
        std::string_view e;
        switch (c) {
            case '"': e = "\\\""; break;
            case '\\': e = "\\\\"; break;
            case '\n': e = "\\n"; break;
            case '\r': e = "\\r"; break;
            case '\t': e = "\\t"; break;
            default:
                esc[0] = '\\', esc[1] = 'u', esc[2] = '0', esc[3] = '0', esc[4] = hex[c >> 4], esc[5] = hex[c & 15];
                e = {esc, 6};
        }
        if (auto s = ev.write(e); !s) return s;
        ++i;
        run = i;
    }
    // Sends the last run; the closing text always gives finish_reason null.
    if (auto s = flush_run(i); !s) return s;
    if (auto s = ev.write("\"},\"finish_reason\":null}]}\n\n"); !s) return s;
    return ev.flush();
}

// The bytes go out as they are, with no "data: " prefix and no escaping, so the caller supplies
// the complete event text.
Status write_stream_bytes(ChatStreamContext& ctx, std::string_view bytes) {
    if (auto s = ctx.events->write(bytes); !s) return s;
    return ctx.events->flush();
}

std::string write_chat_completion(const ChatCompletionReply& reply) {
    std::string json;
    // Reserves room for the two variable strings plus 256 bytes for the fixed text; escaping can
    // still make the string grow.
    json.reserve(reply.content.size() + reply.model.size() + 256);
    // The non-streamed reply always uses the fixed id chatcmpl-orvo and the role assistant.
    json += "{\"id\":\"chatcmpl-orvo\",\"object\":\"chat.completion\",\"created\":";
    json += std::to_string(reply.created);
    json += ",\"model\":";
    append_json_string(json, reply.model);
    json += ",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":";
    append_json_string(json, reply.content);
    json += "},\"finish_reason\":";
    // Unlike the streamed events, finish_reason is always a quoted string here, never null.
    append_json_string(json, reply.finish_reason);
    json += "}],\"usage\":";
    write_usage(json, reply.usage);
    json += '}';
    return json;
}

}  // namespace orvo

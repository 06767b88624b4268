#include "server/chat.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "common/log.h"
#include "common/net.h"
#include "generate/generator.h"
#include "server/chat_request.h"
#include "server/chat_writers.h"
#include "server/json_text.h"

namespace orvo {

namespace {

using json = nlohmann::json;

constexpr uint64_t kMaxBody = 64ull << 20;  // 67,108,864 bytes

constexpr std::string_view kInvalidJson = "invalid JSON body (messages must be [{role, content: string}])";
constexpr std::string_view kNoImages =
    "this model does not take image input (load a Gemma 3 / MedGemma model together with its mmproj file)";
// Generation's answer to image ids on an engine that cannot feed image rows (the GPU engine).
constexpr std::string_view kImagesNotOnEngine =
    "the GPU engine cannot take image input (ImagesNotSupported); load the model on the CPU to send images";
constexpr std::string_view kOutOfMemory = "out of memory while preparing the request";
constexpr std::string_view kBusy = "{\"error\":{\"message\":\"the server holds too many request bodies; retry later\"}}";
constexpr std::string_view kTooSlow = "{\"error\":{\"message\":\"the request body arrived too slowly\"}}";
constexpr std::string_view kLinkLost =
    "the link to a worker machine was lost; the model's later layers are unavailable. Restart the worker and "
    "reload the model.";

uint64_t realtime_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Image parts one request may carry: as many as the image list keeps before a request
// empties it, so the images of one request never outnumber what the list holds.
constexpr size_t kMaxRequestImages = kImageListLimit;
constexpr std::string_view kTooManyImages = "too many images in one request (at most 16)";
static_assert(kMaxRequestImages == 16, "the message names the limit");

// The parts of type "image_url" in the request, counted from the JSON alone.
size_t count_image_parts(const ChatRequest& req) {
    size_t n = 0;
    for (const RequestMessage& m : req.messages) {
        if (!m.content || !m.content->is_array()) continue;
        for (const json& part : *m.content) {
            if (!part.is_object()) continue;
            auto type = part.find("type");
            if (type != part.end() && type->is_string() && type->get_ref<const std::string&>() == "image_url") ++n;
        }
    }
    return n;
}

// The bytes of one image part, waiting to be encoded once the prompt is known to fit.
struct PendingImage {
    size_t turn = 0, part = 0;  // the part it fills in
    std::vector<uint8_t> bytes;
};

// Outcome of turning the request's messages into chat turns: empty text = success,
// otherwise the 400 message to answer with. Image parts get the projector's token count and
// a stand-in index; their decoded data URIs wait in `images` (nothing is encoded here).
std::string_view build_turns(ServerState& state, const ChatRequest& req, std::vector<ChatTurn>& turns,
                             std::vector<PendingImage>& images) {
    turns.clear();
    turns.reserve(req.messages.size());
    bool takes_images = state.vision != nullptr && state.template_family == kGemmaTurnsFamily;
    const uint32_t image_tokens = state.backend->image_tokens();
    for (const RequestMessage& m : req.messages) {
        ChatTurn& turn = turns.emplace_back();
        turn.role = m.role == "system" ? 0 : m.role == "assistant" ? 2 : 1;
        if (!m.content) continue;
        const json& c = *m.content;
        if (c.is_string()) {
            turn.text = c.get_ref<const std::string&>();
            continue;
        }
        if (!c.is_array()) return "message content must be a string or an array of parts";
        for (const json& part : c) {
            if (!part.is_object()) return "invalid message content part";
            auto type = part.find("type");
            if (type == part.end() || !type->is_string()) return "invalid message content part";
            const std::string& kind = type->get_ref<const std::string&>();
            if (kind == "text") {
                auto text = part.find("text");
                if (text == part.end() || !text->is_string()) return "invalid message content part";
                const std::string& t = text->get_ref<const std::string&>();
                turn.text += t;
                turn.parts.push_back({.kind = ChatPart::Kind::Text, .text = t});
            } else if (kind == "image_url") {
                // A model without image input says so before the part's URL is looked at.
                if (!takes_images) return kNoImages;
                auto image = part.find("image_url");
                const std::string* url = nullptr;
                if (image != part.end() && image->is_string()) {
                    url = &image->get_ref<const std::string&>();
                } else if (image != part.end() && image->is_object()) {
                    auto u = image->find("url");
                    if (u != image->end() && u->is_string()) url = &u->get_ref<const std::string&>();
                }
                if (!url) return "invalid message content part";
                auto bytes = decode_data_uri(*url);
                if (!bytes) {
                    if (bytes.error() == EngineError::OnlyDataUris)
                        return "images must be inline data: URIs with base64 data; remote URLs are not fetched";
                    if (bytes.error() == EngineError::BadDataUri) return "invalid image data URI";
                    return kOutOfMemory;
                }
                images.push_back({.turn = turns.size() - 1, .part = turn.parts.size(), .bytes = std::move(*bytes)});
                turn.parts.push_back({.kind = ChatPart::Kind::Image, .text = {}, .image_index = 0, .image_tokens = image_tokens});
            } else {
                return "invalid message content part";
            }
        }
    }
    return {};
}

bool has_image_part(std::span<const ChatTurn> turns) {
    for (const ChatTurn& t : turns)
        for (const ChatPart& p : t.parts)
            if (p.kind == ChatPart::Kind::Image) return true;
    return false;
}

// Encodes the waiting images in request order (or finds them in the image list) and fills
// in their places in the list. Empty text = success, otherwise the 400 message. Runs under
// the generation lock, decoding included: the decoder's work follows an image's compressed
// bytes (a frame that its data leaves mostly uncovered is refused as soon as that shows, not
// decoded from zeros), a request carries at most 16 images that fit the context, and only one
// request's decoded frames are in memory at a time.
std::string_view add_images(ChatBackend& backend, std::vector<ChatTurn>& turns, std::vector<PendingImage>& images) {
    for (PendingImage& p : images) {
        auto added = backend.add_image(p.bytes);
        if (!added) {
            if (added.error() == EngineError::OutOfMemory) return kOutOfMemory;
            return "could not decode the image (only JPEG is supported)";
        }
        ChatPart& part = turns[p.turn].parts[p.part];
        part.image_index = added->index;
        part.image_tokens = added->tokens;
        std::vector<uint8_t>().swap(p.bytes);
    }
    return {};
}

// A whole reply writes nothing until it is complete, so no failed write tells it that its
// client has gone: it looks at the connection itself (a non-blocking peek, `check_peer`) once
// `kTokensBetweenLooks` tokens or `kTimeBetweenLooks` have passed since the last look,
// whichever comes first. A look costs one system call and allocates nothing.
constexpr uint32_t kTokensBetweenLooks = 16;
constexpr auto kTimeBetweenLooks = std::chrono::milliseconds(100);

// Whole-reply sink: collects the text into the connection's buffer, and ends the generation
// with the connection's error once the client is seen gone.
class ReplySink final : public ChatTextSink {
public:
    ReplySink(std::string& text, int fd) : text(text), fd_(fd) {}
    std::string& text;
    bool client_gone = false;
    Status write_text(std::string_view piece) override {
        try {
            text.append(piece);
        } catch (const std::bad_alloc&) {
            return fail(EngineError::OutOfMemory);
        }
        return {};
    }
    Status token_generated() override {
        const auto now = std::chrono::steady_clock::now();
        if (++tokens_ < kTokensBetweenLooks && now - looked_ < kTimeBetweenLooks) return {};
        tokens_ = 0;
        looked_ = now;
        auto s = check_peer(fd_);
        if (!s) client_gone = true;
        return s;
    }

private:
    int fd_;
    uint32_t tokens_ = 0;
    std::chrono::steady_clock::time_point looked_ = std::chrono::steady_clock::now();
};

// Room reserved for a whole reply before it is generated (a few bytes per token, up to a
// bound), so collecting it does not reallocate as it grows.
constexpr uint64_t kReplyBytesPerToken = 4;
constexpr uint64_t kReplyReserveLimit = 64 * 1024;

// Streaming sink: one content event per piece; remembers whether the client has gone.
class StreamSink final : public ChatTextSink {
public:
    explicit StreamSink(ChatStreamContext& ctx) : ctx_(ctx) {}
    bool write_failed = false;
    Status write_text(std::string_view piece) override {
        auto s = write_content_chunk(ctx_, piece);
        if (!s) write_failed = true;
        return s;
    }

private:
    ChatStreamContext& ctx_;
};

std::string error_body(std::string_view message) {
    std::string body = "{\"error\":{\"message\":";
    append_json_string(body, message);
    body += "}}";
    return body;
}

Usage usage_of(const ChatGenerationStats& s) {
    return {s.prompt_tokens, s.generated_tokens, s.prompt_tokens + s.generated_tokens};
}

}  // namespace

bool is_link_loss(EngineError e) {
    return e == EngineError::EndOfStream || e == EngineError::BadFrame || e == EngineError::AuthFailed ||
           e == EngineError::PeerError || e == EngineError::LinkDown;
}

GenerationErrorReply generation_error_reply(EngineError e) {
    switch (e) {
        case EngineError::EndOfStream:
        case EngineError::BadFrame:
        case EngineError::AuthFailed:
        case EngineError::PeerError:
        case EngineError::LinkDown: return {502, std::string(kLinkLost)};
        case EngineError::EmptyPrompt: return {400, "the rendered prompt is empty"};
        case EngineError::PromptTooLong: return {400, "the prompt is too long for the model's context"};
        case EngineError::ContextFull: return {400, "the conversation does not fit the model's context"};
        case EngineError::BadImage: return {400, "an image does not fit the model's image input"};
        case EngineError::BadBatch: return {400, "an image has more tokens than one batch can take"};
        case EngineError::ImagesNotSupported: return {400, std::string(kImagesNotOnEngine)};
        case EngineError::MissingSpecialToken:
            return {500, "the model's vocabulary lacks a special token that its chat template needs"};
        default: return {500, "generation failed: " + std::string(error_name(e))};
    }
}

Status respond_error(HttpRequest& request, std::string_view text) {
    static constexpr std::string_view prefix = "{\"error\":{\"message\":\"";
    static constexpr std::string_view suffix = "\"}}";
    char body[256];
    size_t n = 0;
    if (prefix.size() + text.size() + suffix.size() > sizeof body) text = "bad request";
    for (std::string_view piece : {prefix, text, suffix}) {
        std::memcpy(body + n, piece.data(), piece.size());
        n += piece.size();
    }
    return send_response(request, {body, n}, {.status = 400});
}

void record_speed(ServerState& state, const ChatGenerationStats& s) {
    std::lock_guard lock(state.state_mutex);
    state.last_decode_tps = s.decode_ns ? static_cast<double>(s.generated_tokens) / (static_cast<double>(s.decode_ns) / 1e9) : 0;
    state.last_prefill_tps =
        s.prefill_ns ? static_cast<double>(s.prompt_tokens - s.reused_tokens) / (static_cast<double>(s.prefill_ns) / 1e9) : 0;
    state.last_prompt_tokens = s.prompt_tokens;
    state.last_completion_tokens = s.generated_tokens;
}

Status handle_chat_completions(HttpConnection& connection, HttpRequest& request) {
    ServerState& state = *connection.server_state;
    if (!request.content_length) return respond_error(request, "content-length required");
    if (*request.content_length > kMaxBody) {
        // Refused by its length alone: no "100 Continue", no body read, the connection closes.
        refuse_body(request);
        return respond_error(request, "request too large");
    }
    // Only a JSON body: a page of another site can POST text/plain without asking first.
    if (!request.content_type || !is_json_media_type(*request.content_type)) {
        refuse_body(request);
        return send_json_error(request, 415, "content-type must be application/json");
    }

    // The body counts against the server's body budget from its first byte until the request
    // ends (its parsed form stays in memory while the request waits for the generation lock).
    // A body that does not fit is refused unread; one that stops fitting as it arrives (others
    // took the rest meanwhile) is refused there, the rest of it unread.
    BodyReservation held(&state.body_budget);
    if (!state.body_budget.fits(*request.content_length)) return refuse_busy(request, kBusy);

    // A client that asked to be told to go on must hear so before it sends the body.
    if (auto s = answer_expectation(request); !s) return s;
    if (auto s = request.stream->flush(); !s) return s;

    // The body costs memory as its bytes arrive, and must keep arriving: one that falls behind
    // its pace is dropped (408) with its bytes given back.
    BodyBuffer body;
    if (auto s = read_body_growing(request, body, &held); !s) {
        if (s.error() == EngineError::SystemResources) return refuse_busy(request, kBusy);
        if (s.error() == EngineError::TimedOut) return refuse_slow_body(request, kTooSlow);
        return s;
    }

    auto parsed = parse_chat_request(body.view());
    if (!parsed) return respond_error(request, kInvalidJson);
    ChatRequest& req = *parsed;
    body.reset();
    if (req.messages.empty()) return respond_error(request, "messages is empty");

    // Counted before anything waits for the model: images are costly to decode and encode.
    if (count_image_parts(req) > kMaxRequestImages) return respond_error(request, kTooManyImages);

    std::unique_lock generation(state.generation_lock);
    // A client that left while the request waited for the lock is not served: its reply would
    // hold the lock for nothing, and every request behind it would wait for that.
    if (auto s = check_peer(request.stream->fd()); !s) {
        generation.unlock();
        return s;
    }
    if (!state.backend) {
        generation.unlock();
        return send_response(request, "{\"error\":{\"message\":\"no model is loaded\"}}", {.status = 503});
    }
    ChatBackend& backend = *state.backend;
    backend.trim_images();

    // The prompt is rendered with the images' token counts before any image is decoded or
    // encoded: a request that cannot fit the context is refused before that work.
    std::vector<ChatTurn> turns;
    std::vector<PendingImage> images;
    std::string_view problem;
    try {
        problem = build_turns(state, req, turns, images);
    } catch (const std::bad_alloc&) {
        problem = kOutOfMemory;
    }
    if (!problem.empty()) {
        generation.unlock();
        return respond_error(request, problem);
    }

    std::vector<uint32_t>& prompt = state.prompt_ids;  // guarded by the generation lock
    // Renders the turns into `prompt`; the reply that refuses it, or none when it can run.
    auto render = [&]() -> std::optional<Status> {
        prompt.clear();
        if (auto s = backend.render_prompt(turns, connection.system_prompt, prompt); !s) {
            generation.unlock();
            GenerationErrorReply r = generation_error_reply(s.error());
            if (r.status >= 500) log_warning("request failed: " + std::string(error_name(s.error())));
            return send_json_error(request, r.status, r.message);
        }
        // Refuse a prompt that cannot run before a stream starts, so the client gets a status.
        EngineError early{};
        if (prompt.empty()) early = EngineError::EmptyPrompt;
        else if (prompt.size() >= backend.context_length()) early = EngineError::PromptTooLong;
        else if (!backend.accepts_image_ids() && has_image_part(turns)) early = EngineError::ImagesNotSupported;
        if (early != EngineError{}) {
            generation.unlock();
            return send_json_error(request, 400, generation_error_reply(early).message);
        }
        return std::nullopt;
    };
    if (auto refused = render()) return *refused;
    if (!images.empty()) {
        // It fits: the images get their places in the list, then the prompt their ids.
        try {
            problem = add_images(backend, turns, images);
        } catch (const std::bad_alloc&) {
            problem = kOutOfMemory;
        }
        if (!problem.empty()) {
            generation.unlock();
            return respond_error(request, problem);
        }
        images.clear();
        if (auto refused = render()) return *refused;
    }

    SamplerConfig sampling;
    sampling.seed = req.seed ? *req.seed : (realtime_ns() & 0x7FFF'FFFF'FFFF'FFFFull);
    sampling.temperature = req.temperature;
    sampling.top_k = req.top_k;
    sampling.top_p = req.top_p;
    sampling.min_p = 0.0f;  // fixed for the API: a request cannot change these three
    sampling.repeat_penalty = 1.1f;
    sampling.repeat_last_n = 64;
    int64_t created = static_cast<int64_t>(realtime_ns() / 1'000'000'000ull);
    std::string model_name;
    {
        std::lock_guard lock(state.state_mutex);
        model_name = state.model_name;
    }

    if (!req.stream) {
        std::string& text = connection.reply_text;
        text.clear();
        try {
            text.reserve(std::min(std::min(req.max_tokens, backend.context_length()), kReplyReserveLimit / kReplyBytesPerToken) *
                         kReplyBytesPerToken);
        } catch (const std::bad_alloc&) {
            generation.unlock();
            return fail(EngineError::OutOfMemory);
        }
        ReplySink sink(text, request.stream->fd());
        auto result = backend.generate(prompt, req.max_tokens, sampling, sink);
        if (result) record_speed(state, *result);
        generation.unlock();  // the reply is written without the lock
        if (!result && sink.client_gone) return fail(result.error());  // nobody to answer
        if (!result) {
            GenerationErrorReply r = generation_error_reply(result.error());
            if (r.status == 500) log_warning("request failed: " + std::string(error_name(result.error())));
            return send_response(request, error_body(r.message), {.status = r.status});
        }
        ChatCompletionReply reply{
            .created = created,
            .model = model_name,
            .content = sink.text,
            .finish_reason = result->finish_length ? "length" : "stop",
            .usage = usage_of(*result),
        };
        return send_response(request, write_chat_completion(reply));
    }

    char event_buffer[kEventBufferSize];
    auto events = start_event_stream(request, event_buffer);
    if (!events) return fail(events.error());
    ChatStreamContext ctx = make_stream_context(*events, created, model_name);
    if (auto s = write_chunk_event(ctx, {.role = "assistant", .content = ""}, std::nullopt, std::nullopt); !s) return s;
    StreamSink sink(ctx);
    auto result = backend.generate(prompt, req.max_tokens, sampling, sink);
    if (result) {
        record_speed(state, *result);
        if (auto s = write_chunk_event(ctx, {}, result->finish_length ? "length" : "stop", usage_of(*result)); !s) return s;
        if (auto s = write_stream_bytes(ctx, "data: [DONE]\n\n"); !s) return s;
        return events->finish();
    }
    if (sink.write_failed) return fail(result.error());  // the client has gone
    // The status line is out already: the error travels as an event, then the stream ends.
    GenerationErrorReply r = generation_error_reply(result.error());
    if (r.status == 500) log_warning("request failed: " + std::string(error_name(result.error())));
    std::string tail = "data: " + error_body(r.message) + "\n\ndata: [DONE]\n\n";
    if (auto s = write_stream_bytes(ctx, tail); !s) return s;
    return events->finish();
}

}  // namespace orvo

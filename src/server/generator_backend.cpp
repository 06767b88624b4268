/*
 * Connects the server's chat handler to a Generator. render_prompt turns ChatTurns into
 * PromptMessages held in member vectors and renders them with the chat template. generate runs the
 * shared generation routine with a fresh sampler and a token sink that passes whole UTF-8
 * characters to the ChatTextSink. add_image finds an image in the generator's list by its key, or
 * else embeds it and appends it. The member vectors and the tokenizer scratch are reused, so each
 * render overwrites the previous request's messages.
 */
#include "server/generator_backend.h"

#include <algorithm>

#include "generate/generate.h"
#include "generate/sampler.h"
#include "model/detokenize.h"
#include "vision/image_key.h"

namespace orvo {

namespace {

// The two HTTP token sinks in one: each generated id becomes text; whole UTF-8 characters go
// to the chat sink (a content event, or the reply text) as soon as they are complete.
class HttpTokenSink final : public TokenSink {
public:
    HttpTokenSink(const Tokenizer& tok, ChatTextSink& out) : tok_(tok), out_(out) {}
    // token_generated is called before the id is turned into text; its error ends generation with
    // nothing written for this token.
    Status token(uint32_t id, std::string& pending) override {
        if (auto s = out_.token_generated(); !s) return s;
        token_to_piece(tok_, id, pending);
        // Only whole characters are passed on, and an incomplete tail stays in pending for the
        // next token. A four-byte character split two and two over two tokens is written once,
        // with the second token.
        size_t n = complete_utf8_prefix(pending);
        if (n == 0) return {};
        auto s = out_.write_text(std::string_view(pending).substr(0, n));
        // The written bytes leave pending even when the write failed.
        pending.erase(0, n);
        return s;
    }
    // At the end, whatever remains in the tail goes to the sink as it is, complete or not.
    Status finish(std::string_view tail) override { return out_.write_text(tail); }

private:
    const Tokenizer& tok_;
    ChatTextSink& out_;
};

}  // namespace

Status GeneratorChatBackend::render_prompt(std::span<const ChatTurn> turns, std::string_view system_text,
                                           std::vector<uint32_t>& prompt) {
    messages_.clear();
    parts_.clear();
    size_t part_count = 0;
    for (const ChatTurn& t : turns) part_count += t.parts.size();
    parts_.reserve(part_count);  // no reallocation below: messages point into it
    for (const ChatTurn& t : turns) {
        PromptMessage m;
        m.text = t.text;
        // The role is converted by its numeric value, so the two role enums must list their
        // members in the same order.
        m.role = static_cast<PromptRole>(t.role);
        if (!t.parts.empty()) {
            size_t first = parts_.size();
            for (const ChatPart& p : t.parts) {
                PromptPart& q = parts_.emplace_back();
                q.kind = p.kind == ChatPart::Kind::Image ? PromptPart::Kind::image : PromptPart::Kind::text;
                q.text = p.text;
                q.image_index = p.image_index;
                // The image's token count becomes the part's row count.
                q.rows = p.image_tokens;
            }
            // A turn without parts keeps an empty parts span and is rendered from its text.
            m.parts = std::span<const PromptPart>(parts_.data() + first, t.parts.size());
        }
        messages_.push_back(m);
    }
    prompt.clear();
    // A conversation that cannot fit the context is refused before its texts are tokenized.
    return render_chat_prompt(*gen_.tokenizer, family_, messages_, system_text, prompt, scratch_, context_length());
}

uint64_t GeneratorChatBackend::context_length() const { return gen_.engine->context_length(); }

Result<ChatGenerationStats> GeneratorChatBackend::generate(std::span<const uint32_t> prompt, uint64_t max_tokens,
                                                           const SamplerConfig& sampling, ChatTextSink& sink) {
    Sampler sampler;
    // Each request gets a new sampler, so no sampler state carries over between requests.
    init_sampler(sampler, sampling);
    HttpTokenSink tokens(*gen_.tokenizer, sink);
    auto r = orvo::generate(gen_, prompt, max_tokens, sampler, stop_ids_, tokens);
    if (!r) return fail(r.error());
    ChatGenerationStats s;
    s.prompt_tokens = r->prompt_tokens;
    s.reused_tokens = r->reused_tokens;
    s.generated_tokens = r->generated_tokens;
    s.prefill_ns = r->prefill_ns;
    s.decode_ns = r->decode_ns;
    s.finish_length = r->finish_length;
    return s;
}

uint32_t GeneratorChatBackend::image_tokens() const {
    if (!vision_) return 0;
    // The count is clamped to UINT32_MAX; without an encoder, images take 0 tokens.
    return static_cast<uint32_t>(std::min<uint64_t>(vision_->image_tokens(), UINT32_MAX));
}

void GeneratorChatBackend::trim_images() { trim_image_list(gen_); }

Result<ChatImage> GeneratorChatBackend::add_image(std::span<const uint8_t> bytes) {
    if (vision_ == nullptr) return fail(EngineError::ImagesNotSupported);
    const uint32_t tokens = static_cast<uint32_t>(vision_->image_tokens());
    const ImageKey key = image_key(bytes);
    // The same bytes give the same key, so an image already in the list is reused without being
    // embedded again.
    if (auto found = find_image(gen_, key)) return ChatImage{*found, tokens};
    auto rows = vision_->embed_image(bytes);
    if (!rows) return fail(EngineError::BadImage);
    auto index = append_image(gen_, key, std::move(*rows), tokens);
    if (!index) return fail(index.error());
    return ChatImage{*index, tokens};
}

}  // namespace orvo

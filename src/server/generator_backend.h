#pragma once

// The chat backend over a loaded model's Generator: renders with the session's chat template,
// runs the one generation routine and turns generated ids into text for the reply writers.

#include <cstdint>
#include <span>
#include <vector>

#include "generate/generator.h"
#include "model/chat_template.h"
#include "model/session.h"
#include "server/chat_backend.h"

namespace orvo {

// Holds references only: the Generator (with its tokenizer and engine) and the image encoder
// (null: no image input) must outlive it. Calls come one at a time, under the server's
// generation lock.
class GeneratorChatBackend final : public ChatBackend {
public:
    GeneratorChatBackend(Generator& generator, ChatTemplateFamily family, std::span<const uint32_t> stop_ids,
                         VisionEncoder* vision = nullptr)
        : gen_(generator), family_(family), stop_ids_(stop_ids.begin(), stop_ids.end()), vision_(vision) {}

    Status render_prompt(std::span<const ChatTurn> turns, std::string_view system_text,
                         std::vector<uint32_t>& prompt) override;
    uint64_t context_length() const override;
    Result<ChatGenerationStats> generate(std::span<const uint32_t> prompt, uint64_t max_tokens,
                                         const SamplerConfig& sampling, ChatTextSink& sink) override;
    void trim_images() override;
    bool accepts_image_ids() const override { return gen_.engine->accepts_image_rows(); }
    uint32_t image_tokens() const override;
    // The image's place in the generator's list: found by key, else embedded and appended.
    // ImagesNotSupported without an encoder; BadImage when the encoder fails (not a JPEG it
    // decodes, a broken projector); OutOfMemory when the list cannot grow.
    Result<ChatImage> add_image(std::span<const uint8_t> bytes) override;

    // The encode time of the last add_image that encoded (or read the cache), and whether the
    // rows came from the on-disk cache.
    uint64_t last_encode_ns() const { return vision_ ? vision_->last_encode_ns() : 0; }
    bool last_from_cache() const { return vision_ && vision_->last_from_cache(); }

private:
    Generator& gen_;
    ChatTemplateFamily family_;
    std::vector<uint32_t> stop_ids_;
    std::vector<PromptMessage> messages_;  // reused between requests
    std::vector<PromptPart> parts_;
    TokenizeScratch scratch_;              // the prompt encoder's buffers, reused too
    VisionEncoder* vision_ = nullptr;
};

}  // namespace orvo

#pragma once

// What the chat endpoint needs from a loaded model: render a conversation into prompt ids
// and run one generation whose text goes to a sink. The server holds one backend per loaded
// model; `GeneratorChatBackend` (generator_backend.h) is the real one, tests may supply their
// own. All calls are made under the server's generation lock, one at a time.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "generate/sampler_config.h"

namespace orvo {

// One content part of a chat message, in request order.
struct ChatPart {
    enum class Kind : uint8_t { Text, Image };
    Kind kind = Kind::Text;
    std::string_view text;       // Text: the part's text (points into the request)
    uint32_t image_index = 0;    // Image: index in the generator's image list
    uint32_t image_tokens = 0;   // Image: number of image tokens
};

// One message of a chat request. Roles: 0 system, 1 user, 2 assistant.
struct ChatTurn {
    uint8_t role = 1;
    std::string text;            // the content text (text parts concatenated)
    std::vector<ChatPart> parts; // empty unless the content was an array of parts
};

// Outcome of one generation.
struct ChatGenerationStats {
    uint64_t prompt_tokens = 0;
    uint64_t reused_tokens = 0;
    uint64_t generated_tokens = 0;
    uint64_t prefill_ns = 0;
    uint64_t decode_ns = 0;
    bool finish_length = false;  // true: ended by the token limit ("length"); false: "stop"
};

// Receives generated text as runs of whole UTF-8 characters (the unfinished tail, if any,
// arrives raw at the end). An error ends the generation and is passed through.
class ChatTextSink {
public:
    virtual Status write_text(std::string_view text) = 0;
    // Called once for every generated token, before its text (if it completes any) is written:
    // lets a whole reply, which writes nothing while it grows, look at its client now and then.
    virtual Status token_generated() { return {}; }

protected:
    ~ChatTextSink() = default;
};

// An image added to the generator's image list.
struct ChatImage {
    uint32_t index = 0;   // place in the list (image token ids refer to it)
    uint32_t tokens = 0;  // number of image tokens
};

class ChatBackend {
public:
    virtual ~ChatBackend() = default;

    // Encodes image file bytes (or finds them already encoded, by key) and returns the
    // image's place in the generator's list. ImagesNotSupported when the model takes no
    // image input; OutOfMemory; any other error means the bytes are no decodable image.
    virtual Result<ChatImage> add_image(std::span<const uint8_t> bytes) { return fail(EngineError::ImagesNotSupported); }

    // Whether generation can feed the rows of images in the list to the engine; false on the
    // GPU engine, where a prompt with an image fails with ImagesNotSupported.
    virtual bool accepts_image_ids() const { return true; }

    // The number of image tokens each image takes in the prompt (from the projector), known
    // before any image is encoded; 0 when the model takes no image input.
    virtual uint32_t image_tokens() const { return 0; }

    // Called at the start of every request: empties the image list (and the cached prefix
    // that refers to it) once it holds 16 images.
    virtual void trim_images() {}

    // Renders the conversation with the model's chat template and generation prompt and
    // tokenizes it into `prompt` (cleared first). `system_text` is used when the first turn
    // is not a system turn. Errors: MissingSpecialToken, BadImage, OutOfMemory, and
    // PromptTooLong for a prompt that would not be shorter than the context (refused as soon
    // as that is certain, before the rest of it is tokenized).
    virtual Status render_prompt(std::span<const ChatTurn> turns, std::string_view system_text,
                                 std::vector<uint32_t>& prompt) = 0;

    // The model's context length in tokens: a prompt must be strictly shorter.
    virtual uint64_t context_length() const = 0;

    // Generates at most `max_tokens` tokens after `prompt`, reusing the cached prefix.
    // Errors: EmptyPrompt, PromptTooLong, ContextFull, forward and link errors, and any
    // error returned by the sink.
    virtual Result<ChatGenerationStats> generate(std::span<const uint32_t> prompt, uint64_t max_tokens,
                                                 const SamplerConfig& sampling, ChatTextSink& sink) = 0;
};

}  // namespace orvo

#pragma once

// Prompt formats. A model's chat template text is not interpreted: choose_template_family
// picks one of eight fixed formats by marker strings in it, and render_chat_prompt turns a
// conversation into token ids with hand-written code for that format.
//
// Functions only read the Tokenizer and the messages; any thread may call them.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/tokenizer.h"

namespace orvo {

enum class ChatTemplateFamily : uint8_t {
    chatml = 0,         // "<|im_start|>" role "\n" text "<|im_end|>"
    header_blocks = 1,  // "<|start_header_id|>" role "<|end_header_id|>" ... "<|eot_id|>"
    inst_sys = 2,       // "<s>[INST] <<SYS>>...<</SYS>> ... [/INST]"
    inst = 3,           // "[INST] ... [/INST]", system text folded into the first turn
    role_tags = 4,      // "<|user|>\n" text "</s>\n"
    pipe_turns = 5,     // "<|turn>" role ... "<turn|>"
    turns = 6,          // "<start_of_turn>" role ... "<end_of_turn>", with images
    raw = 7,            // the message texts, no markers
};

std::string_view template_family_name(ChatTemplateFamily family);

enum class PromptRole : uint8_t { system = 0, user = 1, assistant = 2 };

// One content part of a message: a text, or an image whose embedding rows enter the prompt
// as image token ids (image_token_id).
struct PromptPart {
    enum class Kind : uint8_t { text = 0, image = 1 };
    Kind kind = Kind::text;
    std::string_view text;     // kind text
    uint32_t image_index = 0;  // kind image: position in the generator's image list
    uint32_t rows = 0;         // kind image: number of embedding rows (1 to 256)
};

// One message of a conversation. Views are borrowed for the duration of the call.
struct PromptMessage {
    std::string_view text;
    // Content parts; when set they replace `text` (read by the `turns` family only, which
    // is the one format that renders images; the others read `text`).
    std::optional<std::span<const PromptPart>> parts;
    PromptRole role = PromptRole::user;
};

// Id standing for embedding row `row` of image `index` in a prompt.
constexpr uint32_t image_token_id(uint32_t index, uint32_t row) { return 0x80000000u | (index << 8) | row; }
constexpr bool is_image_token_id(uint32_t id) { return (id & 0x80000000u) != 0; }

// Chooses the family: raw when `raw_option`; otherwise the first marker test that the
// template text passes; otherwise chatml when the vocabulary has "<|im_start|>", else raw.
ChatTemplateFamily choose_template_family(bool raw_option, std::optional<std::string_view> chat_template,
                                          const Tokenizer& tok);

// Appends the prompt of `messages` in `family`'s format, ending with the generation prompt
// of the assistant's turn where the format has one. `default_system` is used when the
// conversation does not begin with a system message (present even when empty).
// Message texts are never matched as special tokens: only the format's own markers become
// control ids.
// `id_limit` (0: none), usually the context length, is the number of ids the prompt must stay
// below. The render then fails with PromptTooLong instead of producing a prompt of id_limit
// ids or more, and fails as soon as that is certain: a text whose fewest_ids would take the
// prompt to the limit is refused before it is tokenized, so the work a prompt far past the
// limit costs is bounded by the limit, not by its length.
// Returns MissingSpecialToken (a marker the format needs is not in the vocabulary), BadImage
// (an image part with 0 or more than 256 rows, or an image index of 2^23 or more, which the
// image id cannot hold), PromptTooLong, InputTooLarge (a text over kMaxTokenizeBytes) or
// OutOfMemory; after a failure `out` holds a partial prompt that the caller discards.
Status render_chat_prompt(const Tokenizer& tok, ChatTemplateFamily family, std::span<const PromptMessage> messages,
                          std::optional<std::string_view> default_system, std::vector<uint32_t>& out,
                          uint64_t id_limit = 0);
// The same with the caller's encoder buffers (kept between calls, so a repeated render
// allocates nothing for them).
Status render_chat_prompt(const Tokenizer& tok, ChatTemplateFamily family, std::span<const PromptMessage> messages,
                          std::optional<std::string_view> default_system, std::vector<uint32_t>& out,
                          TokenizeScratch& scratch, uint64_t id_limit = 0);

}  // namespace orvo

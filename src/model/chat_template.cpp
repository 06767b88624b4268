/*
 * Turns a conversation into token ids in one of eight fixed prompt formats. Five families (chatml,
 * header_blocks, pipe_turns, turns, raw) push marker ids directly and tokenize each piece of text
 * through Render::text with special-token matching off. The inst_sys, inst and role_tags families
 * instead build one string in MarkedText, with a per-byte flag saying where special tokens may
 * match, and tokenize it once with tokenize_masked. Inside Render, failures are thrown as
 * RenderFailure, and the function-try-block of render_chat_prompt turns them, and bad_alloc, back
 * into a Status.
 */
#include "model/chat_template.h"

#include <array>
#include <new>
#include <string>

namespace orvo {

namespace {

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// Only these four ASCII bytes are trimmed; other whitespace, such as non-breaking spaces, stays in
// the text.
bool is_trim_byte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_front(std::string_view s) {
    while (!s.empty() && is_trim_byte(s.front())) s.remove_prefix(1);
    return s;
}
std::string_view trim_back(std::string_view s) {
    while (!s.empty() && is_trim_byte(s.back())) s.remove_suffix(1);
    return s;
}
std::string_view trim(std::string_view s) { return trim_back(trim_front(s)); }

// Any role other than system or assistant renders as "user".
std::string_view role_word(PromptRole role) {
    switch (role) {
        case PromptRole::system: return "system";
        case PromptRole::assistant: return "assistant";
        default: return "user";
    }
}

// Carries a tokenizer or limit error out of deep render calls so the encoders need no status
// checks after each piece.
struct RenderFailure {
    EngineError error;
};

// Shared state of one render: the output list, reusable encoder buffers, marker lookups.
struct Render {
    const Tokenizer& tok;
    std::vector<uint32_t>& out;
    TokenizeScratch& scratch;
    uint64_t limit = 0;  // ids the prompt must stay below; 0: none
    size_t start = 0;    // out's size before the render

    // Plain text, never matched as special tokens. A text that would certainly take the
    // prompt to the limit is refused before it is tokenized. A failure unwinds to
    // render_chat_prompt as a RenderFailure.
    void text(std::string_view s) {
        if (limit != 0) {
            const uint64_t have = out.size() - start;
            // The have >= limit test comes first so that limit - have cannot wrap below zero.
            // Example: limit 100, have 90, and a text whose fewest_ids is 10 is refused, because
            // it would bring the prompt to exactly 100 ids, which already counts as too long.
            if (have >= limit || fewest_ids(tok, kept_bytes(tok, s)) >= limit - have)
                throw RenderFailure{EngineError::PromptTooLong};
        }
        if (auto st = tokenize(tok, s, false, out, scratch); !st) throw RenderFailure{st.error()};
    }
    void id(uint32_t v) { out.push_back(v); }
    // Emits BOS only when the tokenizer asks for it and has a BOS id; otherwise nothing is added.
    void bos() {
        if (tok.add_bos && tok.bos_id) out.push_back(*tok.bos_id);
    }
};

// Looks up every marker in `names`; false when one is absent.
template <size_t N>
bool find_markers(const Tokenizer& tok, const std::array<std::string_view, N>& names, std::array<uint32_t, N>& ids) {
    // Stops at the first missing marker; earlier entries of ids are already written, later ones
    // keep their old values.
    for (size_t k = 0; k < N; ++k) {
        auto id = token_to_id(tok, names[k]);
        if (!id) return false;
        ids[k] = *id;
    }
    return true;
}

// A leading system message is taken out of the list and supplies the system text;
// otherwise the default system text is used.
std::optional<std::string_view> take_system(std::span<const PromptMessage>& messages,
                                            std::optional<std::string_view> default_system) {
    // Only the first message is examined; system messages later in the list stay in it and are
    // rendered by the callers like other turns.
    if (!messages.empty() && messages.front().role == PromptRole::system) {
        std::string_view s = messages.front().text;
        messages = messages.subspan(1);
        return s;
    }
    return default_system;
}

void encode_chatml_message(Render& r, uint32_t start, uint32_t end, PromptRole role, std::string_view text) {
    r.id(start);
    r.text(role_word(role));
    r.text("\n");
    r.text(text);
    r.id(end);
    r.text("\n");
}

Status render_chatml(Render& r, std::span<const PromptMessage> messages, std::optional<std::string_view> def) {
    std::array<uint32_t, 2> m{};
    if (!find_markers(r.tok, std::array<std::string_view, 2>{"<|im_start|>", "<|im_end|>"}, m)) return fail(EngineError::MissingSpecialToken);
    // Unlike the other families, chatml does not take the system message out of the list; the
    // default is inserted only when the list does not already start with one, and a present but
    // empty default still yields a full system block.
    if ((messages.empty() || messages.front().role != PromptRole::system) && def) {
        encode_chatml_message(r, m[0], m[1], PromptRole::system, *def);
    }
    for (const PromptMessage& msg : messages) encode_chatml_message(r, m[0], m[1], msg.role, msg.text);
    r.id(m[0]);
    r.text("assistant\n");
    return {};
}

// This family never uses default_system. It always starts with "<|begin_of_text|>", whatever
// add_bos says.
Status render_header_blocks(Render& r, std::span<const PromptMessage> messages) {
    std::array<uint32_t, 4> m{};
    if (!find_markers(r.tok,
                          std::array<std::string_view, 4>{"<|begin_of_text|>", "<|start_header_id|>",
                                                          "<|end_header_id|>", "<|eot_id|>"},
                          m)) return fail(EngineError::MissingSpecialToken);
    r.id(m[0]);
    for (const PromptMessage& msg : messages) {
        r.id(m[1]);
        r.text(role_word(msg.role));
        r.id(m[2]);
        r.text("\n\n");
        r.text(msg.text);
        r.id(m[3]);
    }
    r.id(m[1]);
    r.text("assistant");
    r.id(m[2]);
    r.text("\n\n");
    return {};
}

Status render_pipe_turns(Render& r, std::span<const PromptMessage> messages, std::optional<std::string_view> def) {
    std::array<uint32_t, 2> m{};
    if (!find_markers(r.tok, std::array<std::string_view, 2>{"<|turn>", "<turn|>"}, m)) return fail(EngineError::MissingSpecialToken);
    r.bos();
    const auto system = take_system(messages, def);
    // A system text that is present but empty after trimming still produces an empty system turn
    // here.
    if (system) {
        r.id(m[0]);
        r.text("system\n");
        r.text(trim(*system));
        r.id(m[1]);
        r.text("\n");
    }
    for (const PromptMessage& msg : messages) {
        r.id(m[0]);
        // Every role other than assistant, including a later system message, is written as "user".
        r.text(msg.role == PromptRole::assistant ? "model\n" : "user\n");
        r.text(trim(msg.text));
        r.id(m[1]);
        r.text("\n");
    }
    r.id(m[0]);
    r.text("model\n");
    return {};
}

Status render_turns(Render& r, std::span<const PromptMessage> messages, std::optional<std::string_view> def) {
    std::array<uint32_t, 2> m{};
    if (!find_markers(r.tok, std::array<std::string_view, 2>{"<start_of_turn>", "<end_of_turn>"}, m)) return fail(EngineError::MissingSpecialToken);
    r.bos();
    const auto system = take_system(messages, def);
    // This family has no system turn: a non-empty system text is folded into the first message.
    // With no messages left after take_system, the system text is never emitted.
    bool system_pending = system && !system->empty();
    std::optional<std::array<uint32_t, 2>> image_markers;
    for (const PromptMessage& msg : messages) {
        r.id(m[0]);
        r.text(msg.role == PromptRole::assistant ? "model\n" : "user\n");
        if (system_pending && !trim(*system).empty()) {
            r.text(trim(*system));
            r.text("\n\n");
        }
        // Cleared after the first message whether or not anything was written, so only the first
        // turn can carry the system text.
        system_pending = false;
        if (!msg.parts) {
            r.text(trim(msg.text));
        } else {
            // The image markers are looked up only when a message has parts, so a vocabulary
            // without them can still render text-only conversations.
            if (!image_markers) {
                std::array<uint32_t, 2> im{};
                if (!find_markers(r.tok, std::array<std::string_view, 2>{"<start_of_image>", "<end_of_image>"}, im)) return fail(EngineError::MissingSpecialToken);
                image_markers = im;
            }
            const auto parts = *msg.parts;
            for (size_t j = 0; j < parts.size(); ++j) {
                const PromptPart& part = parts[j];
                if (part.kind == PromptPart::Kind::image) {
                    // Rows and index must fit the image id layout (8 row bits, 23 index bits).
                    if (part.rows < 1 || part.rows > 256 || part.image_index >= (1u << 23)) {
                        return fail(EngineError::BadImage);
                    }
                    r.id((*image_markers)[0]);
                    for (uint32_t row = 0; row < part.rows; ++row) r.id(image_token_id(part.image_index, row));
                    r.id((*image_markers)[1]);
                    continue;
                }
                std::string_view t = part.text;
                // Only the outer edges are trimmed: the front of the first part and the back of
                // the last part. Text between parts, including next to images, is kept verbatim,
                // and parts that end up empty are skipped.
                if (j == 0) t = trim_front(t);
                if (j + 1 == parts.size()) t = trim_back(t);
                if (!t.empty()) r.text(t);
            }
        }
        r.id(m[1]);
        r.text("\n");
    }
    r.id(m[0]);
    r.text("model\n");
    return {};
}

// The text-building families: the prompt is one text, tokenized at once with the format's own
// markers matched as special tokens. Message texts are recorded as unmarked spans so that a
// "</s>" or "[INST]" typed by a user stays plain text. With a limit, building stops (and
// `too_long` is set) as soon as the text is certain to tokenize to `limit` ids or more.
struct MarkedText {
    MarkedText(const Tokenizer& tok, uint64_t limit) : tok(tok), limit(limit) {}

    const Tokenizer& tok;
    uint64_t limit = 0;  // 0: none
    std::string text;
    // One flag per byte of text, 1 for markup where special tokens may match and 0 for message
    // content; it must stay the same length as text for tokenize_masked.
    std::vector<uint8_t> special_ok;
    uint64_t kept = 0;  // kept_bytes of the text so far
    bool too_long = false;

    void markup(std::string_view s) { add(s, 1); }
    void content(std::string_view s) { add(s, 0); }

private:
    void add(std::string_view s, uint8_t ok) {
        // Once the limit has tripped, every later add is ignored, so the builders can run to the
        // end and the caller checks too_long once.
        if (too_long) return;
        if (limit != 0) {
            kept += kept_bytes(tok, s);
            // kept is a running total over all the pieces. For example, if earlier pieces total a
            // fewest_ids of 95 with limit 100, a piece that lifts the estimate to 100 sets
            // too_long and is not appended.
            if (fewest_ids(tok, kept) >= limit) {
                too_long = true;
                return;
            }
        }
        grow(s.size());
        text.append(s);
        special_ok.insert(special_ok.end(), s.size(), ok);
    }
    // Both buffers grow together, to 1.5 times the needed size plus 128, so many small appends
    // reallocate only a few times.
    void grow(size_t extra) {
        const size_t need = text.size() + extra;
        if (need > text.capacity()) {
            text.reserve(need + need / 2 + 128);
            special_ok.reserve(need + need / 2 + 128);
        }
    }
};

// Each user-side turn opens its own "<s>[INST] " and takes the assistant reply that directly
// follows it, closed by " </s>". Any non-assistant role counts as a user turn. The system block
// goes inside the first such turn only. Nothing follows the last " [/INST]", and no generation
// prompt is added.
void build_inst_sys(MarkedText& t, std::span<const PromptMessage> messages, std::optional<std::string_view> system) {
    bool first = true;
    for (size_t i = 0; i < messages.size(); ++i) {
        const PromptMessage& msg = messages[i];
        if (msg.role == PromptRole::assistant) continue;  // not preceded by a user turn
        t.markup("<s>[INST] ");
        if (first && system) {
            t.markup("<<SYS>>\n");
            t.content(*system);
            t.markup("\n<</SYS>>\n\n");
        }
        t.content(msg.text);
        t.markup(" [/INST]");
        if (i + 1 < messages.size() && messages[i + 1].role == PromptRole::assistant) {
            t.markup(" ");
            t.content(messages[i + 1].text);
            t.markup(" </s>");
            ++i;
        }
        first = false;
    }
}

// One "<s>" opens the whole prompt. An assistant reply follows the preceding " [/INST]" with no
// space and ends with "</s>"; the system text, followed by a blank line, is prefixed to the first
// user-side message.
void build_inst(MarkedText& t, std::span<const PromptMessage> messages, std::optional<std::string_view> system) {
    bool first = true;
    t.markup("<s>");
    for (const PromptMessage& msg : messages) {
        if (msg.role == PromptRole::assistant) {
            t.content(msg.text);
            t.markup("</s>");
            continue;
        }
        t.markup("[INST] ");
        if (first && system) {
            t.content(*system);
            t.markup("\n\n");
        }
        t.content(msg.text);
        t.markup(" [/INST]");
        first = false;
    }
}

// The role word between "<|" and "|>" is markup, so it can match a special token such as
// "<|user|>" in the vocabulary.
void build_role_tags(MarkedText& t, std::span<const PromptMessage> messages, std::optional<std::string_view> system) {
    t.markup("<s>");
    if (system) {
        t.markup("<|system|>\n");
        t.content(*system);
        t.markup("</s>\n");
    }
    for (const PromptMessage& msg : messages) {
        t.markup("<|");
        t.markup(role_word(msg.role));
        t.markup("|>\n");
        t.content(msg.text);
        t.markup("</s>\n");
    }
    t.markup("<|assistant|>\n");
}

}  // namespace

std::string_view template_family_name(ChatTemplateFamily family) {
    switch (family) {
        case ChatTemplateFamily::chatml: return "chatml";
        case ChatTemplateFamily::header_blocks: return "header_blocks";
        case ChatTemplateFamily::inst_sys: return "inst_sys";
        case ChatTemplateFamily::inst: return "inst";
        case ChatTemplateFamily::role_tags: return "role_tags";
        case ChatTemplateFamily::pipe_turns: return "pipe_turns";
        case ChatTemplateFamily::turns: return "turns";
        case ChatTemplateFamily::raw: return "raw";
    }
    // Reached only for a value outside the enumerators, which is named "raw".
    return "raw";
}

// The tests run in a fixed order and the first match wins. For example, a template holding both
// "<|im_start|>" and "[INST]" is chatml, and one with both turn styles is pipe_turns. role_tags
// also needs "eos_token" in the text.
ChatTemplateFamily choose_template_family(bool raw_option, std::optional<std::string_view> chat_template,
                                          const Tokenizer& tok) {
    if (raw_option) return ChatTemplateFamily::raw;
    if (chat_template) {
        const std::string_view t = *chat_template;
        if (contains(t, "<|turn>") && contains(t, "<turn|>")) return ChatTemplateFamily::pipe_turns;
        if (contains(t, "<start_of_turn>") && contains(t, "<end_of_turn>")) return ChatTemplateFamily::turns;
        if (contains(t, "<|im_start|>")) return ChatTemplateFamily::chatml;
        if (contains(t, "<|start_header_id|>")) return ChatTemplateFamily::header_blocks;
        if (contains(t, "<<SYS>>")) return ChatTemplateFamily::inst_sys;
        if (contains(t, "[INST]")) return ChatTemplateFamily::inst;
        if (contains(t, "<|user|>") && contains(t, "eos_token")) return ChatTemplateFamily::role_tags;
    }
    // With no matching template text, a vocabulary that has "<|im_start|>" is enough to pick
    // chatml.
    if (token_to_id(tok, "<|im_start|>")) return ChatTemplateFamily::chatml;
    return ChatTemplateFamily::raw;
}

namespace {

Status render_family(Render& r, ChatTemplateFamily family, std::span<const PromptMessage> messages,
                     std::optional<std::string_view> default_system) {
    switch (family) {
        case ChatTemplateFamily::chatml: return render_chatml(r, messages, default_system);
        case ChatTemplateFamily::header_blocks: return render_header_blocks(r, messages);
        case ChatTemplateFamily::pipe_turns: return render_pipe_turns(r, messages, default_system);
        case ChatTemplateFamily::turns: return render_turns(r, messages, default_system);
        case ChatTemplateFamily::inst_sys:
        case ChatTemplateFamily::inst:
        case ChatTemplateFamily::role_tags: {
            // These three families take the system message out here because the builders get it as
            // a separate argument.
            const auto system = take_system(messages, default_system);
            MarkedText t{r.tok, r.limit};
            if (family == ChatTemplateFamily::inst_sys) build_inst_sys(t, messages, system);
            else if (family == ChatTemplateFamily::inst) build_inst(t, messages, system);
            else build_role_tags(t, messages, system);
            // Refused before any tokenization; out is left as it was.
            if (t.too_long) return fail(EngineError::PromptTooLong);
            // A failure here comes back as a Status, not as a RenderFailure.
            return tokenize_masked(r.tok, t.text, t.special_ok, r.out, r.scratch);
        }
        case ChatTemplateFamily::raw:
        default:
            r.bos();
            // raw ignores roles and default_system and joins the texts with no separator between
            // them.
            for (const PromptMessage& msg : messages) r.text(msg.text);
            return {};
    }
}

}  // namespace

Status render_chat_prompt(const Tokenizer& tok, ChatTemplateFamily family, std::span<const PromptMessage> messages,
                          std::optional<std::string_view> default_system, std::vector<uint32_t>& out,
                          uint64_t id_limit) {
    // A fresh scratch per call; the overload that takes a scratch lets callers reuse the buffers.
    TokenizeScratch scratch;
    return render_chat_prompt(tok, family, messages, default_system, out, scratch, id_limit);
}

Status render_chat_prompt(const Tokenizer& tok, ChatTemplateFamily family, std::span<const PromptMessage> messages,
                          std::optional<std::string_view> default_system, std::vector<uint32_t>& out,
                          TokenizeScratch& scratch, uint64_t id_limit) try {
    // start is out's size before the render, so ids already in out do not count against the limit.
    Render r{tok, out, scratch, id_limit, out.size()};
    if (auto s = render_family(r, family, messages, default_system); !s) return s;
    // Marker ids pushed by id() skip the per-text check, and fewest_ids only proves a lower bound,
    // so the exact count appended is checked once here.
    if (id_limit != 0 && out.size() - r.start >= id_limit) return fail(EngineError::PromptTooLong);
    return {};
} catch (const RenderFailure& f) {
    return fail(f.error);
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

}  // namespace orvo

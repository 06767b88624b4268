/*
 * Reads the tokenizer keys of a model file's metadata into a VocabSource and builds the tokenizer
 * from it, turning std::bad_alloc into OutOfMemory. Token and merge strings are collected as views
 * into the file's bytes, and scores point straight at its float32 data, so the result borrows from
 * the GgufFile. The file-based chat-template overload handles the raw option itself and otherwise
 * passes the template string to the string-based overload.
 */
#include "model/tokenizer_gguf.h"

#include <new>

#include "model/metadata.h"

namespace orvo {

namespace {

// Gives nullopt when the key is absent or not a string array; an empty array gives an empty
// vector, which is not the same as absent.
std::optional<std::vector<std::string_view>> string_array(const GgufFile& file, std::string_view key) {
    const auto a = get_gguf_array_of(file, key, GgufValueType::String);
    if (!a) return std::nullopt;
    std::vector<std::string_view> out;
    out.reserve(a->count);
    GgufStringCursor cursor(*a);
    while (auto s = cursor.next()) out.push_back(*s);
    return out;
}

}  // namespace

VocabSource vocab_source_from_gguf(const GgufFile& file) {
    VocabSource s;
    s.model = get_gguf_string(file, "tokenizer.ggml.model");
    s.pre = get_gguf_string(file, "tokenizer.ggml.pre");
    s.tokens = string_array(file, "tokenizer.ggml.tokens");
    // Merges are read only when the model key is present and names neither "llama" nor "aria";
    // otherwise s.merges is left untouched.
    if (s.model && *s.model != "llama" && *s.model != "aria") s.merges = string_array(file, "tokenizer.ggml.merges");
    if (const auto types = get_gguf_array_of(file, "tokenizer.ggml.token_type", GgufValueType::Int32)) {
        s.token_types.resize(types->count);
        // Each int32 type is converted to uint32, so a negative value wraps to a large one.
        for (uint64_t i = 0; i < types->count; ++i) s.token_types[i] = uint32_t(gguf_array_at<int32_t>(*types, i));
    }
    if (const auto scores = get_gguf_array_of(file, "tokenizer.ggml.scores", GgufValueType::Float32)) {
        s.scores = scores->data;
        s.score_count = scores->count;
    }
    if (const GgufValue* v = find_gguf_value(file, "tokenizer.ggml.add_space_prefix")) {
        s.add_space_prefix = gguf_value_to_bool(*v);
    }
    if (const GgufValue* v = find_gguf_value(file, "tokenizer.ggml.add_bos_token")) {
        s.add_bos_token = gguf_value_to_bool(*v).value_or(false);  // present but not a truth value: false
    }
    s.bos_token_id = get_gguf_u64(file, "tokenizer.ggml.bos_token_id");
    s.eos_token_id = get_gguf_u64(file, "tokenizer.ggml.eos_token_id");
    return s;
}

Result<Tokenizer> build_tokenizer(const GgufFile& file) try {
    return build_tokenizer_from_vocab(vocab_source_from_gguf(file));
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

ChatTemplateFamily choose_template_family(bool raw_option, const GgufFile& file, const Tokenizer& tok) {
    if (raw_option) return ChatTemplateFamily::raw;
    return choose_template_family(false, get_gguf_string(file, "tokenizer.chat_template"), tok);
}

}  // namespace orvo

// GGUF files as the engine reads a model: the parser, every metadata value through the typed
// getters, the tensor descriptors, the configuration, the tokenizer, then a tokenize/detokenize
// round and a chat prompt with the tokenizer the file describes.

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "model/chat_template.h"
#include "model/detokenize.h"
#include "model/gguf.h"
#include "model/metadata.h"
#include "model/model_config.h"
#include "model/tokenizer.h"
#include "model/tokenizer_gguf.h"
#include "targets.h"

namespace orvo::fuzz {
namespace {

// The engine opens models by path: the input goes into an in-memory file, opened through
// /proc/self/fd like any other path.
const std::string& memory_file(const uint8_t* data, size_t size) {
    static const int fd = ::memfd_create("fuzz-gguf", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (::ftruncate(fd, 0) != 0) __builtin_trap();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) __builtin_trap();
        done += static_cast<size_t>(n);
    }
    return path;
}

// Reads every value the way a caller would, so a wrong bound in the parser shows up here.
uint64_t touch_metadata(const GgufFile& file) {
    uint64_t sum = 0;
    for (const auto& entry : file.metadata) {
        const GgufValue& v = entry.value;
        sum += get_gguf_u64(file, entry.key).value_or(0);
        sum += static_cast<uint64_t>(get_gguf_f32(file, entry.key).value_or(0.0f) != 0.0f);
        sum += get_gguf_bool(file, entry.key).value_or(false);
        if (auto s = get_gguf_string(file, entry.key)) sum += s->empty() ? 0 : static_cast<uint8_t>(s->back());
        if (v.type != GgufValueType::Array) continue;
        const GgufArray& a = v.array;
        if (a.elem_type == GgufValueType::String) {
            GgufStringCursor cursor(a);
            while (auto s = cursor.next()) sum += s->size() + (s->empty() ? 0 : static_cast<uint8_t>(s->front()));
        } else if (a.count > 0) {
            const uint64_t size = gguf_value_type_size(static_cast<uint32_t>(a.elem_type));
            if (size == 1) sum += gguf_array_at<uint8_t>(a, a.count - 1);
            if (size == 2) sum += gguf_array_at<uint16_t>(a, a.count - 1);
            if (size == 4) sum += gguf_array_at<uint32_t>(a, a.count - 1);
            if (size == 8) sum += gguf_array_at<uint64_t>(a, a.count - 1);
        }
    }
    for (const auto& entry : file.tensors) {
        const GgufTensor& t = entry.value;
        sum += t.element_count().value_or(0);
        if (!t.data.empty()) sum += t.data.front() + t.data.back();
        if (find_gguf_tensor(file, t.name) == nullptr) __builtin_trap();
    }
    ArchKeyBuffer key;
    sum += format_arch_key(file, key, "context_length").size();
    sum += get_arch_u64(file, "block_count").value_or(0);
    return sum;
}

void round_trip(const GgufFile& file, const Tokenizer& tok, std::string_view tail) {
    std::string text = "Hello, world! 12345 caf\xC3\xA9 \xE2\x96\x81x <|im_start|>user\n<s>[INST] \t\n  end";
    text.append(tail);
    std::vector<uint32_t> ids;
    TokenizeScratch scratch;
    for (bool special : {false, true}) {
        ids.clear();
        if (!tokenize(tok, text, special, ids, scratch)) continue;
        std::string pending;
        ReplySink sink;
        for (uint32_t id : ids) {
            if (id >= tok.size()) __builtin_trap();  // the encoders only produce vocabulary ids
            if (!emit_token(tok, id, pending, sink)) break;
        }
        (void)append_output_text(sink, pending);
    }
    // Ids the model may sample: every one of the vocabulary, and some outside it.
    std::string piece;
    for (uint32_t id = 0; id < tok.size() && id < 4096; ++id) token_to_piece(tok, id, piece);
    for (uint32_t id : {uint32_t(tok.size()), kNoToken}) token_to_piece(tok, id, piece);
    (void)token_to_id(tok, tail);
    std::array<uint32_t, 4> stops;
    (void)find_end_of_turn_token(tok, stops);

    const ChatTemplateFamily family = choose_template_family(false, file, tok);
    const PromptPart parts[] = {{.kind = PromptPart::Kind::text, .text = tail, .image_index = 0, .rows = 0},
                                {.kind = PromptPart::Kind::image, .text = {}, .image_index = 1, .rows = 3}};
    const PromptMessage messages[] = {
        {.text = "You are terse.", .parts = std::nullopt, .role = PromptRole::system},
        {.text = tail, .parts = std::span<const PromptPart>(parts), .role = PromptRole::user},
        {.text = "<|im_end|>", .parts = std::nullopt, .role = PromptRole::assistant},
        {.text = text, .parts = std::nullopt, .role = PromptRole::user},
    };
    ids.clear();
    (void)render_chat_prompt(tok, family, messages, std::nullopt, ids, scratch);
}

}  // namespace

int gguf_model(const uint8_t* data, size_t size) {
    IoContext io;
    auto file = open_gguf(io, memory_file(data, size));
    if (!file) return 0;
    volatile uint64_t sink = touch_metadata(*file);
    (void)sink;
    std::string why;
    if (auto config = read_model_config(*file, &why)) (void)check_layer_count(*file, *config, &why);
    auto tok = build_tokenizer(*file);
    if (!tok) return 0;
    // The last bytes of the input double as prompt text.
    const size_t tail = size < 48 ? size : 48;
    round_trip(*file, *tok, std::string_view(reinterpret_cast<const char*>(data + size - tail), tail));
    return 0;
}

}  // namespace orvo::fuzz

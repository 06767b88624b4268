#include "model/tokenizer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <new>

namespace orvo {

namespace {

// "<0xNN>": bytes 3 and 4 as one base-16 byte (either letter case); -1 when they are not.
int hex_byte_at(std::string_view t, size_t i) {
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const int hi = nib(t[i]), lo = nib(t[i + 1]);
    return (hi < 0 || lo < 0) ? -1 : hi * 16 + lo;
}

int byte_token_value(std::string_view t) {
    if (t.size() != 6 || t[0] != '<' || t[1] != '0' || t[2] != 'x' || t[5] != '>') return -1;
    return hex_byte_at(t, 3);
}

void fill_byte_fallback(Tokenizer& tok) {
    for (size_t id = 0; id < tok.size(); ++id) {
        if (tok.token_types[id] != token_type_byte) continue;
        const int b = byte_token_value(tok.token_texts[id]);
        if (b >= 0) tok.byte_fallback[size_t(b)] = uint32_t(id);
    }
}

void fill_byte_tables(Tokenizer& tok) {
    tok.unicode_to_byte.fill(0xFFFF);
    uint32_t n = 0;
    for (uint32_t b = 0; b < 256; ++b) {
        const bool self = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
        const uint32_t cp = self ? b : 256 + n++;
        tok.byte_to_unicode[b] = cp;
        tok.unicode_to_byte[cp] = uint16_t(b);
        if (cp < 0x80) {
            tok.byte_utf8[b] = {char(cp), 0};
            tok.byte_utf8_len[b] = 1;
        } else {
            tok.byte_utf8[b] = {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
            tok.byte_utf8_len[b] = 2;
        }
    }
}

// The special tokens' trie, from the sorted special_tokens list.
void build_special_trie(Tokenizer& tok) {
    // A node per text prefix, children in a map while building.
    struct Building {
        std::map<uint8_t, uint32_t> children;
        std::vector<uint32_t> tokens;
    };
    std::vector<Building> nodes(1);
    for (size_t k = 0; k < tok.special_tokens.size(); ++k) {
        uint32_t at = 0;
        for (char c : tok.special_tokens[k].text) {
            auto [it, added] = nodes[at].children.try_emplace(uint8_t(c), uint32_t(nodes.size()));
            if (added) nodes.emplace_back();
            at = it->second;
        }
        nodes[at].tokens.push_back(uint32_t(k));
    }
    // Laid out breadth first, so that the children of a node are adjacent and sorted.
    std::vector<uint32_t> order{0};
    tok.special_trie.assign(nodes.size(), SpecialTrieNode{});
    tok.special_trie_tokens.clear();
    for (size_t i = 0; i < order.size(); ++i) {
        const Building& b = nodes[order[i]];
        SpecialTrieNode& out = tok.special_trie[i];
        out.first_child = uint32_t(order.size());
        out.children = uint16_t(b.children.size());
        out.first_token = uint32_t(tok.special_trie_tokens.size());
        out.tokens = uint32_t(b.tokens.size());
        tok.special_trie_tokens.insert(tok.special_trie_tokens.end(), b.tokens.begin(), b.tokens.end());
        for (auto [byte, child] : b.children) {
            tok.special_trie[order.size()].byte = byte;
            order.push_back(child);
        }
    }
}

// The id-count bound's inputs: how many input bytes one id can stand for at most, and which
// byte values can vanish without an id. Runs after the byte tables and byte tokens are set.
void fill_id_bounds(Tokenizer& tok) {
    uint32_t most = 0;
    for (std::string_view t : tok.token_texts) {
        size_t units = t.size();
        if (tok.kind == TokenizerKind::byte_level) {
            // Ordinary ids come from the byte-mapped text, one character per input byte.
            units = 0;
            for (char c : t) units += (uint8_t(c) & 0xC0) != 0x80;
        }
        most = uint32_t(std::max<size_t>(most, std::min<size_t>(units, UINT32_MAX)));
    }
    // Special tokens are matched in the raw text: they cover all their bytes.
    for (const SpecialToken& t : tok.special_tokens) most = uint32_t(std::max<size_t>(most, t.text.size()));
    tok.max_id_bytes = most;

    const bool unknown = tok.unk_id.has_value();
    auto has_fallback = [&](uint8_t b) { return tok.byte_fallback[b] != kNoToken; };
    const bool space_mark_token = tok.vocab.find("\xE2\x96\x81", 3) != TextIdMap::npos;
    const bool space_mark_fallback = has_fallback(0xE2) || has_fallback(0x96) || has_fallback(0x81);
    for (uint32_t b = 0; b < 256; ++b) {
        bool kept = false;
        switch (tok.kind) {
            case TokenizerKind::byte_level:
                // A merged symbol missing from the vocabulary falls back to its characters;
                // a character missing as well is dropped.
                kept = tok.vocab.find(tok.byte_utf8[b].data(), tok.byte_utf8_len[b]) != TextIdMap::npos;
                break;
            case TokenizerKind::sentencepiece:
                // Merged symbols are always tokens; a lone character that is not falls back
                // to byte tokens, else to the unknown id, else to nothing. A space is the
                // three bytes of U+2581 by then.
                kept = unknown || (b == ' ' ? space_mark_token || space_mark_fallback : has_fallback(uint8_t(b)));
                break;
            case TokenizerKind::spaced_bpe:
                // A merged symbol missing from the vocabulary falls back to byte tokens only.
                kept = b == ' ' ? space_mark_fallback : has_fallback(uint8_t(b));
                break;
        }
        tok.byte_kept[b] = kept ? 1 : 0;
    }
    tok.every_byte_kept = std::all_of(tok.byte_kept.begin(), tok.byte_kept.end(), [](uint8_t k) { return k != 0; });
}

std::optional<uint32_t> id_in_vocab(std::optional<uint64_t> v, size_t count) {
    // Kept as the low 32 bits; an id outside the vocabulary is no id at all (it would index
    // past the token arrays everywhere it is used).
    if (!v) return std::nullopt;
    const uint32_t id = uint32_t(*v);
    if (id >= count) return std::nullopt;
    return id;
}

}  // namespace

float Tokenizer::score(uint32_t id) const {
    if (scores == nullptr || id >= size()) return 0.0f;
    float f;
    std::memcpy(&f, scores + size_t(id) * 4, 4);
    return f;
}

Result<Tokenizer> build_tokenizer_from_vocab(VocabSource&& src) try {
    Tokenizer tok;
    if (!src.model) return fail(EngineError::MissingVocab);
    const std::string_view model = *src.model;
    if (model == "gpt2" || model == "aria") {
        tok.kind = TokenizerKind::byte_level;
    } else if (model == "llama") {
        tok.kind = TokenizerKind::sentencepiece;
    } else if (model == "gemma4") {
        tok.kind = TokenizerKind::spaced_bpe;
    } else {
        return fail(EngineError::UnsupportedTokenizer);
    }
    if (!src.tokens) return fail(EngineError::MissingVocab);
    const bool wants_merges = model != "llama" && model != "aria";
    if (wants_merges && !src.merges) return fail(EngineError::MissingVocab);

    tok.byte_fallback.fill(kNoToken);
    if (src.pre && (src.pre->find("llama-bpe") != std::string_view::npos ||
                    src.pre->find("llama3") != std::string_view::npos)) {
        tok.digit_limit = 3;
        tok.whole_piece_first = true;
    }

    const size_t count = src.tokens->size();
    if (count >= (uint64_t(1) << 32)) return fail(EngineError::OutOfMemory);  // ids are u32
    tok.token_texts = std::move(*src.tokens);
    tok.token_types.assign(count, token_type_normal);
    std::copy_n(src.token_types.begin(), std::min(count, src.token_types.size()), tok.token_types.begin());

    tok.vocab.reserve(count);
    for (size_t id = 0; id < count; ++id) tok.vocab.insert_or_assign(tok.token_texts[id], uint32_t(id));
    if (wants_merges) {
        const auto& merges = *src.merges;
        tok.merges.reserve(merges.size());
        for (size_t r = 0; r < merges.size(); ++r) tok.merges.insert_or_assign(merges[r], uint32_t(r));
    }

    // Special tokens: control tokens of every kind; user-defined and unknown tokens by kind.
    for (size_t id = 0; id < count; ++id) {
        const uint32_t type = tok.token_types[id];
        const std::string_view text = tok.token_texts[id];
        bool special = false, always = false;
        if (type == token_type_control && text.size() >= 3) {
            special = true;
        } else if (tok.kind == TokenizerKind::sentencepiece && type == token_type_user_defined && !text.empty()) {
            special = always = true;
        } else if (tok.kind == TokenizerKind::sentencepiece && type == token_type_unknown && text.size() >= 3) {
            special = true;
        } else if (tok.kind == TokenizerKind::spaced_bpe && type == token_type_user_defined && text.size() >= 3) {
            special = true;
        }
        if (!special) continue;
        tok.special_tokens.push_back({text, uint32_t(id), always});
        tok.first_byte_map[uint8_t(text[0])] = true;
    }
    std::stable_sort(tok.special_tokens.begin(), tok.special_tokens.end(),
                     [](const SpecialToken& a, const SpecialToken& b) { return a.text.size() > b.text.size(); });
    build_special_trie(tok);

    if (tok.kind == TokenizerKind::sentencepiece) {
        if (src.score_count != count) return fail(EngineError::MissingVocab);
        tok.scores = static_cast<const unsigned char*>(src.scores);
        fill_byte_fallback(tok);
        for (size_t id = 0; id < count; ++id) {
            if (tok.token_types[id] == token_type_unknown) {
                tok.unk_id = uint32_t(id);
                break;
            }
        }
        tok.add_space_prefix = src.add_space_prefix.value_or(true);
        tok.spm_words_independent = true;
        for (std::string_view t : tok.token_texts) {
            for (size_t q = t.find("\xE2\x96\x81", 1); q != std::string_view::npos; q = t.find("\xE2\x96\x81", q + 1)) {
                if (t[q - 1] != '\x81') tok.spm_words_independent = false;
            }
        }
    } else if (tok.kind == TokenizerKind::spaced_bpe) {
        fill_byte_fallback(tok);
        tok.add_space_prefix = false;
    }

    fill_byte_tables(tok);
    fill_id_bounds(tok);
    static std::atomic<uint64_t> next_serial{1};
    tok.serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    tok.bos_id = id_in_vocab(src.bos_token_id, count);
    tok.eos_id = id_in_vocab(src.eos_token_id, count);
    if (src.add_bos_token) {
        tok.add_bos = *src.add_bos_token;
    } else {
        tok.add_bos = tok.kind == TokenizerKind::sentencepiece || tok.digit_limit == 3;
    }
    return tok;
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

std::optional<uint32_t> token_to_id(const Tokenizer& tok, std::string_view text) {
    const uint32_t id = tok.vocab.find(text);
    if (id == TextIdMap::npos) return std::nullopt;
    return id;
}

uint64_t kept_bytes(const Tokenizer& tok, std::string_view text) {
    if (tok.every_byte_kept) return text.size();
    uint64_t n = 0;
    for (char c : text) n += tok.byte_kept[uint8_t(c)];
    return n;
}

uint64_t fewest_ids(const Tokenizer& tok, uint64_t kept) {
    if (tok.max_id_bytes == 0) return 0;  // no token: nothing is kept either
    return kept / tok.max_id_bytes + (kept % tok.max_id_bytes != 0);
}

size_t find_end_of_turn_token(const Tokenizer& tok, std::array<uint32_t, 4>& out) {
    size_t n = 0;
    for (std::string_view name : {"<|im_end|>", "<|eot_id|>", "<|endoftext|>"}) {
        if (auto id = token_to_id(tok, name)) out[n++] = *id;
    }
    if (tok.eos_id) out[n++] = *tok.eos_id;
    return n;
}

}  // namespace orvo

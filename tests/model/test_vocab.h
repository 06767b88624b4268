#pragma once

// In-memory vocabularies for tokenizer tests. A TestVocab owns its strings; the Tokenizer
// built from it borrows them, so the TestVocab must outlive the Tokenizer and must not change
// after build().

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/tokenizer.h"

namespace orvo::test {

// The GPT-2 byte-to-unicode code point of byte b, written from its definition: printable
// Latin-1 bytes stand for themselves, the other 68 bytes for 256, 257, ... in byte order.
inline uint32_t byte_code_point(uint8_t b) {
    auto self = [](int v) { return (v >= 0x21 && v <= 0x7E) || (v >= 0xA1 && v <= 0xAC) || v >= 0xAE; };
    if (self(b)) return b;
    uint32_t n = 0;
    for (int v = 0; v < b; ++v) n += self(v) ? 0 : 1;
    return 256 + n;
}

inline std::string utf8_of(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s.push_back(char(cp));
    } else if (cp < 0x800) {
        s.push_back(char(0xC0 | (cp >> 6)));
        s.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        s.push_back(char(0xE0 | (cp >> 12)));
        s.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        s.push_back(char(0xF0 | (cp >> 18)));
        s.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        s.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(char(0x80 | (cp & 0x3F)));
    }
    return s;
}

// Raw bytes as a byte-level token text ("Hello world" -> "HelloĠworld").
inline std::string byte_level_text(std::string_view raw) {
    std::string s;
    for (char c : raw) s += utf8_of(byte_code_point(uint8_t(c)));
    return s;
}

// Text with every space as U+2581 (the SentencePiece and spaced-BPE space mark).
inline std::string spaced(std::string_view raw) {
    std::string s;
    for (char c : raw) {
        if (c == ' ') s += "\xE2\x96\x81";
        else s.push_back(c);
    }
    return s;
}

struct TestVocab {
    std::string model = "gpt2";
    std::optional<std::string> pre;
    std::vector<std::string> tokens;
    std::vector<uint32_t> types;
    std::vector<float> scores;
    std::vector<std::string> merges;
    bool with_merges = true;
    std::optional<bool> add_space_prefix;
    std::optional<bool> add_bos_token;
    std::optional<uint64_t> bos, eos;

    uint32_t add(std::string text, uint32_t type = token_type_normal, float score = 0.0f) {
        tokens.push_back(std::move(text));
        types.push_back(type);
        scores.push_back(score);
        return uint32_t(tokens.size() - 1);
    }
    uint32_t id(std::string_view text) const {
        for (size_t i = tokens.size(); i-- > 0;) {
            if (tokens[i] == text) return uint32_t(i);
        }
        ADD_FAILURE() << "no token " << text;
        return 0;
    }

    VocabSource source() const {
        VocabSource s;
        s.model = model;
        if (pre) s.pre = *pre;
        s.tokens.emplace();
        for (const auto& t : tokens) s.tokens->push_back(t);
        if (with_merges) {
            s.merges.emplace();
            for (const auto& m : merges) s.merges->push_back(m);
        }
        s.token_types = types;
        if (model == "llama") {
            s.scores = scores.data();
            s.score_count = scores.size();
        }
        s.add_space_prefix = add_space_prefix;
        s.add_bos_token = add_bos_token;
        s.bos_token_id = bos;
        s.eos_token_id = eos;
        return s;
    }

    Tokenizer build() const {
        auto r = build_tokenizer_from_vocab(source());
        EXPECT_TRUE(r.has_value()) << (r ? "" : error_name(r.error()));
        return r ? std::move(*r) : Tokenizer{};
    }
};

// A byte-level vocabulary: the 256 byte tokens (ids 0-255 in byte order), then the merges
// given as raw-byte pairs (each adds the merge and, unless listed in `no_token`, its result
// as a token), then the control tokens.
inline void add_byte_level_base(TestVocab& v) {
    for (int b = 0; b < 256; ++b) v.add(byte_level_text(std::string(1, char(b))));
}
inline void add_merge(TestVocab& v, std::string_view left, std::string_view right, bool with_token = true) {
    v.merges.push_back(byte_level_text(left) + " " + byte_level_text(right));
    if (with_token) v.add(byte_level_text(std::string(left) + std::string(right)));
}
// The merges that join `c` repeated into runs of 2, 4, ... up to `longest` bytes, in that
// order (so shorter runs merge first).
inline void add_doubling_merges(TestVocab& v, char c, size_t longest) {
    for (size_t n = 1; 2 * n <= longest; n *= 2) add_merge(v, std::string(n, c), std::string(n, c));
}

inline std::vector<uint32_t> tok_ids(const Tokenizer& tok, std::string_view text, bool parse_special = false) {
    std::vector<uint32_t> out;
    EXPECT_TRUE(tokenize(tok, text, parse_special, out).has_value());
    return out;
}

}  // namespace orvo::test

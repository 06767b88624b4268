#pragma once

// The three encoders behind tokenize(). Each encodes one stretch of ordinary text (no special
// tokens) and appends ids to `out`. They throw std::bad_alloc on allocation failure;
// tokenize() turns that into OutOfMemory. Internal to the model folder and its tests.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "model/tokenizer.h"

namespace orvo {

void encode_byte_bpe(const Tokenizer& tok, std::string_view text, std::vector<uint32_t>& out,
                     TokenizeScratch& scratch);
void encode_spm(const Tokenizer& tok, std::string_view text, bool space_prefix, std::vector<uint32_t>& out,
                TokenizeScratch& scratch);
void encode_spaced_bpe(const Tokenizer& tok, std::string_view text, std::vector<uint32_t>& out,
                       TokenizeScratch& scratch);

// Merges adjacent symbols of `buf` by merge rank, lowest rank first and, among equal ranks,
// leftmost first, until no adjacent pair (of at most 255 bytes together) has a rank.
// Symbols are [scratch.sym_a[i], scratch.sym_b[i]) byte ranges covering `buf` in order; on
// return they hold the merged symbols, in order. O(n log n) in the symbol count.
void bpe_merge(const Tokenizer& tok, std::string_view buf, TokenizeScratch& scratch);

// Length of the UTF-8 character whose first byte is `c`: 1 for 0x00-0x7F, 2 for 0xC0-0xDF,
// 3 for 0xE0-0xEF, 4 for 0xF0-0xF7, 1 for any other byte.
inline size_t utf8_char_length(uint8_t c) {
    if (c < 0x80) return 1;
    if (c >= 0xC0 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF7) return 4;
    return 1;
}

// Length of the character at p[i] within p[0, end): the lead byte's length, cut short at the
// end and at the first byte that is not a continuation byte, so that a truncated sequence
// never swallows the next character (a space mark in particular) and every byte round-trips.
inline size_t utf8_char_span(const char* p, size_t i, size_t end) {
    const size_t len = utf8_char_length(uint8_t(p[i]));
    size_t k = 1;
    while (k < len && i + k < end && (uint8_t(p[i + k]) & 0xC0) == 0x80) ++k;
    return k;
}

// Texts at least this long remember the encodings of their short pieces in the scratch.
constexpr size_t kPieceCacheMinText = 4096;

// Makes the scratch's piece cache ready for `tok` (cleared when it served another tokenizer).
inline void prepare_piece_cache(const Tokenizer& tok, TokenizeScratch& s) {
    if (s.pieces.empty() || s.pieces_serial != tok.serial) {
        s.pieces.assign(TokenizeScratch::kPieceSlots, TokenizeScratch::PieceSlot{});
        s.pieces_serial = tok.serial;
    }
}

// Appends the ids of `key` from the piece cache when it holds them; otherwise calls
// `encode()` (which appends them) and remembers the result when it is short enough.
// `encode` must depend on nothing but the key's bytes.
template <typename Encode>
void encode_cached(TokenizeScratch& s, std::string_view key, std::vector<uint32_t>& out, Encode&& encode) {
    using Slot = TokenizeScratch::PieceSlot;
    if (key.empty() || key.size() > sizeof(Slot::key)) {
        encode();
        return;
    }
    Slot& slot = s.pieces[hash_text(key.data(), key.size()) & (TokenizeScratch::kPieceSlots - 1)];
    if (slot.key_len == key.size() && std::memcmp(slot.key, key.data(), key.size()) == 0) {
        out.insert(out.end(), slot.ids, slot.ids + slot.n_ids);
        return;
    }
    const size_t before = out.size();
    encode();
    const size_t made = out.size() - before;
    if (made <= std::size(slot.ids)) {
        slot.key_len = uint8_t(key.size());
        std::memcpy(slot.key, key.data(), key.size());
        slot.n_ids = uint8_t(made);
        std::copy(out.begin() + long(before), out.end(), slot.ids);
    }
}

}  // namespace orvo

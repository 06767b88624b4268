#pragma once

// The three encoders behind tokenize(). Each encodes one stretch of ordinary text (no special
// tokens) and appends ids to `out`. They throw std::bad_alloc on allocation failure;
// tokenize() turns that into OutOfMemory. Internal to the model folder and its tests.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>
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

// Priorities of the adjacent symbol pairs of a long piece, one leaf per byte position (the
// position of the pair's left symbol; kNone where no pair starts or the pair does not merge):
// a tree of minima with 16 children per node, so that the pair to merge next (the smallest
// priority, leftmost among equals) is found, and a leaf changed, in O(log n). Its storage
// is the scratch's `tree` vector: about 4.3 bytes per position.
class PairTree {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    // n leaves, all kNone.
    PairTree(std::vector<uint32_t>& storage, size_t n);
    // The leaves, to be filled at once and followed by build().
    uint32_t* leaves() { return base_; }
    void build();
    void set(size_t i, uint32_t value);
    // The leftmost leaf holding the smallest value, and that value (kNone: no pair left).
    std::pair<size_t, uint32_t> smallest() const;

private:
    static constexpr size_t kFan = 16;
    uint32_t* level(size_t k) const { return base_ + offset_[k]; }
    uint32_t* base_ = nullptr;
    size_t offset_[10]{};
    size_t size_[10]{};
    size_t levels_ = 0;
};

// Symbol starts of a long piece as a bit set over its byte positions [0, n).
struct SymbolStarts {
    std::vector<uint64_t>& bits;
    size_t n;
    void set(size_t p) { bits[p >> 6] |= uint64_t(1) << (p & 63); }
    void clear(size_t p) { bits[p >> 6] &= ~(uint64_t(1) << (p & 63)); }
    // The next start after p, or n.
    size_t next(size_t p) const;
    // The last start before p (p > 0; position 0 is always a start).
    size_t prev(size_t p) const;
};

// The compact merger: merges the symbols of text[begin, end), one per UTF-8 character at
// first (utf8_char_span), pair by pair, always the pair with the smallest
// priority(left start, right start, right end) (absolute offsets; PairTree::kNone: the pair
// never merges), the leftmost of equal priorities first: the merge order of the pair heaps
// of bpe_merge and the SentencePiece encoder, whose pair keys are (priority, left symbol).
// Then calls emit(symbol start, symbol end) for every symbol in order. Memory: the scratch's
// `starts` and `tree`, released afterwards when large.
template <typename Priority, typename Emit>
void merge_long(std::string_view text, size_t begin, size_t end, TokenizeScratch& s, Priority&& priority,
                Emit&& emit);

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

template <typename Priority, typename Emit>
void merge_long(std::string_view text, size_t begin, size_t end, TokenizeScratch& s, Priority&& priority,
                Emit&& emit) {
    const size_t n = end - begin;
    if (n == 0) return;
    s.starts.assign(n / 64 + 1, 0);
    SymbolStarts starts{s.starts, n};
    for (size_t i = 0; i < n;) {
        starts.set(i);
        i += utf8_char_span(text.data() + begin, i, n);
    }
    PairTree tree(s.tree, n);
    // The priority of the pair whose left symbol starts at p (relative), or kNone.
    auto pair_at = [&](size_t p) -> uint32_t {
        const size_t q = starts.next(p);
        if (q >= n) return PairTree::kNone;
        return priority(begin + p, begin + q, begin + starts.next(q));
    };
    for (size_t p = 0; p < n; p = starts.next(p)) tree.leaves()[p] = pair_at(p);
    tree.build();
    for (;;) {
        const auto [p, value] = tree.smallest();
        if (value == PairTree::kNone) break;
        // Merge the symbol at p with the next one; then the pairs on either side change.
        const size_t q = starts.next(p);
        starts.clear(q);
        tree.set(q, PairTree::kNone);
        tree.set(p, pair_at(p));
        if (p > 0) tree.set(starts.prev(p), pair_at(starts.prev(p)));
    }
    for (size_t p = 0; p < n;) {
        const size_t q = starts.next(p);
        emit(begin + p, begin + q);
        p = q;
    }
    // A long piece's state is not kept for the next call.
    if (s.tree.capacity() > (size_t(1) << 20)) {
        std::vector<uint32_t>().swap(s.tree);
        std::vector<uint64_t>().swap(s.starts);
    }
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

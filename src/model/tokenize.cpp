// The SentencePiece encoder and the tokenize driver (special-token splitting, dispatch).

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#include "model/tokenizer_encoders.h"

namespace orvo {

namespace {

// Orders candidates by score, higher first, then by left index, smaller first, as one
// unsigned key where smaller is better.
inline uint64_t spm_key(float score, int32_t left) {
    if (score == 0.0f) score = 0.0f;  // -0 and +0 compare equal
    uint32_t u = std::bit_cast<uint32_t>(score);
    u = (u & 0x80000000u) ? ~u : (u | 0x80000000u);  // monotonic in the float's value
    return (uint64_t(~u) << 32) | uint32_t(left);
}

struct HeapLess {
    bool operator()(const TokenizeScratch::Candidate& x, const TokenizeScratch::Candidate& y) const {
        return x.key > y.key;
    }
};

// Symbols: sym_a = start, sym_b = length (0 once absorbed by the left neighbour).
void spm_try_bigram(const Tokenizer& tok, std::string_view norm, TokenizeScratch& s, int32_t left, int32_t right) {
    if (left < 0 || right < 0 || tok.vocab.empty()) return;
    const uint32_t start = s.sym_a[left];
    const uint32_t size = s.sym_a[right] + s.sym_b[right] - start;
    const uint32_t id = tok.vocab.find(norm.data() + start, size);
    if (id == TextIdMap::npos) return;
    s.heap.push_back({spm_key(tok.score(id), left), left, right, size});
    std::push_heap(s.heap.begin(), s.heap.end(), HeapLess{});
}

void encode_stretch(const Tokenizer& tok, std::string_view text, std::vector<uint32_t>& out, TokenizeScratch& s) {
    switch (tok.kind) {
        case TokenizerKind::sentencepiece: encode_spm(tok, text, tok.add_space_prefix, out, s); break;
        case TokenizerKind::spaced_bpe: encode_spaced_bpe(tok, text, out, s); break;
        default: encode_byte_bpe(tok, text, out, s); break;
    }
}

// The first special token of the list (longest first, then by id) whose text starts text[i..]
// and for which takes_part(token, i) holds, or null. The tokens that start it are the ends of
// prefixes along one path of the trie: tried from the deepest.
template <typename TakesPart>
const SpecialToken* match_special(const Tokenizer& tok, std::string_view text, size_t i, TakesPart& takes_part) {
    const auto& trie = tok.special_trie;
    std::array<uint32_t, 32> ends;
    size_t found = 0;
    uint32_t node = 0;
    for (size_t k = i; k < text.size(); ++k) {
        const SpecialTrieNode& at = trie[node];
        const auto first = trie.begin() + at.first_child, last = first + at.children;
        const auto child = std::lower_bound(first, last, uint8_t(text[k]),
                                            [](const SpecialTrieNode& c, uint8_t b) { return c.byte < b; });
        if (child == last || child->byte != uint8_t(text[k])) break;
        node = uint32_t(child - trie.begin());
        if (trie[node].tokens == 0) continue;
        if (found == ends.size()) {
            // More nested special tokens than kept here: the plain scan of the list.
            for (const SpecialToken& t : tok.special_tokens) {
                if (t.text.size() <= text.size() - i && std::memcmp(t.text.data(), text.data() + i, t.text.size()) == 0 &&
                    takes_part(t, i))
                    return &t;
            }
            return nullptr;
        }
        ends[found++] = node;
    }
    while (found > 0) {
        const SpecialTrieNode& end = trie[ends[--found]];
        for (uint32_t j = 0; j < end.tokens; ++j) {
            const SpecialToken& t = tok.special_tokens[tok.special_trie_tokens[end.first_token + j]];
            if (takes_part(t, i)) return &t;
        }
    }
    return nullptr;
}

// Cuts `text` at the special tokens for which `takes_part(token, position)` holds, emits their
// ids and encodes the stretches between them. Never encodes an empty stretch.
template <typename TakesPart>
void split_and_encode(const Tokenizer& tok, std::string_view text, std::vector<uint32_t>& out, TokenizeScratch& s,
                      TakesPart takes_part) {
    const size_t n = text.size();
    size_t i = 0, last = 0;
    if (!tok.special_tokens.empty()) {
        while (i < n) {
            if (!tok.first_byte_map[uint8_t(text[i])]) {
                ++i;
                continue;
            }
            const SpecialToken* hit = match_special(tok, text, i, takes_part);
            if (hit == nullptr) {
                ++i;
                continue;
            }
            if (i > last) encode_stretch(tok, text.substr(last, i - last), out, s);
            out.push_back(hit->id);
            i += hit->text.size();
            last = i;
        }
    }
    if (last < n) encode_stretch(tok, text.substr(last), out, s);
}

}  // namespace

namespace {

// The ids of the symbol norm[a, b): its token, else a byte token (or the unknown id) per byte.
void spm_emit(const Tokenizer& tok, std::string_view norm, size_t a, size_t b, std::vector<uint32_t>& out) {
    const uint32_t id = tok.vocab.find(norm.data() + a, b - a);
    if (id != TextIdMap::npos) {
        out.push_back(id);
        return;
    }
    for (size_t i = a; i < b; ++i) {
        const uint32_t fb = tok.byte_fallback[uint8_t(norm[i])];
        if (fb != kNoToken) out.push_back(fb);
        else if (tok.unk_id) out.push_back(*tok.unk_id);
    }
}

// A long stretch through the compact merger. The priority is the heap key's upper half;
// false (nothing appended) when a score's bits make it the merger's "no pair" value, which
// the heap still orders last among real pairs.
bool spm_segment_long(const Tokenizer& tok, std::string_view norm, size_t begin, size_t end,
                      std::vector<uint32_t>& out, TokenizeScratch& s) {
    bool unordered = false;
    auto priority = [&](size_t a, size_t, size_t e) -> uint32_t {
        if (tok.vocab.empty()) return PairTree::kNone;
        const uint32_t id = tok.vocab.find(norm.data() + a, e - a);
        if (id == TextIdMap::npos) return PairTree::kNone;
        const uint32_t p = uint32_t(spm_key(tok.score(id), 0) >> 32);
        if (p == PairTree::kNone) unordered = true;
        return p;
    };
    const size_t mark = out.size();
    merge_long(norm, begin, end, s, priority, [&](size_t a, size_t b) { spm_emit(tok, norm, a, b, out); });
    if (unordered) out.resize(mark);
    return !unordered;
}

// SentencePiece merging over the characters of norm[begin, end), appending the ids.
void spm_segment(const Tokenizer& tok, std::string_view norm, size_t begin, size_t end, std::vector<uint32_t>& out,
                 TokenizeScratch& s) {
    if (end - begin > s.long_piece_bytes && spm_segment_long(tok, norm, begin, end, out, s)) return;
    auto& start = s.sym_a;
    auto& len = s.sym_b;
    start.clear();
    len.clear();
    for (size_t i = begin; i < end;) {
        const size_t l = utf8_char_span(norm.data(), i, end);
        start.push_back(uint32_t(i));
        len.push_back(uint32_t(l));
        i += l;
    }
    const size_t n = start.size();
    s.prev.resize(n);
    s.next.resize(n);
    for (size_t k = 0; k < n; ++k) {
        s.prev[k] = int32_t(k) - 1;
        s.next[k] = k + 1 < n ? int32_t(k + 1) : -1;
    }
    s.heap.clear();
    for (size_t k = 0; k + 1 < n; ++k) spm_try_bigram(tok, norm, s, int32_t(k), int32_t(k + 1));

    while (!s.heap.empty()) {
        std::pop_heap(s.heap.begin(), s.heap.end(), HeapLess{});
        const auto c = s.heap.back();
        s.heap.pop_back();
        const int32_t l = c.left, r = c.right;
        if (len[l] == 0 || len[r] == 0 || len[l] + len[r] != c.size) continue;
        len[l] = c.size;
        len[r] = 0;
        s.next[l] = s.next[r];
        if (s.next[r] >= 0) s.prev[s.next[r]] = l;
        spm_try_bigram(tok, norm, s, s.prev[l], l);
        spm_try_bigram(tok, norm, s, l, s.next[l]);
    }

    for (int32_t k = 0; k >= 0; k = s.next[k]) spm_emit(tok, norm, start[k], start[k] + len[k], out);
}

}  // namespace

void encode_spm(const Tokenizer& tok, std::string_view text, bool space_prefix, std::vector<uint32_t>& out,
                TokenizeScratch& s) {
    std::string& norm = s.text;
    norm.clear();
    if (space_prefix) norm.append("\xE2\x96\x81", 3);
    for (char c : text) {
        if (c == ' ') norm.append("\xE2\x96\x81", 3);
        else norm.push_back(c);
    }
    if (norm.empty()) return;
    if (!tok.spm_words_independent) {
        spm_segment(tok, norm, 0, norm.size(), out, s);
        return;
    }
    // No token can span a space mark that follows another byte than 0x81 (the end of a
    // space mark), so the text falls apart into words that merge independently: each word's
    // merge sequence is exactly the one the whole text would give it, with small heaps.
    const bool cached = norm.size() >= kPieceCacheMinText;
    if (cached) prepare_piece_cache(tok, s);
    auto word = [&](size_t begin, size_t end) {
        if (!cached) return spm_segment(tok, norm, begin, end, out, s);
        encode_cached(s, std::string_view(norm).substr(begin, end - begin), out,
                      [&] { spm_segment(tok, norm, begin, end, out, s); });
    };
    size_t begin = 0;
    for (size_t p = 1; p + 3 <= norm.size(); ++p) {
        if (norm[p] == '\xE2' && norm[p + 1] == '\x96' && norm[p + 2] == '\x81' && norm[p - 1] != '\x81') {
            word(begin, p);
            begin = p;
        }
    }
    word(begin, norm.size());
}

Status tokenize(const Tokenizer& tok, std::string_view text, bool parse_special, std::vector<uint32_t>& out,
                TokenizeScratch& scratch) try {
    if (text.empty()) return {};
    if (text.size() > kMaxTokenizeBytes) return fail(EngineError::InputTooLarge);
    if (parse_special) {
        split_and_encode(tok, text, out, scratch, [](const SpecialToken&, size_t) { return true; });
    } else if (tok.kind == TokenizerKind::sentencepiece) {
        split_and_encode(tok, text, out, scratch, [](const SpecialToken& t, size_t) { return t.always_split; });
    } else {
        encode_stretch(tok, text, out, scratch);
    }
    return {};
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

Status tokenize(const Tokenizer& tok, std::string_view text, bool parse_special, std::vector<uint32_t>& out) {
    TokenizeScratch scratch;
    return tokenize(tok, text, parse_special, out, scratch);
}

Status tokenize_masked(const Tokenizer& tok, std::string_view text, std::span<const uint8_t> special_ok,
                       std::vector<uint32_t>& out, TokenizeScratch& scratch) try {
    if (text.empty()) return {};
    if (text.size() > kMaxTokenizeBytes) return fail(EngineError::InputTooLarge);
    split_and_encode(tok, text, out, scratch, [&](const SpecialToken& t, size_t at) {
        if (t.always_split) return true;
        for (size_t k = at; k < at + t.text.size(); ++k) {
            if (k >= special_ok.size() || special_ok[k] == 0) return false;
        }
        return true;
    });
    return {};
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

}  // namespace orvo

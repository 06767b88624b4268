// Byte-level BPE (with its pre-split), space-marked BPE, and the shared rank-ordered merge.

#include <algorithm>
#include <cstring>

#include "model/tokenizer_encoders.h"

#include <utf8proc.h>

namespace orvo {

namespace {

// Character classes of the pre-split, on code points: letters (L*), numbers (N*), white space
// (the White_Space property), the two line breaks; everything else (punctuation, symbols,
// marks, controls, and every byte that is not part of valid UTF-8) is "other".
enum CharClass : uint8_t { kOther = 0, kLetter = 1, kNumber = 2, kSpace = 4, kNewline = 8 };

constexpr std::array<uint8_t, 128> make_ascii_classes() {
    std::array<uint8_t, 128> c{};
    for (int b = 0; b < 128; ++b) {
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) c[b] = kLetter;
        else if (b >= '0' && b <= '9') c[b] = kNumber;
        else if ((b >= 0x09 && b <= 0x0D) || b == 0x20) c[b] = kSpace;
        if (b == 0x0A || b == 0x0D) c[b] |= kNewline;
    }
    return c;
}
constexpr std::array<uint8_t, 128> kAsciiClass = make_ascii_classes();

uint8_t class_of_code_point(int32_t cp) {
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
            return kLetter;
        case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
            return kNumber;
        // White_Space is the separators plus the ASCII ones and U+0085.
        case UTF8PROC_CATEGORY_ZS: case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
            return kSpace;
        default:
            return cp == 0x85 ? kSpace : kOther;
    }
}

// One character of the text: its class and its length in bytes (1 for a byte that does not
// start a valid UTF-8 sequence).
struct Char {
    uint8_t cls;
    uint8_t len;
};

inline bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The character at s[i] (i < end). Only well-formed UTF-8 is decoded: no overlong forms,
// surrogates or values past U+10FFFF.
inline Char char_at(const uint8_t* s, size_t i, size_t end) {
    const uint8_t b0 = s[i];
    if (b0 < 0x80) return {kAsciiClass[b0], 1};
    const size_t left = end - i;
    int32_t cp = -1;
    uint8_t len = 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left >= 2 && continuation(s[i + 1])) cp = ((b0 & 0x1F) << 6) | (s[i + 1] & 0x3F), len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
        if (left >= 3 && s[i + 1] >= lo && s[i + 1] <= hi && continuation(s[i + 2]))
            cp = ((b0 & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F), len = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (left >= 4 && s[i + 1] >= lo && s[i + 1] <= hi && continuation(s[i + 2]) && continuation(s[i + 3]))
            cp = ((b0 & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F), len = 4;
    }
    if (cp < 0) return {kOther, 1};
    return {class_of_code_point(cp), len};
}

inline uint8_t ascii_lower(uint8_t b) { return (b >= 'A' && b <= 'Z') ? uint8_t(b + 32) : b; }

inline void heap_push(std::vector<TokenizeScratch::Candidate>& heap, const TokenizeScratch::Candidate& c) {
    heap.push_back(c);
    std::push_heap(heap.begin(), heap.end(), [](const auto& x, const auto& y) { return x.key > y.key; });
}

inline TokenizeScratch::Candidate heap_pop(std::vector<TokenizeScratch::Candidate>& heap) {
    std::pop_heap(heap.begin(), heap.end(), [](const auto& x, const auto& y) { return x.key > y.key; });
    TokenizeScratch::Candidate c = heap.back();
    heap.pop_back();
    return c;
}

// Appends the id of every UTF-8 character of `sym` found in the vocabulary; characters that
// are not there are dropped.
void append_chars(const Tokenizer& tok, const char* p, size_t n, std::vector<uint32_t>& out) {
    for (size_t i = 0; i < n;) {
        const size_t len = utf8_char_span(p, i, n);
        const uint32_t id = tok.vocab.find(p + i, len);
        if (id != TextIdMap::npos) out.push_back(id);
        i += len;
    }
}

// The merge rank of the pair buf[a, m) + buf[m, e), or npos (also for pairs of more than 255
// bytes, which are never looked up): the priority of bpe_merge and of the compact merger.
uint32_t merge_rank(const Tokenizer& tok, std::string_view buf, size_t a, size_t m, size_t e) {
    const size_t total = e - a;
    if (total > 255) return TextIdMap::npos;
    char key[256];
    std::memcpy(key, buf.data() + a, m - a);
    key[m - a] = ' ';
    std::memcpy(key + (m - a) + 1, buf.data() + m, e - m);
    return tok.merges.find(key, total + 1);
}

}  // namespace

size_t byte_level_piece_length(std::string_view text, size_t p, uint8_t digit_limit) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t end = text.size();
    const size_t L = end - p;
    const uint8_t b0 = s[p];

    // Contractions: 's 't 'm 'd, then 're 've 'll, in either letter case.
    if (b0 == '\'' && L >= 2) {
        const uint8_t n1 = ascii_lower(s[p + 1]);
        if (n1 == 's' || n1 == 't' || n1 == 'm' || n1 == 'd') return 2;
        if (L >= 3) {
            const uint8_t n2 = ascii_lower(s[p + 2]);
            if (((n1 == 'r' || n1 == 'v') && n2 == 'e') || (n1 == 'l' && n2 == 'l')) return 3;
        }
    }
    // The end of the run of characters of class `cls` (any bit of it) starting at i.
    auto run_end = [&](size_t i, uint8_t cls) {
        while (i < end) {
            const Char c = char_at(s, i, end);
            if (!(c.cls & cls)) break;
            i += c.len;
        }
        return i;
    };
    const Char c0 = char_at(s, p, end);
    const size_t after0 = p + c0.len;
    if (c0.cls == kLetter) return run_end(p, kLetter) - p;
    if (!(c0.cls & kNewline)) {
        // One character that is neither a letter, a number nor a line break (a space, a tab,
        // punctuation, a mark) joins the word after it.
        if (c0.cls != kNumber && after0 < end && char_at(s, after0, end).cls == kLetter) return run_end(after0, kLetter) - p;
        if (c0.cls == kNumber) {
            size_t i = p;
            for (unsigned n = 0; n < digit_limit && i < end; ++n) {
                const Char c = char_at(s, i, end);
                if (c.cls != kNumber) break;
                i += c.len;
            }
            return i - p;
        }
    }
    // Punctuation (with an optional leading space and trailing line breaks) or white space.
    const size_t k = b0 == ' ' ? 1 : 0;
    if (p + k < end && char_at(s, p + k, end).cls == kOther) {
        size_t j = p + k;
        while (j < end) {
            const Char c = char_at(s, j, end);
            if (c.cls != kOther) break;
            j += c.len;
        }
        while (j < end && (s[j] == '\n' || s[j] == '\r')) ++j;
        return j - p;
    }
    size_t j = p, last_space = p, after_newline = 0;
    while (j < end) {
        const Char c = char_at(s, j, end);
        if (!(c.cls & kSpace)) break;
        if (c.cls & kNewline) after_newline = j + 1;
        last_space = j;
        j += c.len;
    }
    if (after_newline != 0) return after_newline - p;
    if (j == end) return j - p;
    // Leave the last white-space character to begin the next piece, but take at least one.
    return last_space > p ? last_space - p : c0.len;
}

void bpe_merge(const Tokenizer& tok, std::string_view buf, TokenizeScratch& s) {
    const size_t n = s.sym_a.size();
    if (n < 2 || tok.merges.empty()) return;
    auto& a = s.sym_a;
    auto& b = s.sym_b;
    s.prev.resize(n);
    s.next.resize(n);
    s.heap.clear();
    for (size_t i = 0; i < n; ++i) {
        s.prev[i] = int32_t(i) - 1;
        s.next[i] = i + 1 < n ? int32_t(i + 1) : -1;
    }
    // Pushes the pair (l, r) when its merge key has a rank. The heap orders by rank, then by
    // the left symbol's index, which follows text order: the leftmost of equal ranks wins.
    auto try_pair = [&](int32_t l, int32_t r) {
        if (l < 0 || r < 0) return;
        const uint32_t rank = merge_rank(tok, buf, a[l], a[r], b[r]);
        if (rank == TextIdMap::npos) return;
        heap_push(s.heap, {(uint64_t(rank) << 32) | uint32_t(l), l, r, b[r] - a[l]});
    };
    for (size_t i = 0; i + 1 < n; ++i) try_pair(int32_t(i), int32_t(i + 1));

    while (!s.heap.empty()) {
        const auto c = heap_pop(s.heap);
        const int32_t l = c.left, r = c.right;
        // Stale when either side has changed since the pair was pushed (a merged-away symbol
        // has next == -2, and both sides keep their start, so the joined size tells growth).
        if (s.next[l] != r || b[r] - a[l] != c.size) continue;
        b[l] = b[r];
        const int32_t nr = s.next[r];
        s.next[l] = nr;
        if (nr >= 0) s.prev[nr] = l;
        s.next[r] = -2;
        try_pair(s.prev[l], l);
        try_pair(l, nr);
    }
    size_t k = 0;
    for (int32_t i = 0; i >= 0; i = s.next[i]) {
        a[k] = a[i];
        b[k] = b[i];
        ++k;
    }
    a.resize(k);
    b.resize(k);
}

namespace {

void encode_byte_piece(const Tokenizer& tok, std::string_view piece_bytes, std::vector<uint32_t>& out,
                       TokenizeScratch& s) {
    std::string& piece = s.text;
    piece.clear();
    s.sym_a.clear();
    s.sym_b.clear();
    const bool long_piece = piece_bytes.size() > s.long_piece_bytes;
    for (char c : piece_bytes) {
        const uint8_t byte = uint8_t(c);
        if (!long_piece) s.sym_a.push_back(uint32_t(piece.size()));
        piece.append(tok.byte_utf8[byte].data(), tok.byte_utf8_len[byte]);
        if (!long_piece) s.sym_b.push_back(uint32_t(piece.size()));
    }
    if (tok.whole_piece_first) {
        const uint32_t id = tok.vocab.find(piece.data(), piece.size());
        if (id != TextIdMap::npos) {
            out.push_back(id);
            return;
        }
    }
    auto emit = [&](size_t a, size_t b) {
        const uint32_t id = tok.vocab.find(piece.data() + a, b - a);
        if (id != TextIdMap::npos) out.push_back(id);
        else append_chars(tok, piece.data() + a, b - a, out);
    };
    if (long_piece) {
        // One symbol per mapped byte at first, as below (each is one UTF-8 character).
        merge_long(piece, 0, piece.size(), s, [&](size_t a, size_t m, size_t e) { return merge_rank(tok, piece, a, m, e); },
                   emit);
        return;
    }
    bpe_merge(tok, piece, s);
    for (size_t k = 0; k < s.sym_a.size(); ++k) emit(s.sym_a[k], s.sym_b[k]);
}

}  // namespace

void encode_byte_bpe(const Tokenizer& tok, std::string_view text, std::vector<uint32_t>& out,
                     TokenizeScratch& s) {
    const bool cached = text.size() >= kPieceCacheMinText;
    if (cached) prepare_piece_cache(tok, s);
    for (size_t p = 0; p < text.size();) {
        const size_t n = byte_level_piece_length(text, p, tok.digit_limit);
        const std::string_view piece = text.substr(p, n);
        p += n;
        if (cached) encode_cached(s, piece, out, [&] { encode_byte_piece(tok, piece, out, s); });
        else encode_byte_piece(tok, piece, out, s);
    }
}

void encode_spaced_bpe(const Tokenizer& tok, std::string_view text, std::vector<uint32_t>& out,
                       TokenizeScratch& s) {
    if (text.empty()) return;
    std::string& norm = s.text;
    norm.clear();
    for (char c : text) {
        if (c == ' ') norm.append("\xE2\x96\x81", 3);
        else norm.push_back(c);
    }
    const size_t end = norm.size();
    for (size_t p = 0; p < end;) {
        const bool newlines = norm[p] == '\n';
        size_t q = p;
        while (q < end && (norm[q] == '\n') == newlines) ++q;
        if (newlines) {
            const uint32_t id = tok.vocab.find(norm.data() + p, q - p);
            if (id != TextIdMap::npos) {
                out.push_back(id);
                p = q;
                continue;
            }
        }
        auto emit = [&](size_t a, size_t b) {
            const uint32_t id = tok.vocab.find(norm.data() + a, b - a);
            if (id != TextIdMap::npos) {
                out.push_back(id);
                return;
            }
            for (size_t i = a; i < b; ++i) {
                const uint32_t fb = tok.byte_fallback[uint8_t(norm[i])];
                if (fb != kNoToken) out.push_back(fb);
            }
        };
        if (q - p > s.long_piece_bytes) {
            merge_long(norm, p, q, s, [&](size_t a, size_t m, size_t e) { return merge_rank(tok, norm, a, m, e); }, emit);
            p = q;
            continue;
        }
        s.sym_a.clear();
        s.sym_b.clear();
        for (size_t i = p; i < q;) {
            const size_t len = utf8_char_span(norm.data(), i, q);
            s.sym_a.push_back(uint32_t(i));
            s.sym_b.push_back(uint32_t(i + len));
            i += len;
        }
        bpe_merge(tok, norm, s);
        for (size_t k = 0; k < s.sym_a.size(); ++k) emit(s.sym_a[k], s.sym_b[k]);
        p = q;
    }
}

}  // namespace orvo

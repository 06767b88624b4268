// Byte-level BPE (with its pre-split), space-marked BPE, and the shared rank-ordered merge.

#include <algorithm>
#include <cstring>

#include "model/tokenizer_encoders.h"

namespace orvo {

namespace {

// Byte classes of the pre-split. Every byte 0x80-0xFF counts as a letter, so all non-ASCII
// text (including non-ASCII digits, punctuation and spaces) joins letter runs.
enum ByteClass : uint8_t { kOther = 0, kLetter = 1, kDigit = 2, kSpace = 4, kNewline = 8 };

constexpr std::array<uint8_t, 256> make_classes() {
    std::array<uint8_t, 256> c{};
    for (int b = 0; b < 256; ++b) {
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b >= 0x80) c[b] = kLetter;
        else if (b >= '0' && b <= '9') c[b] = kDigit;
        else if ((b >= 0x09 && b <= 0x0D) || b == 0x20) c[b] = kSpace;
        if (b == 0x0A || b == 0x0D) c[b] |= kNewline;
    }
    return c;
}
constexpr std::array<uint8_t, 256> kClass = make_classes();

inline bool is_letter(uint8_t b) { return kClass[b] & kLetter; }
inline bool is_digit(uint8_t b) { return kClass[b] & kDigit; }
inline bool is_space(uint8_t b) { return kClass[b] & kSpace; }
inline bool is_newline(uint8_t b) { return kClass[b] & kNewline; }
inline bool is_other(uint8_t b) { return kClass[b] == kOther; }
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

}  // namespace

size_t byte_level_piece_length(std::string_view text, size_t p, uint8_t digit_limit) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t end = text.size();
    const size_t L = end - p;
    const uint8_t c0 = s[p];

    // Contractions: 's 't 'm 'd, then 're 've 'll, in either letter case.
    if (c0 == '\'' && L >= 2) {
        const uint8_t n1 = ascii_lower(s[p + 1]);
        if (n1 == 's' || n1 == 't' || n1 == 'm' || n1 == 'd') return 2;
        if (L >= 3) {
            const uint8_t n2 = ascii_lower(s[p + 2]);
            if (((n1 == 'r' || n1 == 'v') && n2 == 'e') || (n1 == 'l' && n2 == 'l')) return 3;
        }
    }
    auto letter_run_end = [&](size_t i) {
        while (i < end && is_letter(s[i])) ++i;
        return i;
    };
    if (is_letter(c0)) return letter_run_end(p) - p;
    if (!is_newline(c0)) {
        // One non-letter, non-digit byte (space, tab, punctuation) joins the word after it.
        if (!is_digit(c0) && L >= 2 && is_letter(s[p + 1])) return letter_run_end(p + 1) - p;
        if (is_digit(c0)) {
            const size_t limit = std::min<size_t>(L, digit_limit);
            size_t i = p;
            while (i < p + limit && is_digit(s[i])) ++i;
            return i - p;
        }
    }
    // Punctuation (with an optional leading space and trailing line breaks) or whitespace.
    const size_t k = c0 == ' ' ? 1 : 0;
    if (p + k < end && is_other(s[p + k])) {
        size_t i = p + k;
        while (i < end && is_other(s[i])) ++i;
        while (i < end && is_newline(s[i])) ++i;
        return i - p;
    }
    size_t j = p;
    size_t last_newline = 0;
    bool has_newline = false;
    while (j < end && is_space(s[j])) {
        if (is_newline(s[j])) {
            has_newline = true;
            last_newline = j;
        }
        ++j;
    }
    if (has_newline) return last_newline + 1 - p;
    if (j == end) return j - p;
    return std::max<size_t>(j - p - 1, 1);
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
    char key[256];
    // Pushes the pair (l, r) when its merge key has a rank. The heap orders by rank, then by
    // the left symbol's index, which follows text order: the leftmost of equal ranks wins.
    auto try_pair = [&](int32_t l, int32_t r) {
        if (l < 0 || r < 0) return;
        const uint32_t total = b[r] - a[l];
        if (total > 255) return;
        const uint32_t ln = b[l] - a[l];
        std::memcpy(key, buf.data() + a[l], ln);
        key[ln] = ' ';
        std::memcpy(key + ln + 1, buf.data() + a[r], b[r] - a[r]);
        const uint32_t rank = tok.merges.find(key, total + 1);
        if (rank == TextIdMap::npos) return;
        heap_push(s.heap, {(uint64_t(rank) << 32) | uint32_t(l), l, r, total});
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
    for (char c : piece_bytes) {
        const uint8_t byte = uint8_t(c);
        s.sym_a.push_back(uint32_t(piece.size()));
        piece.append(tok.byte_utf8[byte].data(), tok.byte_utf8_len[byte]);
        s.sym_b.push_back(uint32_t(piece.size()));
    }
    bpe_merge(tok, piece, s);
    for (size_t k = 0; k < s.sym_a.size(); ++k) {
        const char* sp = piece.data() + s.sym_a[k];
        const size_t sn = s.sym_b[k] - s.sym_a[k];
        const uint32_t id = tok.vocab.find(sp, sn);
        if (id != TextIdMap::npos) out.push_back(id);
        else append_chars(tok, sp, sn, out);
    }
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
        s.sym_a.clear();
        s.sym_b.clear();
        for (size_t i = p; i < q;) {
            const size_t len = utf8_char_span(norm.data(), i, q);
            s.sym_a.push_back(uint32_t(i));
            s.sym_b.push_back(uint32_t(i + len));
            i += len;
        }
        bpe_merge(tok, norm, s);
        for (size_t k = 0; k < s.sym_a.size(); ++k) {
            const uint32_t id = tok.vocab.find(norm.data() + s.sym_a[k], s.sym_b[k] - s.sym_a[k]);
            if (id != TextIdMap::npos) {
                out.push_back(id);
                continue;
            }
            for (uint32_t i = s.sym_a[k]; i < s.sym_b[k]; ++i) {
                const uint32_t fb = tok.byte_fallback[uint8_t(norm[i])];
                if (fb != kNoToken) out.push_back(fb);
            }
        }
        p = q;
    }
}

}  // namespace orvo

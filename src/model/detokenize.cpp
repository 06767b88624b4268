/*
 * Turns token ids into reply text: token_to_piece decodes one token's bytes according to the
 * tokenizer kind, utf8_releasable_length measures how much of a pending buffer ends on a complete
 * UTF-8 character, and emit_token chains the two, passing that prefix to append_output_text. The
 * pending string carries a split character's leading bytes from one emit_token call to the next,
 * so the caller must pass the same buffer on every call.
 */
#include "model/detokenize.h"

#include <new>

#include "model/tokenizer_encoders.h"

namespace orvo {

namespace {

// Returns 0 to 15, or -1 for a non-hex character, so that a malformed byte token falls through to
// being copied as text.
int hex_nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reply buffers grow to n + n/2 + 128 when n bytes do not fit.
void reserve_for(std::string& s, size_t extra) {
    const size_t need = s.size() + extra;
    // Growing to half again plus 128 keeps reallocations rare over a long reply: size 100 needing
    // 20 more bytes with capacity 100 reserves 120 + 60 + 128 = 308.
    if (need > s.capacity()) s.reserve(need + need / 2 + 128);
}

}  // namespace

void token_to_piece(const Tokenizer& tok, uint32_t id, std::string& out) {
    if (id >= tok.size()) return;
    const uint32_t type = tok.token_types[id];
    if (type == token_type_control) return;
    const std::string_view t = tok.token_texts[id];
    if (tok.kind == TokenizerKind::sentencepiece || tok.kind == TokenizerKind::spaced_bpe) {
        // The two hex digits of a six-character byte token sit at offsets 3 and 4, so "<0x41>"
        // yields 4 * 16 + 1 = 65.
        if (type == token_type_byte && t.size() == 6) {
            const int hi = hex_nibble(t[3]), lo = hex_nibble(t[4]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(char(hi * 16 + lo));
                return;
            }
        }
        reserve_for(out, t.size());
        for (size_t i = 0; i < t.size();) {
            // The bounds check means a marker cut off at the end of the text is copied as raw
            // bytes.
            if (i + 3 <= t.size() && t.compare(i, 3, "\xE2\x96\x81") == 0) {
                out.push_back(' ');
                i += 3;
            } else {
                out.push_back(t[i++]);
            }
        }
        return;
    }
    // Byte-level: each character stands for one byte when the byte table maps it; other
    // characters are copied as they are. A cut-off sequence is copied byte by byte.
    reserve_for(out, t.size());
    for (size_t i = 0; i < t.size();) {
        const uint8_t c = uint8_t(t[i]);
        size_t len = utf8_char_length(c);
        // A lead byte that announces more bytes than remain is treated as a single byte.
        if (i + len > t.size()) len = 1;
        uint32_t cp = 0xFFFFFFFF;
        // A code point is formed only for ASCII and two-byte sequences; C4 A0 gives (0x04 << 6) |
        // 0x20 = 288. Longer sequences keep 0xFFFFFFFF, fail the `< 512` test and are copied
        // unchanged.
        if (len == 1 && c < 0x80) cp = c;
        else if (len == 2) cp = (uint32_t(c & 0x1F) << 6) | (uint8_t(t[i + 1]) & 0x3F);
        if (cp < 512 && tok.unicode_to_byte[cp] != 0xFFFF) {
            out.push_back(char(tok.unicode_to_byte[cp]));
        } else {
            out.append(t.data() + i, len);
        }
        i += len;
    }
}

size_t utf8_releasable_length(std::string_view pending) {
    const size_t n = pending.size();
    if (n == 0) return 0;
    size_t p = n;
    bool found = false;
    // Looks back at most four bytes for a byte that is not a continuation byte; if there is none,
    // everything is released.
    for (size_t back = 1; back <= 4 && back <= n; ++back) {
        if ((uint8_t(pending[n - back]) & 0xC0) != 0x80) {
            p = n - back;
            found = true;
            break;
        }
    }
    if (!found) return n;
    const uint8_t lead = uint8_t(pending[p]);
    const size_t want = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Example: "a" followed by E2 82. The lead byte E2 wants 3 bytes but only 2 follow, so the
    // function returns 1 and holds back the 2 bytes.
    return n - p < want ? p : n;
}

Status emit_token(const Tokenizer& tok, uint32_t id, std::string& pending, ReplySink& sink) try {
    token_to_piece(tok, id, pending);
    if (pending.empty()) return {};
    const size_t release = utf8_releasable_length(pending);
    if (release == 0) return {};
    Status st = append_output_text(sink, std::string_view(pending).substr(0, release));
    // The released prefix is removed from pending whatever the writer returned.
    pending.erase(0, release);
    return st;
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

Status append_output_text(ReplySink& sink, std::string_view bytes) try {
    if (bytes.empty()) return {};
    // The text is appended before the writer runs, so sink.text holds the bytes even when the
    // write or flush fails.
    reserve_for(sink.text, bytes.size());
    sink.text.append(bytes);
    if (sink.writer != nullptr) {
        if (auto st = sink.writer->write(bytes); !st) return st;
        return sink.writer->flush();
    }
    return {};
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

}  // namespace orvo

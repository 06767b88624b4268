/*
 * Escapes any bytes into a quoted JSON string. ASCII is escaped or copied one byte at a time. At
 * each non-ASCII byte, utf8_char_length gives either the length of a valid character to copy
 * whole, or a count of bytes for one U+FFFD to replace, and the loop advances by that count.
 */
#include "server/json_text.h"

#include <cstdint>

namespace orvo {

// Reads s[0] unconditionally, so s must not be empty; append_json_string only calls it with at
// least one byte left.
size_t utf8_char_length(std::string_view s, size_t* bad) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    unsigned char b0 = p[0];
    if (b0 < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        // Example: for E0 80 80 the second byte fails this bound, so only E0 becomes U+FFFD, then
        // each 80 fails as a lead byte and gets its own.
        if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
        else if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        if (bad) *bad = 1;
        return 0;
    }
    size_t i = 1;
    for (; i < need; ++i) {
        // A sequence cut off by the end of input stops here; the bytes matched so far form one
        // invalid subpart.
        if (i >= n) break;
        unsigned char b = p[i];
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    if (i == need) return need;
    if (bad) *bad = i;
    return 0;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            size_t bad = 0;
            size_t len = utf8_char_length(text.substr(i), &bad);
            if (len == 0) {
                out.append(kReplacementChar);
                // bad is at least 1 on failure, so the loop always advances.
                i += bad;
            } else {
                out.append(text.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case 0x08: out.append("\\b"); break;
            case 0x0C: out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

}  // namespace orvo

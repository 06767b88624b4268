/*
 * Writes minified JSON member by member into a caller's string, and reads the two JSON inputs of
 * the music command through a streaming SAX handler instead of building a document tree.
 * parse_music_request and parse_id_list both hand their text to parse_top_level. Its TopLevel
 * handler passes each value found directly inside the top container to a callback as a Scalar, and
 * the callbacks convert it with scalar_u32 or scalar_f32 and store it. Output goes through
 * JsonObject, whose typed members call the append_json_* writers on the string that member()
 * returns.
 */
#include "music/music_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <new>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/numbers.h"

namespace orvo {

namespace {

using json = nlohmann::json;

// A whole double in [0, 2^32-1]: InvalidNumber for a fraction, Overflow outside the range.
Result<uint32_t> whole_u32(double v) {
    // NaN is refused first. An infinity passes the whole-number test, since floor(inf) is inf, and
    // then fails a range check with Overflow. Negative zero compares equal to 0 and comes back as
    // 0, -3.0 gives Overflow and 2.5 gives InvalidNumber.
    if (std::isnan(v)) return fail(EngineError::InvalidNumber);
    if (v != std::floor(v)) return fail(EngineError::InvalidNumber);
    if (v < 0 && v != 0) return fail(EngineError::Overflow);
    if (v > 4294967295.0) return fail(EngineError::Overflow);
    return static_cast<uint32_t>(v);
}

// The text must pass is_json_number before strtod reads it, and the result then follows the same
// rules as a parsed number, so "1e3" gives 1000 and "7.0" gives 7.
Result<uint32_t> u32_from_text(const std::string& s) {
    if (!is_json_number(s)) return fail(EngineError::InvalidNumber);
    return whole_u32(std::strtod(s.c_str(), nullptr));
}

// What a value event at the top level of the document carries.
struct Scalar {
    // Only the fields matching kind are set: i for integer, u for unsigned_integer, d and text for
    // floating, and text for string. Null and boolean carry nothing, so the callbacks never see a
    // boolean's value, and text is read only during the handler call that built the Scalar.
    enum Kind { null, boolean, integer, unsigned_integer, floating, string } kind = null;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    const std::string* text = nullptr;  // lexeme of a float, or the string's value
};

// Ranges are checked on the 64-bit value before narrowing, so 4294967296 and -1 both give Overflow
// rather than wrapping; null and boolean give UnexpectedToken.
Result<uint32_t> scalar_u32(const Scalar& v) {
    switch (v.kind) {
        case Scalar::integer:
            if (v.i < 0) return fail(EngineError::Overflow);
            if (v.i > 4294967295) return fail(EngineError::Overflow);
            return static_cast<uint32_t>(v.i);
        case Scalar::unsigned_integer:
            if (v.u > 4294967295u) return fail(EngineError::Overflow);
            return static_cast<uint32_t>(v.u);
        case Scalar::floating: return whole_u32(v.d);
        case Scalar::string: return u32_from_text(*v.text);
        default: return fail(EngineError::UnexpectedToken);
    }
}

// For a float, parse_f32 reads the lexeme rather than narrowing the parsed double. Integers are
// converted directly and may round, so 16777217 becomes 16777216, and no range check is made here.
Result<float> scalar_f32(const Scalar& v) {
    switch (v.kind) {
        case Scalar::integer: return static_cast<float>(v.i);
        case Scalar::unsigned_integer: return static_cast<float>(v.u);
        case Scalar::floating: return parse_f32(*v.text);
        case Scalar::string:
            if (!is_json_number(*v.text)) return fail(EngineError::InvalidNumber);
            return parse_f32(*v.text);
        default: return fail(EngineError::UnexpectedToken);
    }
}

// A SAX handler that hands every value directly inside the top-level container to `on_item`
// (with the key, for an object) and refuses containers inside it unless `skip_nested`
// allows them for that key. Keys of the top-level object must be unique.
template <class OnItem, class SkipNested>
struct TopLevel {
    bool want_object;
    OnItem on_item;
    SkipNested skip_nested;
    // Stays SyntaxError unless refuse records a more precise code; parse_top_level returns it
    // whenever sax_parse reports failure.
    EngineError error = EngineError::SyntaxError;
    // 0 before the top container opens, 1 directly inside it, and 2 or more inside a nested
    // container that skip_nested allowed.
    size_t depth = 0;
    bool seen_top = false;
    // The last key seen at depth 1; it stays set while a nested value under that key is skipped,
    // and stays empty for an array.
    std::string current_key = {};
    std::unordered_set<std::string> keys = {};

    bool refuse(EngineError e) {
        error = e;
        return false;
    }
    // A scalar as the whole document is refused. Values at depth 2 and below belong to an allowed
    // nested container and are dropped unseen, and only depth-1 values reach on_item, whose
    // failure code becomes the parse's error.
    bool value(const Scalar& v) {
        if (depth == 0) return refuse(EngineError::UnexpectedToken);
        if (depth > 1) return true;
        if (auto s = on_item(current_key, v); !s) return refuse(s.error());
        return true;
    }
    // The top container must be of the wanted kind and may appear only once. A container directly
    // inside it passes only when skip_nested approves current_key, for example {"extra":[1]} under
    // an unknown key.
    bool open(bool object) {
        if (depth == 0) {
            if (seen_top || object != want_object) return refuse(EngineError::UnexpectedToken);
            seen_top = true;
        } else if (depth == 1 && !skip_nested(current_key)) {
            return refuse(EngineError::UnexpectedToken);
        }
        ++depth;
        return true;
    }
    bool close() {
        --depth;
        return true;
    }

    bool null() { return value({Scalar::null}); }
    bool boolean(bool) { return value({Scalar::boolean}); }
    bool number_integer(json::number_integer_t v) { return value({Scalar::integer, v}); }
    bool number_unsigned(json::number_unsigned_t v) { return value({Scalar::unsigned_integer, 0, v}); }
    bool number_float(json::number_float_t v, const json::string_t& s) {
        return value({Scalar::floating, 0, 0, v, &s});
    }
    bool string(json::string_t& s) { return value({Scalar::string, 0, 0, 0, &s}); }
    bool binary(json::binary_t&) { return refuse(EngineError::UnexpectedToken); }
    bool start_object(std::size_t) { return open(true); }
    // Only top-level keys are recorded and checked for repeats, so {"a":1,"a":2} fails with
    // DuplicateField, while keys inside a skipped nested object may repeat.
    bool key(json::string_t& k) {
        if (depth == 1) {
            if (!keys.insert(k).second) return refuse(EngineError::DuplicateField);
            current_key = k;
        }
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }
    // Any syntax error, truncated text included, is reported as SyntaxError.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return refuse(EngineError::SyntaxError);
    }
};

// With strict set, text after the top value is an error, so "[1] x" fails; the handler is passed
// by address so that its error can be read after a failure.
template <class OnItem, class SkipNested>
Status parse_top_level(std::string_view text, bool want_object, OnItem on_item, SkipNested skip_nested) {
    TopLevel<OnItem, SkipNested> h{want_object, on_item, skip_nested};
    if (!json::sax_parse(text.begin(), text.end(), &h, json::input_format_t::json, /*strict=*/true))
        return fail(h.error);
    return {};
}

}  // namespace

// std::to_chars given a format but no precision yields the shortest digits that read back exactly.
// Fixed notation of extreme doubles runs to a few hundred characters, which the 512-byte buffer
// holds; 1e21 is written as 1000000000000000000000.
void append_json_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += std::isnan(v) ? "\"nan\"" : v < 0 ? "\"-inf\"" : "\"inf\"";
        return;
    }
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
}

// 24 bytes holds the 20 digits of the largest u64, and also the sign plus 19 digits of the
// smallest i64.
void append_json_u64(std::string& out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_json_i64(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Puts a comma before every member but the first, then the quoted key and a colon. It returns the
// output string so the caller can append the value, and each call must be followed by exactly one
// value or the object is malformed.
std::string& JsonObject::member(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
    return out_;
}

JsonObject& JsonObject::u64(std::string_view key, uint64_t v) {
    append_json_u64(member(key), v);
    return *this;
}

JsonObject& JsonObject::i64(std::string_view key, int64_t v) {
    append_json_i64(member(key), v);
    return *this;
}

JsonObject& JsonObject::number(std::string_view key, double v) {
    append_json_double(member(key), v);
    return *this;
}

JsonObject& JsonObject::boolean(std::string_view key, bool v) {
    member(key).append(v ? "true" : "false");
    return *this;
}

JsonObject& JsonObject::text(std::string_view key, std::string_view v) {
    append_json_text(member(key), v);
    return *this;
}

// An empty span gives "name":[].
void append_json_ids(JsonObject& parent, std::string_view name, std::span<const uint32_t> ids) {
    std::string& out = parent.member(name);
    out.push_back('[');
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_json_u64(out, ids[i]);
    }
    out.push_back(']');
}

// Each lead byte sets the sequence length, the bits it contributes and the smallest code point
// that length may encode. Bytes 0x80 to 0xBF, or 0xF8 and above, fail as a lead.
bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp, min;
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
        else return false;
        // A sequence cut off by the end of the text fails.
        if (s.size() - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            const uint8_t b = static_cast<uint8_t>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // min refuses overlong forms: C0 80 decodes to 0, which is below 0x80. ED A0 80 decodes to
        // U+D800, a surrogate, and F4 90 80 80 decodes to 0x110000, past the last code point.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

void append_json_text(std::string& out, std::string_view text) {
    // Invalid text becomes an array of byte values, so "a\xff" is written as [97,255]. Valid
    // multibyte sequences are copied unchanged, because only bytes below 0x20, the quote and the
    // backslash are escaped.
    if (!is_valid_utf8(text)) {
        out.push_back('[');
        for (size_t i = 0; i < text.size(); ++i) {
            if (i > 0) out.push_back(',');
            append_json_u64(out, static_cast<uint8_t>(text[i]));
        }
        out.push_back(']');
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        const uint8_t c = static_cast<uint8_t>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// The try around the whole body turns an allocation failure, in the parser or in the strings, into
// OutOfMemory.
Result<MusicRequest> parse_music_request(std::string_view line) try {
    MusicRequest req;
    bool have_input = false, have_output = false;
    // Called once per top-level member. Unknown keys with scalar values fall through with no
    // effect, and a null tokens or temperature leaves the optional empty so that
    // handle_music_request's default applies.
    auto on_item = [&](const std::string& key, const Scalar& v) -> Status {
        if (key == "input" || key == "output") {
            if (v.kind != Scalar::string) return fail(EngineError::UnexpectedToken);
            (key == "input" ? req.input : req.output) = *v.text;
            (key == "input" ? have_input : have_output) = true;
        } else if (key == "tokens") {
            if (v.kind == Scalar::null) return {};
            auto t = scalar_u32(v);
            if (!t) return fail(t.error());
            req.tokens = *t;
        } else if (key == "temperature") {
            if (v.kind == Scalar::null) return {};
            auto t = scalar_f32(v);
            if (!t) return fail(t.error());
            req.temperature = *t;
        }
        return {};
    };
    // Nested containers are allowed only under unknown keys, so {"x":{"y":1}} parses while
    // {"tokens":[1]} gives UnexpectedToken.
    auto skip_nested = [](const std::string& key) {
        return key != "input" && key != "output" && key != "tokens" && key != "temperature";
    };
    if (auto s = parse_top_level(line, /*want_object=*/true, on_item, skip_nested); !s) return fail(s.error());
    // An empty output directory would put the files at the root of the file system.
    if (!have_input || !have_output || req.output.empty()) return fail(EngineError::MissingField);
    return req;
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

// Every item goes through scalar_u32, so null, a boolean or any nested container is refused. []
// gives an empty list, and [1,"2",3.0] gives 1, 2, 3.
Result<std::vector<uint32_t>> parse_id_list(std::string_view text) try {
    std::vector<uint32_t> ids;
    auto on_item = [&](const std::string&, const Scalar& v) -> Status {
        auto id = scalar_u32(v);
        if (!id) return fail(id.error());
        ids.push_back(*id);
        return {};
    };
    auto skip_nested = [](const std::string&) { return false; };
    if (auto s = parse_top_level(text, /*want_object=*/false, on_item, skip_nested); !s) return fail(s.error());
    return ids;
} catch (const std::bad_alloc&) {
    return fail(EngineError::OutOfMemory);
}

}  // namespace orvo

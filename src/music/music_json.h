#pragma once

// JSON text as the music command writes it (minified, keys in a fixed order) and the two JSON
// inputs it reads: service request lines and id lists.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvo {

// Appends a floating value as the shortest decimal that reads back as the same double, in
// fixed notation (never an exponent), without a fraction when whole: 2, 0.5, 1.235. A value
// that is not finite is written as a JSON string ("nan", "inf", "-inf").
void append_json_double(std::string& out, double v);
void append_json_u64(std::string& out, uint64_t v);
void append_json_i64(std::string& out, int64_t v);
// Appends `text` as a JSON string: the quote and backslash escaped, control characters as
// \b \f \n \r \t or \u00XX, other bytes as they are. Text that is not valid UTF-8 is written as
// a JSON array of its byte values instead.
void append_json_text(std::string& out, std::string_view text);

// Writes one JSON object into `out` member by member, in call order, with no spaces:
//   JsonObject(line).boolean("ok", true).text("output", path).close();
class JsonObject {
public:
    explicit JsonObject(std::string& out) : out_(out) { out_.push_back('{'); }
    JsonObject& u64(std::string_view key, uint64_t v);
    JsonObject& i64(std::string_view key, int64_t v);
    JsonObject& number(std::string_view key, double v);  // as append_json_double
    JsonObject& boolean(std::string_view key, bool v);
    JsonObject& text(std::string_view key, std::string_view v);  // as append_json_text
    // Starts a member whose value the caller appends to the returned string itself.
    std::string& member(std::string_view key);
    void close() { out_.push_back('}'); }

private:
    std::string& out_;
    bool first_ = true;
};

// Adds the member "name":[{...},...] to `parent`, each object's members written by
// fill(object, item).
template <class Items, class Fill>
void append_json_objects(JsonObject& parent, std::string_view name, const Items& items, Fill fill) {
    std::string& out = parent.member(name);
    out.push_back('[');
    bool first = true;
    for (const auto& item : items) {
        if (!first) out.push_back(',');
        first = false;
        JsonObject o(out);
        fill(o, item);
        o.close();
    }
    out.push_back(']');
}

// Adds the member "name":[id,...] to `parent`.
void append_json_ids(JsonObject& parent, std::string_view name, std::span<const uint32_t> ids);

// One request of the JSON-lines service; owns its strings.
struct MusicRequest {
    std::string input;
    std::string output;
    std::optional<uint32_t> tokens;
    std::optional<float> temperature;
};

// Parses one request line: a JSON object with "input" and (non-empty) "output" strings,
// optional "tokens"
// (an integral number 0 to 2^32-1, or a string holding one, or null) and "temperature" (a
// number, a string holding one, or null; read as f32); other keys are skipped; a key given
// twice, trailing text or a value of the wrong kind makes the line invalid. Errors:
// SyntaxError, UnexpectedToken, DuplicateField, MissingField, InvalidNumber, Overflow,
// OutOfMemory (callers need not tell them apart).
Result<MusicRequest> parse_music_request(std::string_view line);

// Parses an id list: one JSON array whose items are integral numbers 0 to 2^32-1 (a fraction
// of zero and an exponent are accepted) or strings holding one. Errors as above.
Result<std::vector<uint32_t>> parse_id_list(std::string_view text);

// True when `s` is valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

}  // namespace orvo

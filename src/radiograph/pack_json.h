#pragma once

// Reading a pack's JSON configuration into a record: one object whose known keys fill fields
// and whose other keys are skipped, whatever their values.
//
// Rules: the document is one object (any other value: UnexpectedToken) followed by nothing but
// whitespace; keys match the field names byte for byte after escapes are decoded; a known key
// met twice is DuplicateField; a value of the wrong JSON kind is UnexpectedToken; a required
// field never met is MissingField when the object ends. The first failure ends the reading.
// Malformed JSON is SyntaxError.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvo {

enum class ConfigFieldKind : uint8_t {
    Whole,          // uint64_t: a JSON number or a string holding one, a whole value 0..2^64-1
    Float,          // float: a JSON number or a string holding one, rounded once to f32
    Text,           // std::string: a JSON string
    FeatureShapes,  // uint64_t[5][3]: an array of exactly five arrays of exactly three whole numbers
};

struct ConfigField {
    std::string_view name;
    ConfigFieldKind kind;
    void* target;   // the record's field, of the kind's type
    bool required;
    bool seen = false;  // set by the reader
};

// Fills the targets of `fields` from `text`. Errors as in the rules above, and for number
// values those of `parse_whole_number` / `parse_json_f32`; OutOfMemory.
Status read_pack_config(std::string_view text, std::span<ConfigField> fields);

// A JSON number text as a whole number from 0 to 2^64-1, exactly (640, 640.0, 6.4e2 and
// 64000e-2 are the same value, whatever the number of digits). Text outside the JSON number
// grammar: InvalidCharacter; a fractional part: InvalidNumber; below 0 or above 2^64-1
// (after the fraction test): Overflow. Negative zero is 0.
Result<uint64_t> parse_whole_number(std::string_view text);

// A JSON number text rounded once to the nearest f32 (beyond the f32 range: an infinity).
// Text outside the JSON number grammar: InvalidCharacter.
Result<float> parse_json_f32(std::string_view text);

}  // namespace orvo

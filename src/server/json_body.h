#pragma once

// JSON request bodies, read in one linear pass (nlohmann's SAX parser, no callback parser,
// which rescans its parent container after every value): nesting deeper than 128 containers
// is refused, repeated keys are refused as the caller asks, and only the members the caller
// keeps are built, so a body full of members nobody reads costs neither memory nor time.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvo {

// What a reader builds. Every value has a kind: `kSkippedValue` (not built), `kScalarValue`
// (a scalar is built; an object or array is built empty, its contents skipped: a member that
// must be a scalar cannot smuggle in a large tree) or a kind of the caller's, whose members
// `child` decides.
inline constexpr uint8_t kSkippedValue = 0;
inline constexpr uint8_t kScalarValue = 1;

struct JsonBodyShape {
    uint8_t root = kScalarValue;  // kind of the top-level value
    // Kind of the member `key` of an object of kind `parent`, or of an element of an array of
    // kind `parent` (then `key` is empty and `element` is true). `context` is passed through.
    uint8_t (*child)(const void* context, uint8_t parent, std::string_view key, bool element) = nullptr;
    const void* context = nullptr;
    // True: a key repeated in any object (also a skipped one) makes the body invalid. False: only
    // a kept member repeated in a kept object does.
    bool repeated_keys_anywhere = true;
};

inline constexpr int kMaxJsonDepth = 128;

// The kept part of `text`, or a discarded value (`is_discarded()`) when `text` is not one JSON
// value followed by nothing but whitespace, nests deeper than `kMaxJsonDepth`, or repeats a key
// as `shape` forbids.
nlohmann::json read_json_body(std::string_view text, const JsonBodyShape& shape);

}  // namespace orvo

#pragma once

// Request bodies of the app's JSON API: exactly one JSON object; named members have fixed
// types, other members are skipped whatever their value; a named member given twice, of the
// wrong type, or required and missing makes the body invalid; null counts as absent.
// Integers are unsigned 64-bit: 4096.0 and 4.096e3 read as 4096, negative, fractional or
// larger numbers are invalid.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvo {

class ApiBody {
public:
    // False when `text` is not one JSON object, nests deeper than 128 levels, or repeats one
    // of `named` at the top level.
    bool parse(std::string_view text, std::initializer_list<std::string_view> named);

    // Each getter returns false when the member is present with the wrong type (the body is
    // then invalid); `out` is left unset when the member is absent or null.
    bool get_string(std::string_view key, std::optional<std::string>& out) const;
    bool get_bool(std::string_view key, std::optional<bool>& out) const;
    bool get_uint(std::string_view key, std::optional<uint64_t>& out) const;

private:
    nlohmann::json doc_;
};

}  // namespace orvo

/*
 * Parses an API request body into one JSON object, keeping only the top-level members the caller
 * names, and reads them back by key through typed getters. parse must run first. On failure it
 * resets doc_ to null, and since find on a non-object returns end(), every getter then reports its
 * member as absent.
 */
#include "server/app_body.h"

#include "server/json_body.h"

#include <cmath>

namespace orvo {

bool ApiBody::parse(std::string_view text, std::initializer_list<std::string_view> named) {
    // Only the named members are built; a named member given twice makes the body invalid.
    const JsonBodyShape shape{
        .root = 2,
        .child = [](const void* context, uint8_t parent, std::string_view key, bool element) -> uint8_t {
            // A member is kept only when it sits directly under the root (parent 2) and is not an
            // array element; nested members and elements are skipped whatever their key.
            if (parent != 2 || element) return kSkippedValue;
            for (std::string_view n : *static_cast<const std::initializer_list<std::string_view>*>(context))
                if (key == n) return kScalarValue;
            return kSkippedValue;
        },
        .context = &named,
        .repeated_keys_anywhere = false};
    doc_ = read_json_body(text, shape);
    // Valid JSON that is not an object, such as [1,2] or 5, is refused here as well.
    if (doc_.is_discarded() || !doc_.is_object()) {
        doc_ = nlohmann::json();
        return false;
    }
    return true;
}

namespace {
using json = nlohmann::json;
}  // namespace

bool ApiBody::get_string(std::string_view key, std::optional<std::string>& out) const {
    out.reset();
    auto it = doc_.find(key);
    // Absent and null are treated alike: out stays empty and the call succeeds, leaving the caller
    // to decide whether the member was required.
    if (it == doc_.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool ApiBody::get_bool(std::string_view key, std::optional<bool>& out) const {
    out.reset();
    auto it = doc_.find(key);
    if (it == doc_.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

bool ApiBody::get_uint(std::string_view key, std::optional<uint64_t>& out) const {
    out.reset();
    auto it = doc_.find(key);
    if (it == doc_.end() || it->is_null()) return true;
    switch (it->type()) {
        case json::value_t::number_unsigned: out = it->get<uint64_t>(); return true;
        case json::value_t::number_integer: {
            int64_t v = it->get<int64_t>();
            // A negative integer such as -1 is refused rather than wrapped into a large unsigned
            // value.
            if (v < 0) return false;
            out = static_cast<uint64_t>(v);
            return true;
        }
        case json::value_t::number_float: {
            double v = it->get<double>();
            // A float is accepted only when it is finite, whole and within [0, 2^64). For example,
            // 4096.0 gives 4096, while 1.5 and -2.0 are refused. 18446744073709551616.0 is 2^64
            // itself, the first value the cast could not hold.
            if (!std::isfinite(v) || v != std::floor(v) || v < 0 || v >= 18446744073709551616.0) return false;
            out = static_cast<uint64_t>(v);
            return true;
        }
        default: return false;
    }
}

}  // namespace orvo

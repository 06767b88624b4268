#include "server/app_body.h"

#include <cmath>
#include <vector>

namespace orvo {

namespace {
using json = nlohmann::json;
constexpr int kMaxDepth = 128;
}  // namespace

bool ApiBody::parse(std::string_view text, std::initializer_list<std::string_view> named) {
    std::vector<std::string_view> seen;
    bool bad = false;
    json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& parsed) {
        if (bad) return false;
        if (depth > kMaxDepth) {
            bad = true;
            return false;
        }
        if (event == json::parse_event_t::key && depth == 1) {
            const std::string& key = parsed.get_ref<const std::string&>();
            for (std::string_view n : named) {
                if (key != n) continue;
                for (std::string_view s : seen)
                    if (s == n) bad = true;
                seen.push_back(n);
            }
            if (bad) return false;
        }
        return true;
    };
    doc_ = json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
    if (bad || doc_.is_discarded() || !doc_.is_object()) {
        doc_ = json();
        return false;
    }
    return true;
}

bool ApiBody::get_string(std::string_view key, std::optional<std::string>& out) const {
    out.reset();
    auto it = doc_.find(key);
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
            if (v < 0) return false;
            out = static_cast<uint64_t>(v);
            return true;
        }
        case json::value_t::number_float: {
            double v = it->get<double>();
            if (!std::isfinite(v) || v != std::floor(v) || v < 0 || v >= 18446744073709551616.0) return false;
            out = static_cast<uint64_t>(v);
            return true;
        }
        default: return false;
    }
}

}  // namespace orvo

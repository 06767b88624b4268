/*
 * Turns a chat request body into a ChatRequest and decodes base64 data URIs into bytes.
 * read_json_body builds only what chat_child marks, and the result is kept in the request.
 * parse_chat_request then checks each top-level field's type, reads numbers with read_unsigned or
 * read_float, and collects each message's role and a pointer to its content in that document.
 * Numbers may arrive as JSON numbers or as strings that spell a JSON number.
 */
#include "server/chat_request.h"

#include "server/json_body.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "common/numbers.h"

namespace orvo {

namespace {

using json = nlohmann::json;

// A whole, non-negative double no larger than `max`.
bool whole_in_range(double v, uint64_t max, uint64_t& out) {
    // NaN, infinities and fractions fail: 3.5 is refused, while 3.0 gives 3.
    if (!std::isfinite(v) || v != std::floor(v)) return false;
    if (v == 0) {  // also -0.0
        out = 0;
        return true;
    }
    // -0.0 compares equal to 0 and is taken above, so only true negatives reach this check.
    if (v < 0) return false;
    // 2^64 is the first double past UINT64_MAX.
    if (max == UINT64_MAX ? v >= 18446744073709551616.0 : v > static_cast<double>(max)) return false;
    out = static_cast<uint64_t>(v);
    return true;
}

// Accepts a whole value in [0, max] given as a JSON unsigned or signed integer, a float, or a
// numeric string; any other type fails.
bool read_unsigned(const json& v, uint64_t max, uint64_t& out) {
    switch (v.type()) {
        case json::value_t::number_unsigned: {
            uint64_t u = v.get<uint64_t>();
            if (u > max) return false;
            out = u;
            return true;
        }
        case json::value_t::number_integer: {
            int64_t i = v.get<int64_t>();
            if (i < 0 || static_cast<uint64_t>(i) > max) return false;
            out = static_cast<uint64_t>(i);
            return true;
        }
        case json::value_t::number_float: return whole_in_range(v.get<double>(), max, out);
        case json::value_t::string: {
            const std::string& s = v.get_ref<const std::string&>();
            bool integral = false;
            // Integral strings are summed digit by digit so that values above 2^53 stay exact.
            // With acc 1844674407370955161, the digit 5 passes (the limit is 1844674407370955161)
            // and gives UINT64_MAX, while the digit 6 fails (the limit is 1844674407370955160).
            if (!is_json_number(s, &integral)) return false;
            if (integral) {
                std::string_view d = s;
                bool negative = !d.empty() && d[0] == '-';
                if (negative) d.remove_prefix(1);
                uint64_t acc = 0;
                for (char c : d) {
                    uint64_t digit = static_cast<uint64_t>(c - '0');
                    if (acc > (UINT64_MAX - digit) / 10) return false;
                    acc = acc * 10 + digit;
                }
                // "-0" is accepted as 0; every other negative string fails.
                if (negative && acc != 0) return false;
                if (acc > max) return false;
                out = acc;
                return true;
            }
            // Strings with a fraction or exponent go through strtod and the same whole-number
            // check, so "1e3" gives 1000 and "1.5" fails.
            return whole_in_range(std::strtod(s.c_str(), nullptr), max, out);
        }
        default: return false;
    }
}

// Numbers and numeric strings are narrowed to float here with no range or finiteness check.
bool read_float(const json& v, float& out) {
    if (v.is_number()) {
        out = static_cast<float>(v.get<double>());
        return true;
    }
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        bool integral = false;
        if (!is_json_number(s, &integral)) return false;
        out = static_cast<float>(std::strtod(s.c_str(), nullptr));
        return true;
    }
    return false;
}

// What a chat request body builds: the fields read below, and of each message its role and
// content with the parts' type, text and image URL. Everything else is checked (nesting,
// repeated keys) but not built.
constexpr uint8_t kRoot = 2, kMessages = 3, kMessage = 4, kContent = 5, kPart = 6, kImageUrl = 7;

// Maps a parent node and a key, or an array element, to what gets built; any key not listed here
// is skipped.
uint8_t chat_child(const void*, uint8_t parent, std::string_view key, bool element) {
    switch (parent) {
        case kRoot:
            if (key == "messages") return kMessages;
            for (std::string_view k : {"model", "max_tokens", "temperature", "top_p", "top_k", "seed", "stream"})
                if (key == k) return kScalarValue;
            return kSkippedValue;
        case kMessages: return element ? kMessage : kSkippedValue;
        case kMessage: return key == "role" ? kScalarValue : key == "content" ? kContent : kSkippedValue;
        case kContent: return element ? kPart : kSkippedValue;
        case kPart: return key == "type" || key == "text" ? kScalarValue : key == "image_url" ? kImageUrl : kSkippedValue;
        case kImageUrl: return key == "url" ? kScalarValue : kSkippedValue;
        default: return kSkippedValue;
    }
}

constexpr JsonBodyShape kChatShape{.root = kRoot, .child = chat_child, .repeated_keys_anywhere = true};

}  // namespace

Result<ChatRequest> parse_chat_request(std::string_view body) {
    ChatRequest req;
    req.document = read_json_body(body, kChatShape);
    const json& doc = req.document;
    // A discarded document means read_json_body refused the body; the top level must also be an
    // object.
    if (doc.is_discarded() || !doc.is_object()) return fail(EngineError::ParseFailed);

    const json* messages = nullptr;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string& key = it.key();
        const json& v = it.value();
        if (key == "messages") {
            // A null "messages" counts as absent, so it fails the array check after the loop.
            if (!v.is_null()) messages = &v;
            continue;
        }
        // A null field leaves the request's default in place.
        if (v.is_null()) continue;  // null means absent
        // "model" is only checked to be a string; its value is not stored.
        if (key == "model") {
            if (!v.is_string()) return fail(EngineError::ParseFailed);
        } else if (key == "max_tokens") {
            if (!read_unsigned(v, UINT64_MAX, req.max_tokens)) return fail(EngineError::ParseFailed);
        } else if (key == "temperature") {
            if (!read_float(v, req.temperature)) return fail(EngineError::ParseFailed);
        } else if (key == "top_p") {
            if (!read_float(v, req.top_p)) return fail(EngineError::ParseFailed);
        } else if (key == "top_k") {
            uint64_t k = 0;
            // The UINT32_MAX limit keeps the narrowing cast to top_k exact.
            if (!read_unsigned(v, UINT32_MAX, k)) return fail(EngineError::ParseFailed);
            req.top_k = static_cast<uint32_t>(k);
        } else if (key == "seed") {
            uint64_t s = 0;
            if (!read_unsigned(v, UINT64_MAX, s)) return fail(EngineError::ParseFailed);
            req.seed = s;
        } else if (key == "stream") {
            if (!v.is_boolean()) return fail(EngineError::ParseFailed);
            req.stream = v.get<bool>();
        }
    }
    if (!messages || !messages->is_array()) return fail(EngineError::ParseFailed);
    req.messages.reserve(messages->size());
    // Each message must be an object with a string role. Other keys are ignored, and a null or
    // absent content leaves rm.content unset. The role text is not checked here.
    for (const json& m : *messages) {
        if (!m.is_object()) return fail(EngineError::ParseFailed);
        RequestMessage rm;
        bool has_role = false;
        for (auto it = m.begin(); it != m.end(); ++it) {
            if (it.key() == "role") {
                if (!it.value().is_string()) return fail(EngineError::ParseFailed);
                rm.role = it.value().get_ref<const std::string&>();
                has_role = true;
            } else if (it.key() == "content") {
                if (!it.value().is_null()) rm.content = &it.value();
            }
        }
        if (!has_role) return fail(EngineError::ParseFailed);
        req.messages.push_back(rm);
    }
    return req;
}

// Requires a "data:" prefix, a comma, and ";base64" anywhere in the header. Spaces, CR and LF are
// stripped from the payload, which must then be a whole number of 4-character groups.
Result<std::vector<uint8_t>> decode_data_uri(std::string_view uri) {
    if (uri.size() < 5 || uri.substr(0, 5) != "data:") return fail(EngineError::OnlyDataUris);
    size_t comma = uri.find(',');
    if (comma == std::string_view::npos) return fail(EngineError::BadDataUri);
    std::string_view header = uri.substr(5, comma - 5);
    if (header.find(";base64") == std::string_view::npos) return fail(EngineError::BadDataUri);
    std::string payload;
    payload.reserve(uri.size() - comma - 1);
    for (char c : uri.substr(comma + 1))
        if (c != ' ' && c != '\r' && c != '\n') payload.push_back(c);
    if (payload.size() % 4 != 0) return fail(EngineError::BadDataUri);

    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Counts up to two trailing '='. A '=' anywhere else reads as -1 in value() and fails, so
    // "====" and "A===" both give BadDataUri.
    size_t pad = 0;
    if (!payload.empty() && payload.back() == '=') ++pad;
    if (payload.size() >= 2 && payload[payload.size() - 2] == '=') ++pad;
    std::vector<uint8_t> out;
    out.reserve(payload.size() / 4 * 3);
    // An empty payload skips this loop and yields no bytes.
    for (size_t i = 0; i < payload.size(); i += 4) {
        bool last = i + 4 == payload.size();
        // Only the last group drops its padded characters. For "TWE=": pad is 1 and three
        // characters are read, giving acc = 19<<18 | 22<<12 | 4<<6 = 5071104. Its top byte is 77
        // and the next is 97, and the zero low byte is not pushed.
        size_t data_chars = last ? 4 - pad : 4;
        uint32_t acc = 0;
        for (size_t k = 0; k < 4; ++k) {
            int v = 0;
            if (k < data_chars) {
                v = value(payload[i + k]);
                if (v < 0) return fail(EngineError::BadDataUri);
            }
            acc = acc << 6 | static_cast<uint32_t>(v);
        }
        out.push_back(static_cast<uint8_t>(acc >> 16));
        if (data_chars > 2) out.push_back(static_cast<uint8_t>(acc >> 8));
        if (data_chars > 3) out.push_back(static_cast<uint8_t>(acc));
    }
    return out;
}

}  // namespace orvo

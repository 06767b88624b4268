#pragma once

// Parsing of an OpenAI-style chat request body, and of image data URIs.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvo {

// One element of "messages": its role and its content (null when absent or JSON null).
// Both point into the owning `ChatRequest`.
struct RequestMessage {
    std::string_view role;
    const nlohmann::json* content = nullptr;
};

// The parsed body. Keys are matched exactly; unknown keys are skipped; a key given twice
// anywhere makes the body invalid.
struct ChatRequest {
    nlohmann::json document;  // owns every value the fields below point into
    std::vector<RequestMessage> messages;
    uint64_t max_tokens = 512;
    float temperature = 0.7f;
    float top_p = 0.9f;
    uint32_t top_k = 40;
    std::optional<uint64_t> seed;  // none: seeded from the clock
    bool stream = false;
};

// Parses `body` as one JSON object. ParseFailed for anything invalid: not JSON, nested
// deeper than 128 levels, wrong types, a missing "messages" or "role", a repeated key, or
// a number that does not fit its field. Integer fields take a whole number (also written
// with a fraction or exponent, e.g. 16.0 or 1e3) or a string holding one; float fields a
// number or a string holding one; negative values in unsigned fields are invalid.
Result<ChatRequest> parse_chat_request(std::string_view body);

// Decodes "data:[<media type>];base64,<payload>" (spaces, CR and LF in the payload are
// dropped). OnlyDataUris when `uri` does not start with "data:", BadDataUri for a missing
// comma or ";base64", a bad length, a byte outside the base64 alphabet or misplaced padding.
Result<std::vector<uint8_t>> decode_data_uri(std::string_view uri);

}  // namespace orvo

// The calculation runtime's input: the text as an expression (what --expression gives) and,
// when it is JSON, as a whole calculation request (--request-json). Refusals are exceptions;
// a result must carry its summary, which the runtime prints.

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "calculation.h"
#include "targets.h"

namespace orvo::fuzz {
namespace {

void calculate(const nlohmann::json& request) {
    nlohmann::json result;
    try {
        result = speech::run_calculation(request);
    } catch (const std::exception&) {
        return;
    }
    auto summary = result.find("summary");
    if (summary == result.end() || !summary->is_string()) __builtin_trap();
    (void)result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int maths_request(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    calculate({{"tool", "expression"}, {"expression", text}});
    auto request = nlohmann::json::parse(text, nullptr, false);
    if (!request.is_discarded()) calculate(request);
    return 0;
}

}  // namespace orvo::fuzz

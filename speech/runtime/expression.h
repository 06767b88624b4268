#pragma once
// The arithmetic expression evaluator: a recursive-descent parser that computes while it
// parses, over finite IEEE doubles. Nesting is limited to 64 primaries and the work to 512
// unary levels, so any text is evaluated in bounded time and stack.
//
// Every failure throws std::invalid_argument with the user-facing message.

#include <cstdint>
#include <string_view>

namespace orvo::speech {

struct ExpressionParser {
    std::string_view text;  // read by reference; may hold any bytes
    uint64_t position = 0;  // next unread byte
    int32_t depth = 0;      // active primaries; limit 64
    int32_t budget = 512;   // unary levels and "+" signs left

    double parse_sum();
    double parse_product();
    double parse_unary();
    double parse_primary();

    void skip_space();
    bool at_end() const { return position >= text.size(); }
};

}  // namespace orvo::speech

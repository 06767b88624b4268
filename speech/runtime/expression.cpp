/*
 * Evaluates arithmetic text while parsing it, with one grammar level per method. parse_sum handles
 * + and -, and parse_product handles * and /. parse_unary handles leading signs and ^, while
 * parse_primary handles numbers, parentheses, pi, e and function calls. All four advance the
 * shared position past what they consume, and the caller checks at_end for trailing text. Sums,
 * products, powers and primaries pass through finite_or_fail, so NaN or infinity stops evaluation
 * with one message. depth rises with each primary in progress, and budget falls with each unary
 * level and "+" sign.
 */
#include "expression.h"

#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <string>

#include "numbers.h"

namespace orvo::speech {

namespace {

constexpr int32_t kMaxDepth = 64;
constexpr double kPi = 3.141592653589793;
constexpr double kE = 2.718281828459045;

// The character classes of the POSIX locale, whatever the process locale is.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

double finite_or_fail(double value) {
    if (!std::isfinite(value)) fail("Calculation is outside the finite real-number domain");
    return value;
}

// Results are not checked here; parse_primary's finite_or_fail rejects cases such as sqrt(-1),
// which is NaN, or ln(0), which is minus infinity. log is the natural logarithm, the same as ln.
double apply_function(std::string_view name, double a) {
    if (name == "sqrt") return std::sqrt(a);
    if (name == "ln" || name == "log") return std::log(a);
    if (name == "log10") return std::log10(a);
    if (name == "exp") return std::exp(a);
    if (name == "sin") return std::sin(a);
    if (name == "cos") return std::cos(a);
    if (name == "tan") return std::tan(a);
    if (name == "abs") return std::fabs(a);
    fail("Unsupported maths function");
}

double apply_function(std::string_view name, double a, double b) {
    if (name == "min") return a > b ? b : a;
    if (name == "max") return b > a ? b : a;
    if (name == "pow") return std::pow(a, b);
    fail("Unsupported two-argument function");
}

}  // namespace

void ExpressionParser::skip_space() {
    while (!at_end() && is_space(text[position])) ++position;
}

// Left-associative: 8 - 3 - 2 is (8 - 3) - 2 = 3.
double ExpressionParser::parse_sum() {
    double value = parse_product();
    for (;;) {
        skip_space();
        if (at_end()) return value;
        char op = text[position];
        if (op != '+' && op != '-') return value;
        ++position;
        double rhs = parse_product();
        value = finite_or_fail(op == '+' ? value + rhs : value - rhs);
    }
}

double ExpressionParser::parse_product() {
    double value = parse_unary();
    for (;;) {
        skip_space();
        if (at_end()) return value;
        char op = text[position];
        if (op != '*' && op != '/') return value;
        ++position;
        double rhs = parse_unary();
        if (op == '*') {
            value = finite_or_fail(value * rhs);
        } else {
            // The test also catches -0.0, which compares equal to 0.0.
            if (rhs == 0.0) fail("Division by zero");
            value = finite_or_fail(value / rhs);
        }
    }
}

double ExpressionParser::parse_unary() {
    // Each call spends one unit and each "+" sign another, so long sign runs or deep "-" chains
    // stop once 512 units are spent.
    if (--budget < 0) fail("Expression complexity limit exceeded");
    for (;;) {
        skip_space();
        if (at_end() || text[position] != '+') break;
        ++position;
        if (--budget < 0) fail("Expression complexity limit exceeded");
    }
    if (!at_end() && text[position] == '-') {
        ++position;
        // Unary minus covers the whole unary that follows, power included: -2^2 is -(2^2) = -4.
        return -parse_unary();
    }
    double value = parse_primary();
    skip_space();
    if (!at_end() && text[position] == '^') {
        ++position;
        // The exponent is itself a unary, so ^ groups to the right and accepts a sign. For
        // example, 2^3^2 = 2^(3^2) = 512 and 2^-1 = 0.5.
        double exponent = parse_unary();
        value = finite_or_fail(std::pow(value, exponent));
    }
    return value;
}

double ExpressionParser::parse_primary() {
    // depth is restored only on success; any failure throws out of the whole parse.
    if (++depth > kMaxDepth) fail("Expression nesting limit exceeded");
    skip_space();
    double value = 0;
    const char c = at_end() ? '\0' : text[position];
    if (!at_end() && c == '(') {
        ++position;
        value = parse_sum();
        skip_space();
        if (at_end() || text[position] != ')') fail("Missing closing parenthesis");
        ++position;
    } else if (!at_end() && (is_digit(c) || c == '.')) {
        // strtod needs a terminated string: copy the longest run it could possibly use.
        size_t end = position;
        // The run includes letters and signs so that an exponent such as 1e-5 reaches strtod_c
        // whole. position advances only by the bytes strtod_c used. In "3-1" the run is "3-1",
        // strtod_c takes "3", and the "-" is left for parse_sum.
        while (end < text.size() && (is_alnum(text[end]) || text[end] == '.' || text[end] == '+' ||
                                     text[end] == '-'))
            ++end;
        const std::string number(text.substr(position, end - position));
        errno = 0;
        char* stop = nullptr;
        value = strtod_c(number.c_str(), &stop);
        const size_t used = static_cast<size_t>(stop - number.c_str());
        // A number fails when no bytes are consumed, as for a lone ".", or when errno reports a
        // range error.
        if (used == 0 || errno == ERANGE) fail("Number is outside the supported range");
        position += used;
    } else {
        size_t end = position;
        while (end < text.size() && (is_alnum(text[end]) || text[end] == '_')) ++end;
        const std::string_view name = text.substr(position, end - position);
        position = end;
        if (name == "pi") {
            value = kPi;
        } else if (name == "e") {
            value = kE;
        } else {
            skip_space();
            // A name other than pi or e must be followed by "(" to be a function call.
            if (name.empty() || at_end() || text[position] != '(')
                fail("Expected a number or supported maths function");
            ++position;
            const double first = parse_sum();
            skip_space();
            bool two = false;
            double second = 0;
            if (!at_end() && text[position] == ',') {
                ++position;
                second = parse_sum();
                two = true;
                skip_space();
            }
            if (at_end() || text[position] != ')') fail("Invalid function arguments");
            ++position;
            // The argument count chooses the overload, so sqrt(1,2) fails as an unsupported
            // two-argument function.
            value = two ? apply_function(name, first, second) : apply_function(name, first);
        }
    }
    --depth;
    return finite_or_fail(value);
}

}  // namespace orvo::speech

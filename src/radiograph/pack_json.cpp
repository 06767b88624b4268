#include "radiograph/pack_json.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>

#include "common/numbers.h"

namespace orvo {

Result<uint64_t> parse_whole_number(std::string_view text) {
    if (!is_json_number(text)) return fail(EngineError::InvalidCharacter);
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    // Mantissa digits (integer part then fraction) and the power of ten that scales them.
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    std::string_view int_part = text.substr(0, i);
    std::string_view frac_part;
    if (i < text.size() && text[i] == '.') {
        size_t j = ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        frac_part = text.substr(j, i - j);
    }
    // The exponent, saturated far beyond anything that matters (a file holds at most a few
    // hundred thousand digits).
    constexpr int64_t kExpCap = int64_t{1} << 40;
    int64_t exponent = 0;
    if (i < text.size()) {
        ++i;  // 'e' or 'E'
        bool exp_negative = false;
        if (text[i] == '+' || text[i] == '-') exp_negative = text[i++] == '-';
        for (; i < text.size(); ++i)
            if (exponent < kExpCap) exponent = exponent * 10 + (text[i] - '0');
        if (exp_negative) exponent = -exponent;
    }
    // Significant digits: leading zeros dropped, trailing zeros moved into the exponent.
    std::string_view digits_a = int_part, digits_b = frac_part;
    int64_t scale = exponent - static_cast<int64_t>(frac_part.size());
    auto digit_at = [&](size_t k) { return k < digits_a.size() ? digits_a[k] : digits_b[k - digits_a.size()]; };
    size_t first = 0, last = digits_a.size() + digits_b.size();
    while (first < last && digit_at(first) == '0') ++first;
    if (first == last) return uint64_t{0};
    while (digit_at(last - 1) == '0') {
        --last;
        ++scale;
    }
    if (scale < 0) return fail(EngineError::InvalidNumber);
    if (negative) return fail(EngineError::Overflow);
    // 2^64 - 1 has 20 digits.
    if (static_cast<int64_t>(last - first) + scale > 20) return fail(EngineError::Overflow);
    uint64_t value = 0;
    for (size_t k = first; k < last; ++k) {
        const uint64_t d = static_cast<uint64_t>(digit_at(k) - '0');
        if (value > (UINT64_MAX - d) / 10) return fail(EngineError::Overflow);
        value = value * 10 + d;
    }
    for (int64_t k = 0; k < scale; ++k) {
        if (value > UINT64_MAX / 10) return fail(EngineError::Overflow);
        value *= 10;
    }
    return value;
}

Result<float> parse_json_f32(std::string_view text) {
    if (!is_json_number(text)) return fail(EngineError::InvalidCharacter);
    try {
        // The grammar leaves nothing strtof could read differently; the engine keeps the C
        // locale, so the point is the decimal separator.
        const std::string copy(text);
        return std::strtof(copy.c_str(), nullptr);
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
}

namespace {

using json = nlohmann::json;

// Events of one document, walked with a little state: the top object, the value of the known
// key last met (or a skipped value and its nesting), and the position inside feature shapes.
class ConfigReader final : public nlohmann::json_sax<json> {
public:
    explicit ConfigReader(std::span<ConfigField> fields) : fields_(fields) {}

    EngineError error = EngineError{};  // the first failure of our rules; none for a syntax error
    bool finished = false;              // the top object has ended

    bool null() override { return scalar_of_wrong_kind(); }
    bool boolean(bool) override { return scalar_of_wrong_kind(); }
    bool number_integer(number_integer_t v) override {
        // Only negative values come here.
        return number(v == 0 ? Result<uint64_t>(0) : fail(EngineError::Overflow), static_cast<float>(v));
    }
    bool number_unsigned(number_unsigned_t v) override { return number(v, static_cast<float>(v)); }
    bool number_float(number_float_t, const string_t& lexeme) override {
        if (skip_value()) return true;
        if (!field_) return refuse(EngineError::UnexpectedToken);
        if (field_->kind == ConfigFieldKind::Float) return store_float(parse_json_f32(lexeme));
        if (!expects_whole()) return refuse(EngineError::UnexpectedToken);
        return store_whole(parse_whole_number(lexeme));
    }
    bool string(string_t& v) override {
        if (skip_value()) return true;
        if (!field_) return refuse(EngineError::UnexpectedToken);
        switch (field_->kind) {
            case ConfigFieldKind::Text:
                *static_cast<std::string*>(field_->target) = std::move(v);
                field_ = nullptr;
                return true;
            case ConfigFieldKind::Float: return store_float(parse_json_f32(v));
            case ConfigFieldKind::Whole:
            case ConfigFieldKind::FeatureShapes:
                if (!expects_whole()) return refuse(EngineError::UnexpectedToken);
                return store_whole(parse_whole_number(v));
        }
        return refuse(EngineError::UnexpectedToken);
    }
    bool binary(binary_t&) override { return refuse(EngineError::UnexpectedToken); }

    bool start_object(std::size_t) override {
        if (skipping_) return ++skip_depth_, true;
        if (!in_top_ && !finished) return in_top_ = true;
        return refuse(EngineError::UnexpectedToken);  // a known key's value, or a second document
    }
    bool end_object() override {
        if (skipping_) return leave_skipped();
        in_top_ = false;
        finished = true;
        for (const ConfigField& f : fields_)
            if (f.required && !f.seen) return refuse(EngineError::MissingField);
        return true;
    }
    bool start_array(std::size_t) override {
        if (skipping_) return ++skip_depth_, true;
        if (!field_ || field_->kind != ConfigFieldKind::FeatureShapes) return refuse(EngineError::UnexpectedToken);
        if (!in_outer_) {
            in_outer_ = true;
            outer_n_ = 0;
            return true;
        }
        if (in_inner_ || outer_n_ == 5) return refuse(EngineError::UnexpectedToken);
        in_inner_ = true;
        inner_n_ = 0;
        return true;
    }
    bool end_array() override {
        if (skipping_) return leave_skipped();
        if (in_inner_) {
            if (inner_n_ != 3) return refuse(EngineError::UnexpectedToken);
            in_inner_ = false;
            ++outer_n_;
            return true;
        }
        if (outer_n_ != 5) return refuse(EngineError::UnexpectedToken);
        in_outer_ = false;
        field_ = nullptr;
        return true;
    }
    bool key(string_t& k) override {
        if (skipping_) return true;
        for (ConfigField& f : fields_) {
            if (f.name != k) continue;
            if (f.seen) return refuse(EngineError::DuplicateField);
            f.seen = true;
            field_ = &f;
            return true;
        }
        skipping_ = true;
        skip_depth_ = 0;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool refuse(EngineError e) {
        error = e;
        return false;
    }
    // Consumes a scalar that belongs to a skipped value; true when it did.
    bool skip_value() {
        if (!skipping_) return false;
        if (skip_depth_ == 0) skipping_ = false;
        return true;
    }
    bool leave_skipped() {
        if (--skip_depth_ == 0) skipping_ = false;
        return true;
    }
    bool scalar_of_wrong_kind() { return skip_value() || refuse(EngineError::UnexpectedToken); }
    bool number(Result<uint64_t> whole, float f) {
        if (skip_value()) return true;
        if (!field_) return refuse(EngineError::UnexpectedToken);
        if (field_->kind == ConfigFieldKind::Float) return store_float(f);
        if (!expects_whole()) return refuse(EngineError::UnexpectedToken);
        return store_whole(whole);
    }
    // True when the value due now is a whole number: a whole field's, or the next of the three
    // numbers of a feature-shape entry.
    bool expects_whole() const {
        if (field_->kind == ConfigFieldKind::Whole) return true;
        return field_->kind == ConfigFieldKind::FeatureShapes && in_inner_ && inner_n_ < 3;
    }
    bool store_float(Result<float> v) {
        if (!v) return refuse(v.error());
        *static_cast<float*>(field_->target) = *v;
        field_ = nullptr;
        return true;
    }
    bool store_whole(Result<uint64_t> v) {
        if (!v) return refuse(v.error());
        if (field_->kind == ConfigFieldKind::FeatureShapes) {
            static_cast<uint64_t(*)[3]>(field_->target)[outer_n_][inner_n_++] = *v;
            return true;
        }
        *static_cast<uint64_t*>(field_->target) = *v;
        field_ = nullptr;
        return true;
    }

    std::span<ConfigField> fields_;
    bool in_top_ = false;
    ConfigField* field_ = nullptr;  // the known key whose value comes next
    bool skipping_ = false;         // inside the value of an unknown key
    uint64_t skip_depth_ = 0;       // open containers of that value
    bool in_outer_ = false, in_inner_ = false;
    size_t outer_n_ = 0, inner_n_ = 0;
};

}  // namespace

Status read_pack_config(std::string_view text, std::span<ConfigField> fields) {
    for (ConfigField& f : fields) f.seen = false;
    ConfigReader reader(fields);
    try {
        if (json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true)) return {};
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
    if (reader.error != EngineError{}) return fail(reader.error);
    return fail(EngineError::SyntaxError);
}

}  // namespace orvo

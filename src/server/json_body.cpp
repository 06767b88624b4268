#include "server/json_body.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace orvo {

namespace {

using json = nlohmann::json;

class BodyReader final : public nlohmann::json_sax<json> {
public:
    explicit BodyReader(const JsonBodyShape& shape) : shape_(shape) {}

    json result;
    bool refused = false;  // a rule of ours (depth, repeated key) was broken

    bool null() override { return scalar(json(nullptr)); }
    bool boolean(bool v) override { return scalar(json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
    bool string(string_t& v) override { return scalar(json(std::move(v))); }
    bool binary(binary_t&) override { return false; }  // not produced by the text parser

    bool start_object(std::size_t) override { return open(json::value_t::object); }
    bool start_array(std::size_t) override { return open(json::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        Frame& f = frames_[depth_ - 1];
        const bool kept = f.node != nullptr && f.kind != kScalarValue;
        f.key_kind = kept ? shape_.child(shape_.context, f.kind, k, false) : kSkippedValue;
        const bool check = shape_.repeated_keys_anywhere || (kept && f.key_kind != kSkippedValue);
        if (check && !f.add_key(k)) return refuse();
        f.key = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // One open container. Frames are kept for reuse as the nesting goes up and down, so an
    // object costs no allocation unless it has keys to remember.
    struct Frame {
        json* node = nullptr;  // the container being built; null while skipping
        uint8_t kind = kSkippedValue;
        bool is_object = false;
        uint8_t key_kind = kSkippedValue;  // kind of the member whose key came last
        std::string key;
        // Keys seen in this object: a short list, and a hash set once there are many.
        std::vector<std::string> few;
        std::unique_ptr<std::unordered_set<std::string>> many;

        void reset() {
            few.clear();
            many.reset();
        }
        // False when `k` was seen already.
        bool add_key(const std::string& k) {
            if (many) return many->insert(k).second;
            for (const std::string& s : few)
                if (s == k) return false;
            if (few.size() < 16) {
                few.push_back(k);
                return true;
            }
            many = std::make_unique<std::unordered_set<std::string>>(few.begin(), few.end());
            return many->insert(k).second;
        }
    };

    bool refuse() {
        refused = true;
        return false;
    }

    // Kind of the value that starts now, and where it goes (null: not built).
    uint8_t next_kind() const {
        if (depth_ == 0) return shape_.root;
        const Frame& f = frames_[depth_ - 1];
        if (f.node == nullptr || f.kind == kScalarValue) return kSkippedValue;
        return f.is_object ? f.key_kind : shape_.child(shape_.context, f.kind, {}, true);
    }

    json* place(json value) {
        if (depth_ == 0) {
            result = std::move(value);
            return &result;
        }
        Frame& f = frames_[depth_ - 1];
        if (f.is_object) {
            auto [it, inserted] = f.node->emplace(std::move(f.key), std::move(value));
            (void)inserted;  // a repeated kept key was refused already
            return &it.value();
        }
        f.node->push_back(std::move(value));
        return &f.node->back();
    }

    bool scalar(json value) {
        if (next_kind() != kSkippedValue) place(std::move(value));
        return true;
    }

    bool open(json::value_t type) {
        if (depth_ >= static_cast<size_t>(kMaxJsonDepth)) return refuse();
        const uint8_t kind = next_kind();
        json* node = kind != kSkippedValue ? place(json(type)) : nullptr;
        // A container kept as a scalar is built empty; its contents are skipped.
        if (depth_ == frames_.size()) frames_.emplace_back();
        Frame& f = frames_[depth_++];
        f.reset();
        f.node = node;
        f.kind = node ? kind : kSkippedValue;
        f.is_object = type == json::value_t::object;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    const JsonBodyShape& shape_;
    std::vector<Frame> frames_;  // frames_[0, depth_) are open
    size_t depth_ = 0;
};

}  // namespace

json read_json_body(std::string_view text, const JsonBodyShape& shape) {
    BodyReader reader(shape);
    const bool ok = json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
    if (!ok || reader.refused) return json(json::value_t::discarded);
    return std::move(reader.result);
}

}  // namespace orvo

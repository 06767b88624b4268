#pragma once

// Readable names for the cases of value-parameterised tests (gtest allows only letters,
// digits and '_'): every other character becomes '_', so "-3" and "--3" stay apart.
//
//   INSTANTIATE_TEST_SUITE_P(Archs, Suite, ::testing::ValuesIn(kArchs), ParamText{});
//   INSTANTIATE_TEST_SUITE_P(Shapes, Suite, ::testing::Values(...), [](const auto& i) {
//       return case_name({"heads", std::to_string(i.param.n_head), ...}); });

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace orvo::test {

// The parts joined with '_', each character other than a letter or digit replaced by '_'.
inline std::string case_name(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) {
        if (!out.empty()) out += '_';
        for (char c : p) {
            bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            out += alnum ? c : '_';
        }
    }
    return out.empty() ? "none" : out;
}

// A command line's words as one name.
inline std::string case_name(const std::vector<std::string>& words) {
    std::string joined;
    for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
    return case_name({std::string_view(joined)});
}

// Name generator for parameters that are texts (architecture names and the like).
struct ParamText {
    template <typename T>
    std::string operator()(const ::testing::TestParamInfo<T>& info) const {
        return case_name({std::string_view(info.param)});
    }
};

}  // namespace orvo::test

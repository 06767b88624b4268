#pragma once
// The deterministic maths engine behind `calculate`: one CalculationRequest (a JSON object
// naming a tool and its inputs) in, one CalculationResult out. Tools: "expression",
// "fluorescence_snr", "camera_array_throughput".

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvo::speech {

using nlohmann::json;

// The CalculationResult of `request`. Throws std::invalid_argument with the user-facing
// message on the first failing check; a "packing" member that is not a string throws the JSON
// library's type error.
json run_calculation(const json& request);

// Refuses the first member of `request` (ascending key order) that `fields` does not name.
void check_request_fields(const json& request, std::span<const std::string_view> fields);

// A JSON number member within [min, max]; a missing optional member gives `fallback`.
double get_number_input(const json& request, std::string_view name, bool required, double min, double max,
                        double fallback);

// A required JSON number member within [min, max] that is a whole number.
double get_integer_input(const json& request, std::string_view name, double min, double max);

}  // namespace orvo::speech

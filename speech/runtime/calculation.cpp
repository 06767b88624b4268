/*
 * Evaluates one calculation request. run_calculation checks that the request is an object with a
 * string tool, builds the result envelope that echoes the request under inputs, and passes that
 * envelope to one of three tool functions. Each tool first refuses unknown members through
 * check_request_fields and reads its inputs through get_number_input or get_integer_input. It then
 * writes results, summary and assumptions into the envelope it received. Every failing check
 * throws std::invalid_argument, so a request yields either the finished result or an exception.
 */
#include "calculation.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "expression.h"
#include "numbers.h"

namespace orvo::speech {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// Every figure in a summary is formatted through this wrapper around format_number.
std::string f(double value, int digits) { return format_number(value, digits); }

json evaluate_expression(const json& request, json result) {
    constexpr std::array<std::string_view, 2> kFields = {"tool", "expression"};
    // Unknown members are refused before any input is read, so a misspelt field fails instead of
    // being ignored.
    check_request_fields(request, kFields);
    auto it = request.find("expression");
    if (it == request.end() || !it->is_string()) fail("Expression must be text");
    const std::string& text = it->get_ref<const std::string&>();
    // The length counts bytes of the string, not characters.
    if (text.empty() || text.size() > 4096) fail("Expression must contain 1 to 4096 characters");

    ExpressionParser parser{text};
    // parse_sum stops at the first byte it cannot use. In "1+2)" it returns 3 at the ")", and the
    // at_end check then refuses the leftover text.
    const double value = parser.parse_sum();
    parser.skip_space();
    if (!parser.at_end()) fail("Unexpected expression token");
    if (!std::isfinite(value)) fail("Calculation is outside the finite real-number domain");

    result["result"] = value;
    result["summary"] = text + " = " + f(value, 15);
    result["assumptions"] = {"Finite real-valued floating-point arithmetic; trigonometric arguments are radians."};
    return result;
}

json fluorescence_snr(const json& request, json result) {
    constexpr std::array<std::string_view, 9> kFields = {
        "tool",           "signal_electrons", "background_electrons", "read_noise_electrons_rms",
        "reference_exposure_ms", "readout_ms", "exposures_ms", "minimum_snr", "minimum_fps"};
    check_request_fields(request, kFields);
    // Required inputs fail when missing; readout_ms is optional and falls back to 0 ms.
    const double signal = get_number_input(request, "signal_electrons", true, 0, 1e15, 0);
    const double background = get_number_input(request, "background_electrons", true, 0, 1e15, 0);
    const double read_noise = get_number_input(request, "read_noise_electrons_rms", true, 0, 1e9, 0);
    const double reference = get_number_input(request, "reference_exposure_ms", true, 1e-9, 1e9, 0);
    const double readout = get_number_input(request, "readout_ms", false, 0, 1e9, 0);

    auto exposures = request.find("exposures_ms");
    if (exposures == request.end() || !exposures->is_array() || exposures->empty() || exposures->size() > 32)
        fail("Provide between 1 and 32 exposure times in milliseconds");
    const bool has_snr = request.contains("minimum_snr");
    const bool has_fps = request.contains("minimum_fps");
    // The minima come as a pair. With neither, no row carries meets_both_constraints and the
    // result has no qualifying_exposures_ms.
    if (has_snr != has_fps) fail("Provide both minimum_snr and minimum_fps, or neither");
    const bool with_minima = has_snr;
    // When absent these read as 0, but they go unused because with_minima is false.
    const double minimum_snr = get_number_input(request, "minimum_snr", false, 0, 1e9, 0);
    const double minimum_fps = get_number_input(request, "minimum_fps", false, 0, 1e12, 0);

    std::string summary = "Fluorescence exposure comparison\nSNR = S / sqrt(S + B + read_noise^2)\n";
    json results = json::array();
    std::vector<double> qualifying;
    // Each exposure is checked inside the loop, so one bad entry anywhere fails the whole request.
    for (const json& item : *exposures) {
        if (!item.is_number()) fail("Exposure times must be numeric milliseconds");
        const double t = item.get<double>();
        if (!std::isfinite(t) || !(t > 0) || t > 1e9) fail("Exposure time outside supported range");
        // Signal and background scale linearly with exposure relative to the reference. Example:
        // signal 1000, background 200, read noise 2, reference 100 ms, t = 50 ms give k = 0.5, s =
        // 500, b = 100, variance 604, SNR ≈ 20.3. With readout 10 ms, fps = 1000 / 60 ≈ 16.7.
        const double k = t / reference;
        const double s = signal * k;
        const double b = k * background;
        const double variance = (b + s) + read_noise * read_noise;
        // The variance can be zero only when signal, background and read noise are all zero.
        if (!(variance > 0)) fail("SNR is undefined when total noise variance is zero");
        const double snr = s / std::sqrt(variance);
        // t is positive and readout is non-negative, so the divisor is positive.
        const double maximum_fps = 1000 / (t + readout);
        json row = {{"exposure_ms", t},
                    {"signal_electrons", s},
                    {"background_electrons", b},
                    {"noise_variance_electrons_squared", variance},
                    {"snr", snr},
                    {"maximum_fps", maximum_fps}};
        if (with_minima) {
            const bool meets = snr >= minimum_snr && maximum_fps >= minimum_fps;
            row["meets_both_constraints"] = meets;
            // Qualifying exposures keep the input order, duplicates included.
            if (meets) qualifying.push_back(t);
        }
        results.push_back(std::move(row));
        summary += f(t, 6) + " ms: S=" + f(s, 6) + ", B=" + f(b, 6) + " electrons; SNR=" + f(snr, 5) + "; " +
                   f(maximum_fps, 5) + " fps\n";
    }
    if (with_minima) {
        summary += "Meeting SNR >= " + f(minimum_snr, 6) + " and fps >= " + f(minimum_fps, 6) + ": ";
        if (qualifying.empty()) {
            summary += "none of the supplied exposures.";
        } else {
            for (size_t i = 0; i < qualifying.size(); ++i) {
                if (i > 0) summary += ", ";
                summary += f(qualifying[i], 6) + " ms";
            }
            summary += ".";
        }
        result["qualifying_exposures_ms"] = qualifying;
    }
    result["results"] = std::move(results);
    result["summary"] = std::move(summary);
    result["assumptions"] = {"Independent Poisson signal and background shot noise; additive read-noise variance.",
                             "Signal and background scale linearly with exposure; no bleaching or motion.",
                             "Frame rate uses exposure plus supplied readout time; readout defaults to zero."};
    return result;
}

json camera_array_throughput(const json& request, json result) {
    constexpr std::array<std::string_view, 9> kFields = {
        "tool",          "cameras", "width_pixels", "height_pixels", "bits_per_pixel", "frames_per_second",
        "link_gigabits_per_second", "overhead_percent", "packing"};
    check_request_fields(request, kFields);
    // A missing packing reads as empty and is refused like any value other than "packed".
    const std::string packing = request.contains("packing") ? request["packing"].get<std::string>() : std::string();
    if (packing != "packed") fail("This calculator requires explicitly packed pixel data");
    // Integer inputs come back as doubles, so all the arithmetic below stays in floating point.
    const double cameras = get_integer_input(request, "cameras", 1, 65536);
    const double width = get_integer_input(request, "width_pixels", 1, 10000000);
    const double height = get_integer_input(request, "height_pixels", 1, 10000000);
    const double bits = get_integer_input(request, "bits_per_pixel", 1, 64);
    const double fps = get_number_input(request, "frames_per_second", true, 1e-9, 1e9, 0);
    const double link = get_number_input(request, "link_gigabits_per_second", true, 1e-9, 1e9, 0);
    const double overhead = get_number_input(request, "overhead_percent", true, 0, 99.999999, 0);

    // Bits per frame become bytes rounded up, so a frame occupies whole bytes.
    const double bytes_per_frame = std::ceil(bits * (width * height) * 0.125);
    const double aggregate = bytes_per_frame * cameras * fps;
    // Gigabits become bytes per second less the overhead share. Example: 10 cameras at 4000 x
    // 3000, 12 bits and 30 fps give 18e6 bytes per frame and 5.4e9 bytes per second. A 10 Gbit/s
    // link with 10 % overhead gives 1.125e9, so fits is false and the ratio is 4.8.
    const double usable = link * 1e9 * 0.125 * (1 - overhead / 100);
    const bool fits = usable >= aggregate;
    const double quotient = aggregate / usable;
    // The ratio is never below 1, because a stream that fits needs no compression. Capping
    // overhead below 100 keeps usable above zero.
    const double ratio = quotient > 1 ? quotient : 1;
    if (!std::isfinite(aggregate) || !std::isfinite(ratio)) fail("Rate exceeds supported numeric range");

    result["results"] = {{"bytes_per_camera_frame", bytes_per_frame},
                         {"aggregate_bytes_per_second", aggregate},
                         {"aggregate_decimal_gigabytes_per_second", aggregate / 1e9},
                         {"usable_link_bytes_per_second", usable},
                         {"usable_link_decimal_gigabytes_per_second", usable / 1e9},
                         {"raw_stream_fits", fits},
                         {"minimum_lossless_compression_ratio", ratio}};
    result["summary"] = "Microcamera-array throughput\nRaw: " + f(cameras, 6) + " x ceil(" + f(width, 6) + " x " +
                        f(height, 6) + " x " + f(bits, 6) + " / 8) x " + f(fps, 6) + " = " + f(aggregate / 1e9, 10) +
                        " GB/s\nUsable link: " + f(link, 6) + " / 8 x (1 - " + f(overhead, 6) +
                        "/100) = " + f(usable / 1e9, 8) + " GB/s\nRaw streaming fits: " + (fits ? "yes" : "no") +
                        "\nMinimum compression: " + f(ratio, 7) +
                        ":1. Whether lossless compression achieves this depends on the images.";
    result["assumptions"] = {"Decimal units: one GB is 10^9 bytes and one Gbit is 10^9 bits.",
                             "Packed pixels, byte-aligned camera frames, no extra per-frame padding or metadata.",
                             "Link capacity is reduced by the supplied overhead percentage; no compression "
                             "performance is assumed."};
    return result;
}

}  // namespace

void check_request_fields(const json& request, std::span<const std::string_view> fields) {
    for (const auto& [name, value] : request.items()) {
        bool known = false;
        // Every listed field is compared for each member; the order of the list does not matter.
        for (std::string_view field : fields) known = known || field == name;
        if (!known) fail("Unknown calculation field: " + name);
    }
}

double get_number_input(const json& request, std::string_view name, bool required, double min, double max,
                        double fallback) {
    auto it = request.find(name);
    if (it == request.end()) {
        if (required) fail("Missing input: " + std::string(name));
        return fallback;
    }
    // Integer and floating-point JSON numbers are both accepted and read as double.
    if (!it->is_number()) fail("Input must be numeric: " + std::string(name));
    const double value = it->get<double>();
    // The bounds are inclusive. The isfinite test also rejects NaN, which would pass both
    // comparisons.
    if (!std::isfinite(value) || value < min || value > max) fail("Input outside supported range: " + std::string(name));
    return value;
}

double get_integer_input(const json& request, std::string_view name, double min, double max) {
    const double value = get_number_input(request, name, true, min, max, 0);
    // Example: 3.0 passes and 2.5 fails. The range is checked by get_number_input before
    // wholeness, and the member is always required.
    if (value != std::floor(value)) fail("Input must be an integer: " + std::string(name));
    return value;
}

json run_calculation(const json& request) {
    // find is called only on an object; any other JSON value gets end() and fails the check below.
    auto tool = request.is_object() ? request.find("tool") : request.end();
    if (!request.is_object() || tool == request.end() || !tool->is_string())
        fail("A supported calculation tool is required");
    const std::string& name = tool->get_ref<const std::string&>();
    // The envelope is built before dispatch, holding the request under inputs, and is moved into
    // the tool that completes it.
    json result = {{"schema_version", 1},
                   {"ok", true},
                   {"tool", name},
                   {"inputs", request},
                   {"engine", "deterministic-native-maths"}};
    if (name == "expression") return evaluate_expression(request, std::move(result));
    if (name == "fluorescence_snr") return fluorescence_snr(request, std::move(result));
    if (name == "camera_array_throughput") return camera_array_throughput(request, std::move(result));
    // A string tool naming none of the three tools reaches here.
    fail("Unsupported calculation tool");
}

}  // namespace orvo::speech

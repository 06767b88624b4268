/*
 * Builds inputs for the JPEG and vision tests: seeded RGB pictures, JPEG files made by running the
 * system cjpeg on a PPM written into a TempDir, djpeg's decoding parsed back to packed RGB, and
 * hand-made marker segments that callers join into exact byte strings. Every segment builder goes
 * through jpeg_marker, which adds the big-endian length. When an external tool is missing or
 * fails, the test is marked failed with ADD_FAILURE and an empty result is returned, so callers
 * check for emptiness.
 */
#include "jpeg_fixtures.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/random.h"
#include "support/run_process.h"

namespace orvo::test {

std::vector<uint8_t> test_picture(uint64_t width, uint64_t height, bool noisy, uint64_t seed) {
    Rng rng(seed);
    std::vector<uint8_t> px(width * height * 3);
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x) {
            uint8_t* p = px.data() + (y * width + x) * 3;
            // Dividing by width + 1 and height + 1 keeps each gradient below its top: for width 64
            // and x = 63, red is 40 + 9450 / 65 = 40 + 145 = 185.
            const int base[3] = {static_cast<int>(40 + 150 * x / (width + 1)), static_cast<int>(200 - 120 * y / (height + 1)),
                                 static_cast<int>(60 + 60 * (x + y) / (width + height))};
            for (int c = 0; c < 3; ++c) {
                int v = base[c];
                // A noisy picture ignores the gradient and draws every channel from the generator.
                // The draws come in a fixed order of row, column and channel, so the same seed and
                // size always give the same pixels.
                if (noisy) v = static_cast<int>(rng.below(256));
                else v += static_cast<int>(rng.below(9)) - 4;
                // Clamps the jittered value into a byte, so an offset below 0 or above 255 cannot
                // wrap.
                p[c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
    return px;
}

std::string read_file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string make_jpeg(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& rgb, uint64_t width,
                      uint64_t height, const std::vector<std::string>& cjpeg_args) {
    // The header does not check the pixel data, so `rgb` must hold exactly width * height * 3
    // bytes.
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    ppm.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
    const std::string in = write_test_file(dir, name + ".ppm", ppm);
    const std::string out = dir.file(name);
    RunSpec spec;
    spec.argv = {"/usr/bin/cjpeg"};
    for (const auto& a : cjpeg_args) spec.argv.push_back(a);
    spec.argv.insert(spec.argv.end(), {"-outfile", out, in});
    if (::access("/usr/bin/cjpeg", X_OK) != 0) {
        ADD_FAILURE() << "cjpeg is missing (scripts/install-deps installs libjpeg-turbo-progs)";
        return "";
    }
    auto r = run_process(spec);
    if (!r.exited || r.status != 0) {
        ADD_FAILURE() << "cjpeg failed: " << r.err;
        return "";
    }
    return out;
}

std::vector<uint8_t> djpeg_rgb(const std::string& jpeg_path, uint64_t& width, uint64_t& height, bool warnings_ok) {
    RunSpec spec;
    spec.argv = {"/usr/bin/djpeg", "-pnm", jpeg_path};
    auto r = run_process(spec);
    // Status 2 is accepted only when the caller allows warnings; any other non-zero status is a
    // failure.
    if (!r.exited || (r.status != 0 && !(warnings_ok && r.status == 2))) {
        ADD_FAILURE() << "djpeg failed: " << r.err;
        return {};
    }
    // "P5" or "P6", width, height, 255, one whitespace byte, samples.
    std::istringstream head(r.out);
    std::string magic;
    int maxval = 0;
    head >> magic >> width >> height >> maxval;
    // After maxval is read, tellg points at the single whitespace byte that ends the header; the +
    // 1 skips it.
    const size_t start = static_cast<size_t>(head.tellg()) + 1;
    const std::string body = r.out.substr(start);
    std::vector<uint8_t> px(width * height * 3);
    for (uint64_t i = 0; i < width * height; ++i)
        for (int c = 0; c < 3; ++c)
            px[i * 3 + c] = static_cast<uint8_t>(magic == "P5" ? body[i] : body[i * 3 + c]);
    return px;
}

std::string jpeg_marker(uint8_t code, const std::string& payload) {
    // The length counts its own two bytes but not the marker: a 14-byte payload gives 16, written
    // as 00 10.
    const size_t len = payload.size() + 2;
    std::string s = {'\xFF', static_cast<char>(code), static_cast<char>(len >> 8), static_cast<char>(len & 255)};
    return s + payload;
}

std::string jpeg_sof(uint8_t code, uint16_t width, uint16_t height, const std::vector<FrameComponent>& comps,
                     uint8_t precision) {
    std::string p = {static_cast<char>(precision), static_cast<char>(height >> 8), static_cast<char>(height & 255),
                     static_cast<char>(width >> 8), static_cast<char>(width & 255), static_cast<char>(comps.size())};
    for (const auto& c : comps) {
        p += static_cast<char>(c.id);
        p += static_cast<char>(c.sampling);
        p += static_cast<char>(c.table);
    }
    return jpeg_marker(code, p);
}

std::string one_code_tables() {
    // Index 0 is left for the class and id byte. Setting count 1 to one gives a single code of
    // length 1, and its value byte 0 is appended below.
    std::string one_code(17, '\0');  // table byte, then 16 counts: one code of length 1
    one_code[1] = 1;
    const std::string dc = std::string(1, '\x00') + one_code.substr(1) + std::string(1, '\x00');
    const std::string ac = std::string(1, '\x10') + one_code.substr(1) + std::string(1, '\x00');
    // The DQT byte 0 means 8-bit precision and table 0, followed by 64 ones. The DC table's header
    // byte is 0x00 and the AC table's is 0x10.
    return jpeg_marker(0xDB, std::string(1, '\0') + std::string(64, '\x01')) + jpeg_marker(0xC4, dc + ac);
}

std::string jpeg_sos(const std::vector<uint8_t>& ids) {
    std::string p(1, static_cast<char>(ids.size()));
    // Each component gets selector byte 0, which picks DC and AC Huffman tables 0.
    for (uint8_t id : ids) p += {static_cast<char>(id), '\0'};
    p += {'\0', '\x3F', '\0'};  // Ss, Se, Ah/Al
    return jpeg_marker(0xDA, p);
}

std::string jfif_segment() { return jpeg_marker(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14)); }

std::string adobe_segment(uint8_t transform) {
    // "Adobe", 0, version 100, two flag words, then the transform byte.
    return jpeg_marker(0xEE, std::string("Adobe\0\x64\0\0\0\0", 11) + static_cast<char>(transform));
}

}  // namespace orvo::test

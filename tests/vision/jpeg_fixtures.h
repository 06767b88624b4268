#pragma once

// JPEG fixtures made at test time with the system's cjpeg / djpeg (libjpeg-turbo-progs), and
// small hand-made JPEG byte strings for the exact cases.

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orvo::test {

// A deterministic RGB picture: smooth colour gradients, plus seeded noise in every channel
// when `noisy` (sharp chroma edges everywhere, up to the last column and row).
std::vector<uint8_t> test_picture(uint64_t width, uint64_t height, bool noisy, uint64_t seed = 7);

// Writes `rgb` as a binary PPM and encodes it with `cjpeg args...`; returns the JPEG path.
// Fails the test (and returns "") when cjpeg is missing or fails.
std::string make_jpeg(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& rgb, uint64_t width,
                      uint64_t height, const std::vector<std::string>& cjpeg_args);

// djpeg's decoding of a JPEG file as packed RGB (grey output expanded to three channels).
// `warnings_ok`: djpeg's status 2 (it warned, e.g. about a file that ends early, and still
// wrote the image) is taken too.
std::vector<uint8_t> djpeg_rgb(const std::string& jpeg_path, uint64_t& width, uint64_t& height,
                               bool warnings_ok = false);

std::string read_file_bytes(const std::string& path);

// Byte strings of hand-made JPEG pieces.
std::string jpeg_marker(uint8_t code, const std::string& payload);  // FF code, length, payload
// A frame header: 8-bit precision, the given components as (id, sampling byte, table).
struct FrameComponent {
    uint8_t id, sampling, table;
};
std::string jpeg_sof(uint8_t code, uint16_t width, uint16_t height, const std::vector<FrameComponent>& comps,
                     uint8_t precision = 8);
inline const std::string kSoi = std::string("\xFF\xD8", 2);
inline const std::string kEoi = std::string("\xFF\xD9", 2);
std::string jfif_segment();
// Quantisation table 0 of ones and DC and AC Huffman tables 0 with one code each (the bit 0:
// DC difference 0, end of block): a scan without any entropy-coded data decodes every block
// from the zero bits read past its end, as flat grey (128), in frames small enough for the
// decoder to accept so little data.
std::string one_code_tables();
// A scan header naming the components with these ids, each with Huffman tables 0.
std::string jpeg_sos(const std::vector<uint8_t>& ids);
std::string adobe_segment(uint8_t transform);

}  // namespace orvo::test

/*
 * Builds the texts and files that the radiograph command tests give the program. Configurations
 * are kept as ordered key and raw-value pairs, so a case can replace, add or drop one member and
 * then render the object again with object_text. Anchor files are 102,300 sixteen-byte records
 * computed from each record's index, and anchors_with and anchors_of_size start from that valid
 * set and alter it. The test JPEG is made by writing a PPM and running the external cjpeg tool.
 */
#include "radiograph_fixtures.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace orvo::test {

Members instance_members() {
    // anchor_count 102300 is three times the cells of the five feature maps (25600 + 6400 + 1600 +
    // 400 + 100 = 34100), and it equals the record count valid_anchors writes.
    return {
        {"architecture", "\"maskrcnn-effusion-v1\""},
        {"image_size", "640"},
        {"classes", "14"},
        {"effusion_label", "6"},
        {"feature_shapes", "[[256, 160, 160], [256, 80, 80], [256, 40, 40], [256, 20, 20], [256, 10, 10]]"},
        {"anchor_count", "102300"},
        {"rpn_topk", "1000"},
        {"max_detections", "100"},
        {"minimum_mask_pixels", "64"},
        {"rpn_nms_threshold", "0.7"},
        {"model_score_threshold", "0.05"},
        {"box_nms_threshold", "0.5"},
        {"score_threshold", "0.5"},
        {"mask_threshold", "0.5"},
    };
}

Members segmentation_members(const std::string& architecture) {
    return {
        {"architecture", "\"" + architecture + "\""},
        {"image_size", "512"},
        {"pixel_threshold", "0.5"},
        {"class_threshold", "0.25"},
        {"minimum_mask_pixels", "100"},
        {"label", "\"Effusion\""},
    };
}

// Keys are wrapped in quotes but not escaped, and values go in as raw text. This lets a case write
// an escaped key or a malformed value into the object as it stands.
std::string object_text(const Members& m) {
    std::string s = "{";
    for (size_t i = 0; i < m.size(); ++i) {
        if (i) s += ", ";
        s += "\"" + m[i].first + "\": " + m[i].second;
    }
    return s + "}\n";
}

std::string with_member(Members m, const std::string& key, const std::string& raw) {
    // Only the first member with the key is replaced, and the function returns at once. Members is
    // taken by value, so the caller's list is left unchanged.
    for (auto& [k, v] : m)
        if (k == key) {
            v = raw;
            return object_text(m);
        }
    m.emplace_back(key, raw);
    return object_text(m);
}

std::string without_member(Members m, const std::string& key) {
    // Every member with the key is removed, not only the first.
    std::erase_if(m, [&](const auto& kv) { return kv.first == key; });
    return object_text(m);
}

std::string padded(std::string text, size_t size) {
    // A text already longer than size is cut down to size.
    text.resize(size, ' ');
    return text;
}

std::string valid_instance() { return object_text(instance_members()); }
std::string valid_segmentation(const std::string& architecture) {
    return object_text(segmentation_members(architecture));
}

namespace {

// Writes the float's bits lowest byte first, so the file is little-endian whatever the host's byte
// order. s must already hold at + 4 bytes, because indexing does not grow the string.
void put_f32(std::string& s, size_t at, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(bits >> (8 * i));
}

}  // namespace

// 102,300 × 16 = 1,636,800 bytes. Record 7 gives x = 7 − 30 = −23 and y = 7 − 10 = −3, so its box
// is (−23, −3)–(−7, 29); x2 always exceeds x1 by 16 and y2 exceeds y1 by 32.
std::string valid_anchors() {
    std::string s(102300 * 16, '\0');
    for (size_t r = 0; r < 102300; ++r) {
        // Boxes spread over the image and beyond it, some with negative corners.
        const float x = static_cast<float>(r % 700) - 30.0f, y = static_cast<float>(r % 660) - 10.0f;
        put_f32(s, r * 16, x);
        put_f32(s, r * 16 + 4, y);
        put_f32(s, r * 16 + 8, x + 16.0f);
        put_f32(s, r * 16 + 12, y + 32.0f);
    }
    return s;
}

std::string anchors_with(size_t record, int field, float value) {
    std::string s = valid_anchors();
    // The byte offset is record × 16 + field × 4; record 7, field 0 starts at byte 112.
    put_f32(s, record * 16 + static_cast<size_t>(field) * 4, value);
    return s;
}

std::string anchors_of_size(size_t size) {
    std::string s = valid_anchors();
    while (s.size() < size) s += s.substr(0, 16);
    s.resize(size);
    return s;
}

std::string make_test_jpeg(const std::string& dir) {
    const int w = 24, h = 16;
    std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The channels stay within a byte: red x × 10 runs 0..230, green y × 15 runs 0..225,
            // and blue 128 + x − y runs 113..151.
            ppm += static_cast<char>(x * 10);
            ppm += static_cast<char>(y * 15);
            ppm += static_cast<char>(128 + x - y);
        }
    const std::string ppm_path = dir + "/picture.ppm", jpeg_path = dir + "/picture.jpg";
    // The temporary stream is flushed and closed at the end of this statement, before cjpeg reads
    // the file.
    std::ofstream(ppm_path, std::ios::binary) << ppm;
    const std::string cmd = "cjpeg -quality 90 -outfile '" + jpeg_path + "' '" + ppm_path + "'";
    // Any nonzero status from the shell, including the tool being absent, gives the empty path
    // that TableOfCases checks for.
    if (std::system(cmd.c_str()) != 0) return "";
    return jpeg_path;
}

}  // namespace orvo::test

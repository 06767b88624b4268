#pragma once

// Radiograph pack fixtures: configuration texts built member by member (so a case changes one
// value of a valid configuration), anchor files and a small JPEG made with cjpeg.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvo::test {

// The members of a JSON object in order, each key with its raw JSON value text.
using Members = std::vector<std::pair<std::string, std::string>>;

// A valid instance.json / segmentation.json (deeplab) as members.
Members instance_members();
Members segmentation_members(const std::string& architecture = "deeplab-effusion-v1");

// The object text of `m`.
std::string object_text(const Members& m);
// `m` with `key`'s value replaced by `raw` (appended when the key is absent).
std::string with_member(Members m, const std::string& key, const std::string& raw);
// `m` without `key`.
std::string without_member(Members m, const std::string& key);
// `text` followed by spaces up to exactly `size` bytes.
std::string padded(std::string text, size_t size);

// The valid configurations as text.
std::string valid_instance();
std::string valid_segmentation(const std::string& architecture = "deeplab-effusion-v1");

// 102,300 valid anchor records (x1, y1, x2, y2 little-endian f32).
std::string valid_anchors();
// Valid anchors with value `field` (0 x1 .. 3 y2) of record `record` set to `value`.
std::string anchors_with(size_t record, int field, float value);
// Valid anchors cut or extended (with valid records' bytes) to `size` bytes.
std::string anchors_of_size(size_t size);

// A 24 x 16 colour JPEG written with cjpeg into `dir`; returns its path ("" when cjpeg fails).
std::string make_test_jpeg(const std::string& dir);

}  // namespace orvo::test

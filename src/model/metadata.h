#pragma once

// Typed access to GGUF metadata. The getters never fail: a missing key and a value whose
// stored type the getter does not accept are both none; every caller decides whether none
// means a default or an error. Conversion rules:
//
//   stored type            u64        f32                 bool
//   unsigned integers      value      value as f32        value != 0
//   signed, value >= 0     value      value as f32        value != 0
//   signed, value < 0      none       none                none
//   float32 / float64      none       value (narrowed)    none
//   bool                   none       none                value
//   string, array          none       none                none
//
// Results that are strings or arrays are views into the file mapping (valid while the file
// lives). Nothing here allocates: keys and names are built into caller-owned buffers.
// All functions only read the file and may run on any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "model/gguf.h"

namespace orvo {

std::optional<uint64_t> gguf_value_to_u64(const GgufValue& v);
std::optional<float> gguf_value_to_f32(const GgufValue& v);
std::optional<bool> gguf_value_to_bool(const GgufValue& v);

std::optional<uint64_t> get_gguf_u64(const GgufFile& file, std::string_view key);
std::optional<float> get_gguf_f32(const GgufFile& file, std::string_view key);
std::optional<bool> get_gguf_bool(const GgufFile& file, std::string_view key);
// The string when the stored type is string (an empty string is present).
std::optional<std::string_view> get_gguf_string(const GgufFile& file, std::string_view key);
// The array when the stored type is array, whatever its element type.
std::optional<GgufArray> get_gguf_array(const GgufFile& file, std::string_view key);
// The array only when its elements have type `elem`: an array of any other element type
// counts as absent (so a caller that needs, say, strings never walks integers as strings).
std::optional<GgufArray> get_gguf_array_of(const GgufFile& file, std::string_view key, GgufValueType elem);

// The value of `general.architecture` when it is a string, else "unknown".
std::string_view get_gguf_architecture(const GgufFile& file);

// Buffer for an architecture key ("<arch>.<key>").
using ArchKeyBuffer = std::array<char, 128>;
// Buffer for a layer tensor name ("blk.<i>.<suffix>").
using LayerNameBuffer = std::array<char, 96>;

// Writes "<architecture>.<key>" into `buf` and returns a view of it; when the whole does not
// fit in 128 bytes, returns `key` itself (the bare key is looked up instead).
std::string_view format_arch_key(const GgufFile& file, ArchKeyBuffer& buf, std::string_view key);

// Getters of architecture keys: the key is completed with format_arch_key.
std::optional<uint64_t> get_arch_u64(const GgufFile& file, std::string_view key);
std::optional<float> get_arch_f32(const GgufFile& file, std::string_view key);
std::optional<bool> get_arch_bool(const GgufFile& file, std::string_view key);
std::optional<std::string_view> get_arch_string(const GgufFile& file, std::string_view key);
std::optional<GgufArray> get_arch_array(const GgufFile& file, std::string_view key);

// Writes "blk.<layer>.<suffix>" into `buf` and returns a view of it; NoSpaceLeft when it
// does not fit in 96 bytes.
Result<std::string_view> format_layer_tensor_name(uint64_t layer, std::string_view suffix, LayerNameBuffer& buf);

}  // namespace orvo

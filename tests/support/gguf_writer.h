#pragma once

// A GGUF writer for tests: builds version-3 files (or any version) in memory with every
// metadata value type, arrays of every element type, tensors placed at the alignment, and
// knobs for deliberately broken files (wrong magic or version, counts that lie, more than four
// dimensions, bad value types, offsets past the end, cut-off files).
//
//   GgufWriter w;
//   w.str("general.architecture", "llama").u32("llama.block_count", 2);
//   w.tensor_f32("output_norm.weight", {64}, values);
//   w.tensor_quantized("token_embd.weight", GgufTensorType::Q4_0, {64, 100}, values);
//   w.write("/tmp/x.gguf");

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/tensor_type.h"

namespace orvo::test {

// Value type codes as the file stores them.
enum class GgufType : uint32_t {
    U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7,
    Str = 8, Array = 9, U64 = 10, I64 = 11, F64 = 12,
};

class GgufWriter {
public:
    explicit GgufWriter(uint32_t version = 3) : version_(version) {}

    // --- metadata (written in call order; a key given twice is written twice) ---
    GgufWriter& u8(std::string_view key, uint8_t v);
    GgufWriter& i8(std::string_view key, int8_t v);
    GgufWriter& u16(std::string_view key, uint16_t v);
    GgufWriter& i16(std::string_view key, int16_t v);
    GgufWriter& u32(std::string_view key, uint32_t v);
    GgufWriter& i32(std::string_view key, int32_t v);
    GgufWriter& f32(std::string_view key, float v);
    GgufWriter& boolean(std::string_view key, bool v);
    GgufWriter& boolean_raw(std::string_view key, uint8_t byte);  // a bool stored as any byte
    GgufWriter& str(std::string_view key, std::string_view v);
    GgufWriter& u64(std::string_view key, uint64_t v);
    GgufWriter& i64(std::string_view key, int64_t v);
    GgufWriter& f64(std::string_view key, double v);

    GgufWriter& arr_u8(std::string_view key, std::span<const uint8_t> v);
    GgufWriter& arr_i8(std::string_view key, std::span<const int8_t> v);
    GgufWriter& arr_u16(std::string_view key, std::span<const uint16_t> v);
    GgufWriter& arr_i16(std::string_view key, std::span<const int16_t> v);
    GgufWriter& arr_u32(std::string_view key, std::span<const uint32_t> v);
    GgufWriter& arr_i32(std::string_view key, std::span<const int32_t> v);
    GgufWriter& arr_f32(std::string_view key, std::span<const float> v);
    GgufWriter& arr_bool(std::string_view key, std::span<const bool> v);
    GgufWriter& arr_u64(std::string_view key, std::span<const uint64_t> v);
    GgufWriter& arr_i64(std::string_view key, std::span<const int64_t> v);
    GgufWriter& arr_f64(std::string_view key, std::span<const double> v);
    GgufWriter& arr_str(std::string_view key, std::span<const std::string> v);
    GgufWriter& arr_i32(std::string_view key, std::initializer_list<int32_t> v) { return arr_i32(key, std::span<const int32_t>(v.begin(), v.size())); }
    GgufWriter& arr_f32(std::string_view key, std::initializer_list<float> v) { return arr_f32(key, std::span<const float>(v.begin(), v.size())); }

    // A pair with any type code and a payload written as given (broken files: type 13, an
    // array of arrays, a length that runs past the end...).
    GgufWriter& raw_kv(std::string_view key, uint32_t type, std::string payload);
    // An array with element type `elem`, `count` elements and the element bytes as given.
    GgufWriter& raw_array(std::string_view key, uint32_t elem, uint64_t count, std::string elems);

    // --- tensors (written in call order; data placed in the same order at the alignment) ---
    // `data` is the tensor's bytes as stored (its length is not checked against the dims).
    GgufWriter& tensor(std::string_view name, uint32_t type, std::vector<uint64_t> dims, std::string data);
    GgufWriter& tensor(std::string_view name, GgufTensorType type, std::vector<uint64_t> dims, std::string data) {
        return tensor(name, static_cast<uint32_t>(type), std::move(dims), std::move(data));
    }
    GgufWriter& tensor_f32(std::string_view name, std::vector<uint64_t> dims, std::span<const float> values);
    // Quantizes `values` (row by row, rows of dims[0]) into `type` (see quantize.h).
    GgufWriter& tensor_quantized(std::string_view name, GgufTensorType type, std::vector<uint64_t> dims,
                                 std::span<const float> values);
    // Overrides the stored offset of the last tensor added (relative to the data section).
    GgufWriter& with_offset(uint64_t offset);

    // --- layout and breakage ---
    // Alignment used to place tensor data (does not write `general.alignment`; add that key
    // yourself when the reader should know it). Default 32.
    GgufWriter& data_alignment(uint64_t a) { alignment_ = a; return *this; }
    GgufWriter& magic(std::string_view m) { magic_ = std::string(m); return *this; }
    GgufWriter& version(uint32_t v) { version_ = v; return *this; }
    // Header counts as stored (default: the real counts).
    GgufWriter& tensor_count(uint64_t n) { tensor_count_ = n; return *this; }
    GgufWriter& kv_count(uint64_t n) { kv_count_ = n; return *this; }

    // The whole file.
    std::string bytes() const;
    // Offset of the data section in `bytes()`.
    uint64_t data_offset() const;
    // Writes `bytes()` (cut to `truncate_to` bytes when given) to `path`; aborts the test on failure.
    void write(const std::string& path, std::optional<size_t> truncate_to = std::nullopt) const;

private:
    struct Tensor {
        std::string name;
        uint32_t type;
        std::vector<uint64_t> dims;
        std::string data;
        std::optional<uint64_t> offset;
    };
    GgufWriter& kv(std::string_view key, GgufType type, std::string payload);
    std::string header_and_descriptors(std::vector<uint64_t>& offsets) const;

    uint32_t version_;
    std::string magic_ = "GGUF";
    uint64_t alignment_ = 32;
    std::optional<uint64_t> tensor_count_, kv_count_;
    uint64_t n_kv_ = 0;
    std::string kv_bytes_;
    std::vector<Tensor> tensors_;
};

// Little-endian encoders (for raw payloads).
std::string le_u32(uint32_t v);
std::string le_u64(uint64_t v);
std::string gguf_string(std::string_view s);  // u64 length + bytes

}  // namespace orvo::test

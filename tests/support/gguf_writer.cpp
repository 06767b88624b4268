/*
 * Assembles a GGUF file image in memory. Metadata calls encode each key, type code and payload
 * straight into kv_bytes_ and count them. Tensor calls only store the name, type, dims and bytes.
 * Nothing is laid out until bytes() or data_offset(), which both go through
 * header_and_descriptors, so the alignment, magic, version and header counts may be set in any
 * order before then. write saves bytes(), optionally cut short, to a file.
 */
#include "support/gguf_writer.h"

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "support/quantize.h"

namespace orvo::test {

namespace {

// Copies the value's bytes in host order, which gives little-endian output on little-endian hosts.
// Every integer and float in the file passes through here.
template <typename T>
std::string le(T v) {
    std::string s(sizeof(T), '\0');
    std::memcpy(s.data(), &v, sizeof(T));
    return s;
}

// The whole span is copied at once. The copy is skipped when the span is empty, since data() may
// then be null.
template <typename T>
std::string packed(std::span<const T> v) {
    std::string s(v.size() * sizeof(T), '\0');
    if (!v.empty()) std::memcpy(s.data(), v.data(), s.size());
    return s;
}

}  // namespace

std::string le_u32(uint32_t v) { return le(v); }
std::string le_u64(uint64_t v) { return le(v); }
// A u64 length followed by the raw bytes, with no terminator. For example, "abc" becomes 8 length
// bytes holding 3, then "abc", 11 bytes in all.
std::string gguf_string(std::string_view s) { return le<uint64_t>(s.size()) + std::string(s); }

GgufWriter& GgufWriter::kv(std::string_view key, GgufType type, std::string payload) {
    return raw_kv(key, static_cast<uint32_t>(type), std::move(payload));
}

// The payload is appended exactly as given. n_kv_ counts every call, so the stored pair count
// matches the pairs actually written unless kv_count overrides it.
GgufWriter& GgufWriter::raw_kv(std::string_view key, uint32_t type, std::string payload) {
    kv_bytes_ += gguf_string(key);
    kv_bytes_ += le(type);
    kv_bytes_ += payload;
    ++n_kv_;
    return *this;
}

// The count is not checked against the element bytes, so arrays whose count disagrees with their
// contents can be written.
GgufWriter& GgufWriter::raw_array(std::string_view key, uint32_t elem, uint64_t count, std::string elems) {
    return kv(key, GgufType::Array, le(elem) + le(count) + elems);
}

GgufWriter& GgufWriter::u8(std::string_view k, uint8_t v) { return kv(k, GgufType::U8, le(v)); }
GgufWriter& GgufWriter::i8(std::string_view k, int8_t v) { return kv(k, GgufType::I8, le(v)); }
GgufWriter& GgufWriter::u16(std::string_view k, uint16_t v) { return kv(k, GgufType::U16, le(v)); }
GgufWriter& GgufWriter::i16(std::string_view k, int16_t v) { return kv(k, GgufType::I16, le(v)); }
GgufWriter& GgufWriter::u32(std::string_view k, uint32_t v) { return kv(k, GgufType::U32, le(v)); }
GgufWriter& GgufWriter::i32(std::string_view k, int32_t v) { return kv(k, GgufType::I32, le(v)); }
GgufWriter& GgufWriter::f32(std::string_view k, float v) { return kv(k, GgufType::F32, le(v)); }
GgufWriter& GgufWriter::boolean(std::string_view k, bool v) { return kv(k, GgufType::Bool, le<uint8_t>(v ? 1 : 0)); }
GgufWriter& GgufWriter::boolean_raw(std::string_view k, uint8_t b) { return kv(k, GgufType::Bool, le(b)); }
GgufWriter& GgufWriter::str(std::string_view k, std::string_view v) { return kv(k, GgufType::Str, gguf_string(v)); }
GgufWriter& GgufWriter::u64(std::string_view k, uint64_t v) { return kv(k, GgufType::U64, le(v)); }
GgufWriter& GgufWriter::i64(std::string_view k, int64_t v) { return kv(k, GgufType::I64, le(v)); }
GgufWriter& GgufWriter::f64(std::string_view k, double v) { return kv(k, GgufType::F64, le(v)); }

// The element codes are the GgufType values. Code 9 (an array of arrays) can only be produced
// through raw_array.
GgufWriter& GgufWriter::arr_u8(std::string_view k, std::span<const uint8_t> v) { return raw_array(k, 0, v.size(), packed(v)); }
GgufWriter& GgufWriter::arr_i8(std::string_view k, std::span<const int8_t> v) { return raw_array(k, 1, v.size(), packed(v)); }
GgufWriter& GgufWriter::arr_u16(std::string_view k, std::span<const uint16_t> v) { return raw_array(k, 2, v.size(), packed(v)); }
GgufWriter& GgufWriter::arr_i16(std::string_view k, std::span<const int16_t> v) { return raw_array(k, 3, v.size(), packed(v)); }
GgufWriter& GgufWriter::arr_u32(std::string_view k, std::span<const uint32_t> v) { return raw_array(k, 4, v.size(), packed(v)); }
GgufWriter& GgufWriter::arr_i32(std::string_view k, std::span<const int32_t> v) { return raw_array(k, 5, v.size(), packed(v)); }
GgufWriter& GgufWriter::arr_f32(std::string_view k, std::span<const float> v) { return raw_array(k, 6, v.size(), packed(v)); }
GgufWriter& GgufWriter::arr_u64(std::string_view k, std::span<const uint64_t> v) { return raw_array(k, 10, v.size(), packed(v)); }
GgufWriter& GgufWriter::arr_i64(std::string_view k, std::span<const int64_t> v) { return raw_array(k, 11, v.size(), packed(v)); }
GgufWriter& GgufWriter::arr_f64(std::string_view k, std::span<const double> v) { return raw_array(k, 12, v.size(), packed(v)); }

// Each bool is written as one byte, 0 or 1, instead of copying the span's memory.
GgufWriter& GgufWriter::arr_bool(std::string_view k, std::span<const bool> v) {
    std::string s;
    for (bool b : v) s += static_cast<char>(b ? 1 : 0);
    return raw_array(k, 7, v.size(), s);
}

// Strings vary in length, so each one is encoded with its own length prefix.
GgufWriter& GgufWriter::arr_str(std::string_view k, std::span<const std::string> v) {
    std::string s;
    for (const auto& e : v) s += gguf_string(e);
    return raw_array(k, 8, v.size(), s);
}

GgufWriter& GgufWriter::tensor(std::string_view name, uint32_t type, std::vector<uint64_t> dims, std::string data) {
    tensors_.push_back({std::string(name), type, std::move(dims), std::move(data), std::nullopt});
    return *this;
}

GgufWriter& GgufWriter::tensor_f32(std::string_view name, std::vector<uint64_t> dims, std::span<const float> values) {
    return tensor(name, GgufTensorType::F32, std::move(dims), packed(values));
}

GgufWriter& GgufWriter::tensor_quantized(std::string_view name, GgufTensorType type, std::vector<uint64_t> dims,
                                         std::span<const float> values) {
    return tensor(name, type, std::move(dims), quantize(type, values));
}

// Only the stored offset changes. bytes() still places the data at the computed offset.
GgufWriter& GgufWriter::with_offset(uint64_t offset) {
    if (!tensors_.empty()) tensors_.back().offset = offset;
    return *this;
}

// The layout is: magic, u32 version, u64 tensor count, u64 pair count, the pairs, then for each
// tensor its name, u32 dimension count, u64 dims, u32 type and u64 offset. Offsets are relative to
// the data section, and each one is the running data size rounded up to the alignment. For
// example, with alignment 32 and data of 40 and 10 bytes, the offsets are 0 and 64.
std::string GgufWriter::header_and_descriptors(std::vector<uint64_t>& offsets) const {
    std::string out = magic_;
    out += le(version_);
    out += le<uint64_t>(tensor_count_.value_or(tensors_.size()));
    out += le<uint64_t>(kv_count_.value_or(n_kv_));
    out += kv_bytes_;
    // An alignment of 0 is treated as 1, which packs the data without gaps and avoids dividing by
    // zero.
    uint64_t a = alignment_ ? alignment_ : 1;
    uint64_t pos = 0;
    offsets.clear();
    for (const auto& t : tensors_) {
        pos = (pos + a - 1) / a * a;
        offsets.push_back(pos);
        pos += t.data.size();
    }
    for (size_t i = 0; i < tensors_.size(); ++i) {
        const auto& t = tensors_[i];
        out += gguf_string(t.name);
        out += le<uint32_t>(static_cast<uint32_t>(t.dims.size()));
        for (uint64_t d : t.dims) out += le(d);
        out += le(t.type);
        out += le<uint64_t>(t.offset.value_or(offsets[i]));
    }
    return out;
}

// Builds the header only to measure it, then rounds up; for example, a 100-byte header with
// alignment 32 gives 128. With no tensors, bytes() adds no padding, so this can exceed
// bytes().size().
uint64_t GgufWriter::data_offset() const {
    std::vector<uint64_t> offsets;
    uint64_t n = header_and_descriptors(offsets).size();
    uint64_t a = alignment_ ? alignment_ : 1;
    return (n + a - 1) / a * a;
}

std::string GgufWriter::bytes() const {
    std::vector<uint64_t> offsets;
    std::string out = header_and_descriptors(offsets);
    uint64_t a = alignment_ ? alignment_ : 1;
    // Without tensors, the file ends right after the metadata with no padding.
    if (tensors_.empty()) return out;
    out.resize((out.size() + a - 1) / a * a, '\0');
    uint64_t base = out.size();
    for (size_t i = 0; i < tensors_.size(); ++i) {
        // The computed offsets never decrease, so this resize only grows the buffer, zero-filling
        // the gap before each tensor.
        out.resize(base + offsets[i], '\0');
        out += tensors_[i].data;
    }
    return out;
}

// A truncate_to at or beyond the file size is ignored. A failed open or write leaves the stream
// failed, which is checked after close; ADD_FAILURE marks the test failed but lets it continue.
void GgufWriter::write(const std::string& path, std::optional<size_t> truncate_to) const {
    std::string b = bytes();
    if (truncate_to && *truncate_to < b.size()) b.resize(*truncate_to);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
    f.close();
    if (!f) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace orvo::test

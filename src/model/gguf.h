#pragma once

// GGUF model files (versions 2 and 3): the one parser of the format in the engine.
//
// `open_gguf` maps the whole file read-only, checks its header, metadata and tensor
// descriptors and builds two insertion-ordered indexes (metadata by key, tensors by name).
// Nothing is copied: every string, array and tensor a caller receives is a view into the
// mapping and stays valid while the `GgufFile` lives (moving the `GgufFile` keeps views valid;
// destroying it or calling `close_gguf` ends them).
//
// Threads: after `open_gguf` returns the record is never modified, so any number of threads
// may look values and tensors up at the same time. Closing while another thread still uses a
// view is the owner's fault.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "cpu/tensor_type.h"

namespace orvo {

// Metadata value type codes as stored in the file.
enum class GgufValueType : uint8_t {
    Uint8 = 0,
    Int8 = 1,
    Uint16 = 2,
    Int16 = 3,
    Uint32 = 4,
    Int32 = 5,
    Float32 = 6,
    Bool = 7,
    String = 8,
    Array = 9,
    Uint64 = 10,
    Int64 = 11,
    Float64 = 12,
};

// "uint8" ... "float64" for codes 0..12, "unknown" otherwise.
std::string_view gguf_value_type_name(uint32_t code);
// Bytes of one stored scalar of that type (1, 2, 4 or 8); 0 for string, array and unknown codes.
uint64_t gguf_value_type_size(uint32_t code);

// An array value: a view of its elements as stored. For numeric and bool elements the data is
// `count` packed little-endian scalars (not necessarily aligned: read with `gguf_array_at`).
// For strings it is `count` records of (u64 length, bytes); walk them with GgufStringCursor.
// Every element was bounds-checked by `open_gguf`.
struct GgufArray {
    uint64_t count = 0;
    const uint8_t* data = nullptr;
    uint64_t byte_len = 0;  // all elements as stored (string arrays include each 8-byte length)
    GgufValueType elem_type = GgufValueType::Uint8;
};

// Element i of a numeric array, read as T (T must have the stored element size; the caller
// checks `elem_type` first and i < count).
template <typename T>
T gguf_array_at(const GgufArray& a, uint64_t i) {
    T v;
    __builtin_memcpy(&v, a.data + i * sizeof(T), sizeof(T));
    return v;
}

// Walks the elements of a string array in order. `next` returns none after the last element.
class GgufStringCursor {
public:
    explicit GgufStringCursor(const GgufArray& a) : p_(a.data), left_(a.elem_type == GgufValueType::String ? a.count : 0) {}
    std::optional<std::string_view> next() {
        if (left_ == 0) return std::nullopt;
        --left_;
        uint64_t n;
        __builtin_memcpy(&n, p_, 8);
        std::string_view s(reinterpret_cast<const char*>(p_ + 8), n);
        p_ += 8 + n;
        return s;
    }

private:
    const uint8_t* p_;
    uint64_t left_;
};

// One metadata value. Views point into the mapping.
struct GgufValue {
    GgufValueType type = GgufValueType::Uint8;
    uint64_t u = 0;          // uint8/16/32/64, and bool (0 or 1)
    int64_t i = 0;           // int8/16/32/64, sign-extended
    double f = 0;            // float32 (exactly) and float64
    std::string_view str;    // string
    GgufArray array;         // array

    bool is_unsigned() const;
    bool is_signed() const;
};

// One tensor descriptor.
struct GgufTensor {
    std::string_view name;              // view into the mapping
    uint64_t dims[4] = {1, 1, 1, 1};    // file order, dims[0] is the row length; unused are 1
    uint64_t offset = 0;                // as stored, relative to the data section
    // The tensor's bytes in the mapping. For a known type whose data lies inside the file:
    // the whole tensor. For a type without block geometry here, or data that runs past the end
    // of the file: a pointer at its start (when that lies inside the file) and size 0.
    std::span<const uint8_t> data;
    uint32_t n_dims = 0;                // 0..4
    uint32_t type = 0;                  // GgufTensorType code as stored (not checked)

    // Product of all dimensions (1 for none); none when it does not fit in 64 bits.
    std::optional<uint64_t> element_count() const;
};

// A string-keyed map that remembers the order of first insertion. A key inserted again keeps
// its first position and takes the later value. Keys are views that must outlive the map.
template <typename V>
class OrderedIndex {
public:
    struct Entry {
        std::string_view key;
        V value;
    };
    void reserve(size_t n) {
        entries_.reserve(n);
        slots_.reserve(n);
    }
    void put(std::string_view key, const V& v) {
        auto [it, inserted] = slots_.try_emplace(key, entries_.size());
        if (inserted) entries_.push_back({key, v});
        else entries_[it->second].value = v;
    }
    const V* find(std::string_view key) const {
        auto it = slots_.find(key);
        return it == slots_.end() ? nullptr : &entries_[it->second].value;
    }
    size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    auto begin() { return entries_.begin(); }
    auto end() { return entries_.end(); }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string_view, size_t> slots_;
};

// A parsed GGUF file. Owns the mapping, the two indexes and the path copy; nothing else.
// Movable, not copyable; views stay valid across moves.
struct GgufFile {
    MappedFile mapping;
    OrderedIndex<GgufValue> metadata;   // in order of first appearance in the file
    OrderedIndex<GgufTensor> tensors;   // likewise
    uint64_t alignment = 32;            // `general.alignment` when a power of two, else 32
    uint64_t data_offset = 0;           // absolute offset of the tensor data section
    std::string path;                   // as opened
    uint32_t version = 0;               // 2 or 3

    const uint8_t* base() const { return mapping.data(); }
    uint64_t size() const { return mapping.size(); }
};

// Opens, maps and parses `path`. Errors: the file-system error of opening or mapping
// (FileNotFound, AccessDenied, IsDir, ...); Unexpected for an empty file; Truncated when a
// header field, key, value or descriptor runs past the end of the file, or a tensor's byte size
// does not fit in 64 bits (a tensor whose data merely runs past the end opens with no bytes);
// BadMagic; UnsupportedVersion (not 2 or 3);
// BadValueType (value or element type above 12, array of arrays); BadTensor (more than four
// dimensions); OutOfMemory (a count of 2^32 or more). On failure nothing is left behind.
Result<GgufFile> open_gguf(const IoContext& io, const std::string& path);

// Parses an already mapped file (what `open_gguf` does after mapping); same errors.
Result<GgufFile> parse_gguf(MappedFile mapping, std::string path);

// Releases the indexes and the mapping; the file is empty afterwards. (Destruction does the
// same; this exists for owners that end a file's life before their own.)
void close_gguf(GgufFile& file);

// Exact byte comparison of the name; nullptr when absent.
const GgufTensor* find_gguf_tensor(const GgufFile& file, std::string_view name);

// Exact byte comparison of the key; nullptr when absent. Typed access: model/metadata.h.
const GgufValue* find_gguf_value(const GgufFile& file, std::string_view key);

}  // namespace orvo

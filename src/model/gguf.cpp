/*
 * Parses a GGUF file already mapped into memory in one forward pass over the fixed header, the
 * key/value metadata and the tensor descriptors, then places each tensor's bytes after the aligned
 * end of the descriptors. A Cursor carries the read position, and every read fails with Truncated
 * before it touches a byte outside the mapping; read_value and read_scalar decode typed values on
 * top of it. Strings, arrays and tensor data stay views into the mapping owned by the returned
 * GgufFile. The alignment must be taken from the metadata before the data offset is computed, and
 * tensors are placed only after every descriptor has been read.
 */
#include "model/gguf.h"

#include <cstring>

namespace orvo {

std::string_view gguf_value_type_name(uint32_t code) {
    static constexpr std::string_view names[13] = {"uint8", "int8",   "uint16", "int16",  "uint32", "int32", "float32",
                                                    "bool",  "string", "array",  "uint64", "int64",  "float64"};
    // The code indexes the table directly, so code 9 gives "array" and 13 or more gives "unknown".
    return code <= 12 ? names[code] : "unknown";
}

// Bool (7) is stored in one byte like uint8; string (8), array (9) and codes above 12 have no
// fixed size and give 0.
uint64_t gguf_value_type_size(uint32_t code) {
    switch (code) {
        case 0: case 1: case 7: return 1;
        case 2: case 3: return 2;
        case 4: case 5: case 6: return 4;
        case 10: case 11: case 12: return 8;
        default: return 0;
    }
}

bool GgufValue::is_unsigned() const {
    return type == GgufValueType::Uint8 || type == GgufValueType::Uint16 || type == GgufValueType::Uint32 ||
           type == GgufValueType::Uint64;
}

bool GgufValue::is_signed() const {
    return type == GgufValueType::Int8 || type == GgufValueType::Int16 || type == GgufValueType::Int32 ||
           type == GgufValueType::Int64;
}

std::optional<uint64_t> GgufTensor::element_count() const {
    // Starting at 1 makes a tensor with no dimensions count one element, and any zero dimension
    // gives 0. Each step is overflow-checked, so dims {2^32, 2^32} return none instead of wrapping
    // to 0.
    uint64_t n = 1;
    for (uint32_t d = 0; d < n_dims; ++d)
        if (__builtin_mul_overflow(n, dims[d], &n)) return std::nullopt;
    return n;
}

namespace {

// Bounds-checked little-endian reads over the mapping. Every read checks that the bytes it
// needs lie inside the file before touching them.
struct Cursor {
    const uint8_t* base;
    uint64_t size;
    uint64_t pos;

    // Cannot underflow while pos <= size, which every read keeps by checking left() before it
    // advances.
    uint64_t left() const { return size - pos; }

    template <typename T>
    Result<T> read() {
        // With 5 bytes left, a read of a u64 fails here and leaves pos unchanged.
        if (left() < sizeof(T)) return fail(EngineError::Truncated);
        T v;
        // memcpy is used because the bytes at pos need not be aligned for T.
        std::memcpy(&v, base + pos, sizeof(T));
        pos += sizeof(T);
        return v;
    }

    Result<std::string_view> read_string() {
        // A string is a u64 length followed by that many bytes, with no terminator. The returned
        // view points into the mapping.
        auto n = read<uint64_t>();
        if (!n) return fail(n.error());
        // Comparing against left() instead of computing pos + n cannot overflow, even for a length
        // near 2^64.
        if (left() < *n) return fail(EngineError::Truncated);
        std::string_view s(reinterpret_cast<const char*>(base + pos), *n);
        pos += *n;
        return s;
    }
};

// Reads one scalar of `type` (0..7, 10..12) into `v`.
Status read_scalar(Cursor& c, uint32_t type, GgufValue& v) {
    // The type is set before the switch. Callers drop v whenever a failure is returned.
    v.type = static_cast<GgufValueType>(type);
    switch (type) {
        case 0: { auto x = c.read<uint8_t>(); if (!x) return fail(x.error()); v.u = *x; break; }
        // Signed values are sign-extended on conversion into the int64 field, so a stored int8 of
        // -1 stays -1.
        case 1: { auto x = c.read<int8_t>(); if (!x) return fail(x.error()); v.i = *x; break; }
        case 2: { auto x = c.read<uint16_t>(); if (!x) return fail(x.error()); v.u = *x; break; }
        case 3: { auto x = c.read<int16_t>(); if (!x) return fail(x.error()); v.i = *x; break; }
        case 4: { auto x = c.read<uint32_t>(); if (!x) return fail(x.error()); v.u = *x; break; }
        case 5: { auto x = c.read<int32_t>(); if (!x) return fail(x.error()); v.i = *x; break; }
        // A float converts to double exactly.
        case 6: { auto x = c.read<float>(); if (!x) return fail(x.error()); v.f = *x; break; }
        // Any nonzero byte becomes 1, so a bool is always 0 or 1 in u.
        case 7: { auto x = c.read<uint8_t>(); if (!x) return fail(x.error()); v.u = *x != 0; break; }
        case 10: { auto x = c.read<uint64_t>(); if (!x) return fail(x.error()); v.u = *x; break; }
        case 11: { auto x = c.read<int64_t>(); if (!x) return fail(x.error()); v.i = *x; break; }
        case 12: { auto x = c.read<double>(); if (!x) return fail(x.error()); v.f = *x; break; }
        default: return fail(EngineError::BadValueType);
    }
    return {};
}

Result<GgufValue> read_value(Cursor& c, uint32_t type) {
    GgufValue v;
    // Codes above 12 are refused before any byte is read. Strings and arrays are handled here, and
    // the other codes go to read_scalar.
    if (type > 12) return fail(EngineError::BadValueType);
    if (type == 8) {
        auto s = c.read_string();
        if (!s) return fail(s.error());
        v.type = GgufValueType::String;
        v.str = *s;
        return v;
    }
    if (type != 9) {
        if (auto s = read_scalar(c, type, v); !s) return fail(s.error());
        return v;
    }
    // Array layout: u32 element type, u64 count, then the elements.
    auto elem = c.read<uint32_t>();
    if (!elem) return fail(elem.error());
    // Nested arrays are refused, so a value is at most one level deep.
    if (*elem > 12 || *elem == 9) return fail(EngineError::BadValueType);
    auto count = c.read<uint64_t>();
    if (!count) return fail(count.error());
    v.type = GgufValueType::Array;
    v.array.count = *count;
    v.array.elem_type = static_cast<GgufValueType>(*elem);
    // data points at the first element before any element is walked. byte_len is measured
    // afterwards from start.
    v.array.data = c.base + c.pos;
    uint64_t start = c.pos;
    if (*elem == 8) {
        // String elements have variable length, so each one is walked with read_string only to
        // check its bounds, and the views are discarded.
        for (uint64_t k = 0; k < *count; ++k) {
            auto s = c.read_string();
            if (!s) return fail(s.error());
        }
    } else {
        uint64_t bytes;
        // A count of 2^62 uint64 elements overflows the product and fails as Truncated. A product
        // that fits but exceeds the remaining bytes fails the same way.
        if (__builtin_mul_overflow(*count, gguf_value_type_size(*elem), &bytes) || bytes > c.left())
            return fail(EngineError::Truncated);
        c.pos += bytes;
    }
    // For string arrays this includes each element's 8-byte length field.
    v.array.byte_len = c.pos - start;
    return v;
}

// The smallest a key/value pair and a tensor descriptor can be; bounds how much index storage
// a header count may ask for (a crafted count must not reserve memory the file cannot fill).
constexpr uint64_t kMinPairBytes = 8 + 4 + 1;
// A descriptor with an empty name and no dimensions: name length 8, n_dims 4, type 4, offset 8.
constexpr uint64_t kMinTensorBytes = 8 + 4 + 4 + 8;

}  // namespace

Result<GgufFile> parse_gguf(MappedFile mapping, std::string path) {
    GgufFile f;
    // The mapping is moved into f first, so every view built below points into memory that f owns.
    f.mapping = std::move(mapping);
    const uint8_t* base = f.mapping.data();
    const uint64_t size = f.mapping.size();
    // Checked before the 4-byte test, so an empty file reports Unexpected rather than Truncated.
    if (size == 0) return fail(EngineError::Unexpected);  // nothing to map
    if (size < 4) return fail(EngineError::Truncated);
    // The order of checks decides the error: a 3-byte file is Truncated, and a 4-byte file with
    // other bytes is BadMagic.
    if (std::memcmp(base, "GGUF", 4) != 0) return fail(EngineError::BadMagic);
    if (size < 8) return fail(EngineError::Truncated);
    uint32_t version;
    std::memcpy(&version, base + 4, 4);
    if (version != 2 && version != 3) return fail(EngineError::UnsupportedVersion);
    // The fixed header is 24 bytes: magic 4, version 4, tensor count 8, key/value count 8.
    if (size < 24) return fail(EngineError::Truncated);
    uint64_t n_tensors, n_kv;
    std::memcpy(&n_tensors, base + 8, 8);
    std::memcpy(&n_kv, base + 16, 8);
    f.version = version;

    Cursor c{base, size, 24};

    if (n_kv >= (1ull << 32)) return fail(EngineError::OutOfMemory);
    // The reservation is also capped by the bytes left: with 1000 bytes after the header, at most
    // 1000 / 13 = 76 entries are reserved, whatever the count says.
    f.metadata.reserve(static_cast<size_t>(std::min(n_kv, c.left() / kMinPairBytes)));
    for (uint64_t k = 0; k < n_kv; ++k) {
        auto key = c.read_string();
        if (!key) return fail(key.error());
        auto type = c.read<uint32_t>();
        if (!type) return fail(type.error());
        auto value = read_value(c, *type);
        if (!value) return fail(value.error());
        // If a key appears twice, the key keeps its first position and takes the later value.
        f.metadata.put(*key, *value);
    }

    // Read after all pairs, so the last duplicate of the key wins. A negative signed value leaves
    // al at 0 and keeps the default. Example: 48 & 47 = 32 is refused, while 64 & 63 = 0 is
    // accepted.
    if (const GgufValue* a = f.metadata.find("general.alignment")) {
        uint64_t al = 0;
        if (a->is_unsigned()) al = a->u;
        else if (a->is_signed() && a->i >= 0) al = static_cast<uint64_t>(a->i);
        // 0 or a value that is not a power of two cannot align anything: keep the default.
        if (al != 0 && (al & (al - 1)) == 0) f.alignment = al;
    }

    if (n_tensors >= (1ull << 32)) return fail(EngineError::OutOfMemory);
    // Same cap as the metadata, with 24 bytes per descriptor.
    f.tensors.reserve(static_cast<size_t>(std::min(n_tensors, c.left() / kMinTensorBytes)));
    for (uint64_t k = 0; k < n_tensors; ++k) {
        GgufTensor t;
        auto name = c.read_string();
        if (!name) return fail(name.error());
        t.name = *name;
        auto nd = c.read<uint32_t>();
        if (!nd) return fail(nd.error());
        // dims has four slots, and any unused slots stay 1.
        if (*nd > 4) return fail(EngineError::BadTensor);
        t.n_dims = *nd;
        for (uint32_t d = 0; d < t.n_dims; ++d) {
            auto dim = c.read<uint64_t>();
            if (!dim) return fail(dim.error());
            t.dims[d] = *dim;
        }
        auto type = c.read<uint32_t>();
        if (!type) return fail(type.error());
        // The code is not validated here; whether it has block geometry is decided when bytes are
        // placed.
        t.type = *type;
        auto off = c.read<uint64_t>();
        if (!off) return fail(off.error());
        // Relative to the data section, and bounds-checked only during placement.
        t.offset = *off;
        // A repeated name replaces the earlier descriptor and keeps the earlier position.
        f.tensors.put(t.name, t);
    }

    // Data section: the end of the descriptors rounded up to the alignment.
    uint64_t end_of_header;
    // Rounding up needs a power-of-two alignment for the mask: pos 1000 with alignment 32 gives
    // 1031 & ~31 = 1024.
    if (__builtin_add_overflow(c.pos, f.alignment - 1, &end_of_header)) return fail(EngineError::Truncated);
    f.data_offset = end_of_header & ~(f.alignment - 1);

    // Place each tensor's bytes. A tensor whose bytes do not lie wholly inside the file (a
    // cut-off download), or of a type without geometry here, gets no bytes (a pointer at its
    // start when that lies inside the file): the file still opens, so that it can be inspected,
    // and whoever takes a view of its data refuses it (Truncated).
    for (auto& e : f.tensors) {
        GgufTensor& t = e.value;
        uint64_t start;
        // start == size is accepted, so a zero-length view can sit at the very end of the file.
        bool start_ok = !__builtin_add_overflow(f.data_offset, t.offset, &start) && start <= size;
        uint64_t bs = block_size_of(t.type), bb = block_bytes_of(t.type);
        // Handled first because a block size of 0 would divide by zero below.
        if (bs == 0) {
            if (start_ok) t.data = std::span<const uint8_t>(base + start, 0);
            continue;
        }
        auto n = t.element_count();
        uint64_t bytes, end;
        // bytes = (elements / block size) * block bytes; 4096 elements in blocks of 32 elements at
        // 18 bytes give 128 * 18 = 2304. An overflow here fails the whole parse, unlike data that
        // merely lies past the end of the file.
        if (!n || __builtin_mul_overflow(*n / bs, bb, &bytes)) return fail(EngineError::Truncated);
        if (bytes == 0) {
            if (start_ok) t.data = std::span<const uint8_t>(base + start, 0);
            continue;
        }
        if (!start_ok || __builtin_add_overflow(start, bytes, &end) || end > size) {
            if (start_ok) t.data = std::span<const uint8_t>(base + start, 0);
            continue;
        }
        t.data = std::span<const uint8_t>(base + start, bytes);
    }

    f.path = std::move(path);
    return f;
}

// Mapping errors are passed through unchanged, and parse_gguf takes ownership of the mapping.
Result<GgufFile> open_gguf(const IoContext& io, const std::string& path) {
    auto m = io.map_file(path);
    if (!m) return fail(m.error());
    return parse_gguf(std::move(*m), path);
}

// Assigning a default record destroys the old indexes and the mapping, which ends every view into
// them.
void close_gguf(GgufFile& file) { file = GgufFile{}; }

// The returned pointer points into the file's index and is valid only while the file is neither
// closed nor destroyed.
const GgufTensor* find_gguf_tensor(const GgufFile& file, std::string_view name) { return file.tensors.find(name); }

const GgufValue* find_gguf_value(const GgufFile& file, std::string_view key) { return file.metadata.find(key); }

}  // namespace orvo

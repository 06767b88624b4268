/*
 * Turns GGUF metadata entries into typed values and builds lookup names in fixed buffers the
 * caller supplies. Each get_gguf_* getter looks the key up with find_gguf_value and passes the
 * entry to one of the three converters or to a type check, so a missing key and an unconvertible
 * value both come back as none. The get_arch_* getters first put the architecture name in front of
 * the key with format_arch_key. format_layer_tensor_name builds per-layer tensor names the same
 * way, without allocating.
 */
#include "model/metadata.h"

#include <charconv>
#include <cstring>

namespace orvo {

std::optional<uint64_t> gguf_value_to_u64(const GgufValue& v) {
    if (v.is_unsigned()) return v.u;
    // A negative signed value is refused rather than cast, so -1 never turns into
    // 18446744073709551615.
    if (v.is_signed() && v.i >= 0) return static_cast<uint64_t>(v.i);
    return std::nullopt;
}

std::optional<float> gguf_value_to_f32(const GgufValue& v) {
    if (v.is_unsigned()) return static_cast<float>(v.u);
    if (v.is_signed()) {
        if (v.i < 0) return std::nullopt;
        return static_cast<float>(v.i);
    }
    // Float32 and Float64 are both read from the same field `f` and narrowed here.
    if (v.type == GgufValueType::Float32 || v.type == GgufValueType::Float64) return static_cast<float>(v.f);
    return std::nullopt;
}

std::optional<bool> gguf_value_to_bool(const GgufValue& v) {
    // A Bool is read through `u`, so any nonzero stored byte counts as true.
    if (v.type == GgufValueType::Bool || v.is_unsigned()) return v.u != 0;
    if (v.is_signed()) {
        if (v.i < 0) return std::nullopt;
        return v.i != 0;
    }
    return std::nullopt;
}

std::optional<uint64_t> get_gguf_u64(const GgufFile& file, std::string_view key) {
    const GgufValue* v = find_gguf_value(file, key);
    // The getter returns none both when the key is absent and when the converter refuses the
    // value.
    return v ? gguf_value_to_u64(*v) : std::nullopt;
}

std::optional<float> get_gguf_f32(const GgufFile& file, std::string_view key) {
    const GgufValue* v = find_gguf_value(file, key);
    return v ? gguf_value_to_f32(*v) : std::nullopt;
}

std::optional<bool> get_gguf_bool(const GgufFile& file, std::string_view key) {
    const GgufValue* v = find_gguf_value(file, key);
    return v ? gguf_value_to_bool(*v) : std::nullopt;
}

std::optional<std::string_view> get_gguf_string(const GgufFile& file, std::string_view key) {
    const GgufValue* v = find_gguf_value(file, key);
    if (!v || v->type != GgufValueType::String) return std::nullopt;
    return v->str;
}

std::optional<GgufArray> get_gguf_array(const GgufFile& file, std::string_view key) {
    const GgufValue* v = find_gguf_value(file, key);
    if (!v || v->type != GgufValueType::Array) return std::nullopt;
    return v->array;
}

std::optional<GgufArray> get_gguf_array_of(const GgufFile& file, std::string_view key, GgufValueType elem) {
    auto a = get_gguf_array(file, key);
    if (!a || a->elem_type != elem) return std::nullopt;
    return a;
}

std::string_view get_gguf_architecture(const GgufFile& file) {
    // With no string architecture, format_arch_key builds keys of the form "unknown.<key>".
    return get_gguf_string(file, "general.architecture").value_or("unknown");
}

std::string_view format_arch_key(const GgufFile& file, ArchKeyBuffer& buf, std::string_view key) {
    std::string_view arch = get_gguf_architecture(file);
    // The tests are ordered so that no sum can wrap: arch is bounded first, then key against the
    // room left, then the dot. For example, arch "llama" (5) with a 122-byte key needs 5+1+122 =
    // 128 and fits; a 123-byte key needs 129, so the bare key is returned.
    if (arch.size() > buf.size() || key.size() > buf.size() - arch.size() ||
        arch.size() + key.size() + 1 > buf.size())
        return key;
    std::memcpy(buf.data(), arch.data(), arch.size());
    buf[arch.size()] = '.';
    std::memcpy(buf.data() + arch.size() + 1, key.data(), key.size());
    return std::string_view(buf.data(), arch.size() + 1 + key.size());
}

std::optional<uint64_t> get_arch_u64(const GgufFile& file, std::string_view key) {
    ArchKeyBuffer buf;
    // The completed key is a view into `buf`, which lives until this statement ends, so the view
    // is used only inside the lookup.
    return get_gguf_u64(file, format_arch_key(file, buf, key));
}

std::optional<float> get_arch_f32(const GgufFile& file, std::string_view key) {
    ArchKeyBuffer buf;
    return get_gguf_f32(file, format_arch_key(file, buf, key));
}

std::optional<bool> get_arch_bool(const GgufFile& file, std::string_view key) {
    ArchKeyBuffer buf;
    return get_gguf_bool(file, format_arch_key(file, buf, key));
}

std::optional<std::string_view> get_arch_string(const GgufFile& file, std::string_view key) {
    ArchKeyBuffer buf;
    return get_gguf_string(file, format_arch_key(file, buf, key));
}

std::optional<GgufArray> get_arch_array(const GgufFile& file, std::string_view key) {
    ArchKeyBuffer buf;
    return get_gguf_array(file, format_arch_key(file, buf, key));
}

Result<std::string_view> format_layer_tensor_name(uint64_t layer, std::string_view suffix, LayerNameBuffer& buf) {
    char digits[20];
    // Twenty characters hold any uint64_t in decimal, so to_chars always succeeds and `nd` is the
    // digit count.
    auto r = std::to_chars(digits, digits + sizeof digits, layer);
    size_t nd = static_cast<size_t>(r.ptr - digits);
    // "blk." (4) + digits + '.' + suffix: layer 12 with "attn_q.weight" (13) gives 4+2+1+13 = 20.
    size_t total = 4 + nd + 1 + suffix.size();
    // The size test on `suffix` alone catches a suffix so long that `total` wrapped around.
    if (suffix.size() > buf.size() || total > buf.size()) return fail(EngineError::NoSpaceLeft);
    char* p = buf.data();
    std::memcpy(p, "blk.", 4);
    std::memcpy(p + 4, digits, nd);
    p[4 + nd] = '.';
    std::memcpy(p + 5 + nd, suffix.data(), suffix.size());
    // The view points into `buf` and is valid while `buf` is unchanged; no terminating NUL is
    // written.
    return std::string_view(buf.data(), total);
}

}  // namespace orvo

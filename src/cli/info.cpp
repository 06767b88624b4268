// `orvo info FILE`: what a GGUF file holds (version, architecture, alignment, every metadata
// key with its value, every tensor with its type and shape, the total tensor size).
#include <string>

#include "cli/commands.h"
#include "common/numbers.h"
#include "model/gguf.h"
#include "model/metadata.h"

namespace orvo {

namespace {

// Strings are cut to their first kStringCut (80) bytes before escaping. Tensor names are padded to
// 40 visible columns and type names to 6, so short entries line up in columns. A longer entry is
// written whole and pushes the rest of its row to the right.
constexpr size_t kStringCut = 80;
constexpr size_t kNameColumn = 40;
constexpr size_t kTypeColumn = 6;

// Writes file bytes so that they cannot drive a terminal: control bytes (below 0x20, and
// 0x7F) become escapes ("\n", "\r", "\t", else "\xNN"); everything else is written as stored.
Status write_escaped(Writer& out, std::string_view s) {
    // Printable bytes are written in runs: the pending run [start, i) goes out before each control
    // byte's escape. For "a\tb" the writes are "a", "\t", then "b" after the loop. Bytes 0x80 and
    // above pass through unchanged.
    static constexpr char hex[] = "0123456789abcdef";
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != 0x7F) continue;
        if (auto r = out.write(s.substr(start, i - start)); !r) return r;
        // The default escape is the four-byte \xNN form, so byte 0x1B is written as "\x1b".
        // Newline, carriage return and tab replace it with their two-character forms.
        char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        std::string_view e(esc, 4);
        if (c == '\n') e = "\\n";
        else if (c == '\r') e = "\\r";
        else if (c == '\t') e = "\\t";
        if (auto r = out.write(e); !r) return r;
        start = i + 1;
    }
    return out.write(s.substr(start));
}

// Integers go through the unsigned or signed writer by type family, and floats in shortest form.
// Strings are quoted, cut and escaped. Arrays show only "[<element type> x <count>]" and none of
// their elements. A type outside the switch writes nothing and succeeds.
Status write_value(Writer& out, const GgufValue& v) {
    switch (v.type) {
        case GgufValueType::Uint8:
        case GgufValueType::Uint16:
        case GgufValueType::Uint32:
        case GgufValueType::Uint64:
            return out.write_u64(v.u);
        case GgufValueType::Int8:
        case GgufValueType::Int16:
        case GgufValueType::Int32:
        case GgufValueType::Int64:
            return out.write_i64(v.i);
        case GgufValueType::Float32:
            // Narrowing back to float makes the shortest form the float's own digits rather than
            // the longer expansion of the widened double.
            return out.write(format_shortest_f32(static_cast<float>(v.f)));
        case GgufValueType::Float64:
            return out.write(format_shortest(v.f));
        case GgufValueType::Bool:
            return out.write(v.u ? "true" : "false");
        case GgufValueType::String: {
            if (auto r = out.write_byte('"'); !r) return r;
            if (auto r = write_escaped(out, v.str.substr(0, kStringCut)); !r) return r;
            return out.write_byte('"');
        }
        case GgufValueType::Array: {
            if (auto r = out.write("["); !r) return r;
            if (auto r = out.write(gguf_value_type_name(static_cast<uint32_t>(v.array.elem_type))); !r) return r;
            if (auto r = out.write(" x "); !r) return r;
            if (auto r = out.write_u64(v.array.count); !r) return r;
            return out.write("]");
        }
    }
    return {};
}

// Length of `s` as write_escaped writes it.
size_t escaped_length(std::string_view s) {
    size_t n = 0;
    // This must agree byte for byte with write_escaped: printable bytes count 1, \n \r \t count 2,
    // and other control bytes count 4. write_padded relies on it to pad escaped names to their
    // column.
    for (unsigned char c : s) n += c >= 0x20 && c != 0x7F ? 1 : (c == '\n' || c == '\r' || c == '\t') ? 2 : 4;
    return n;
}

// The string is padded with spaces up to `width` visible columns, counting escapes as they are
// written; a string already at or past `width` gets no padding.
Status write_padded(Writer& out, std::string_view s, size_t width, bool escaped) {
    if (auto r = escaped ? write_escaped(out, s) : out.write(s); !r) return r;
    for (size_t i = escaped ? escaped_length(s) : s.size(); i < width; ++i)
        if (auto r = out.write_byte(' '); !r) return r;
    return {};
}

// Bytes of a tensor recomputed from its dimensions and type (0 for a type without geometry),
// saturating instead of wrapping for dimensions no real file has.
uint64_t tensor_bytes(const GgufTensor& t) {
    // Bytes are the element count divided by the block size, times bytes per block, with a partial
    // block truncated. For example, 4096 x 4096 elements in 32-element blocks of 18 bytes gives
    // 16,777,216 / 32 * 18 = 9,437,184. The product is held in 128 bits and capped at UINT64_MAX
    // as soon as it passes it, so it cannot wrap to a small number.
    uint64_t bs = block_size_of(t.type), bb = block_bytes_of(t.type);
    if (bs == 0) return 0;
    unsigned __int128 n = 1;
    for (uint32_t d = 0; d < t.n_dims; ++d) {
        n *= t.dims[d];
        if (n > UINT64_MAX) return UINT64_MAX;
    }
    unsigned __int128 bytes = n / bs * bb;
    return bytes > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

Status print_info(Writer& out, const GgufFile& f, std::string_view path) {
    auto arch = get_gguf_string(f, "general.architecture");
    if (auto r = out.write("file: "); !r) return r;
    if (auto r = out.write(path); !r) return r;
    if (auto r = out.write("\nversion: "); !r) return r;
    if (auto r = out.write_u64(f.version); !r) return r;
    if (auto r = out.write("\narchitecture: "); !r) return r;
    if (auto r = arch ? write_escaped(out, *arch) : out.write("unknown"); !r) return r;
    if (auto r = out.write("\nalignment: "); !r) return r;
    if (auto r = out.write_u64(f.alignment); !r) return r;
    if (auto r = out.write("\n\nmetadata ("); !r) return r;
    if (auto r = out.write_u64(f.metadata.size()); !r) return r;
    if (auto r = out.write(" keys):\n"); !r) return r;
    for (const auto& e : f.metadata) {
        if (auto r = out.write("  "); !r) return r;
        if (auto r = write_escaped(out, e.key); !r) return r;
        if (auto r = out.write(" = "); !r) return r;
        if (auto r = write_value(out, e.value); !r) return r;
        if (auto r = out.write_byte('\n'); !r) return r;
    }
    if (auto r = out.write("\ntensors ("); !r) return r;
    if (auto r = out.write_u64(f.tensors.size()); !r) return r;
    if (auto r = out.write("):\n"); !r) return r;
    uint64_t total = 0;
    for (const auto& e : f.tensors) {
        const GgufTensor& t = e.value;
        if (auto r = out.write("  "); !r) return r;
        if (auto r = write_padded(out, e.key, kNameColumn, true); !r) return r;
        if (auto r = out.write_byte(' '); !r) return r;
        if (auto r = write_padded(out, tensor_type_name(t.type), kTypeColumn, false); !r) return r;
        if (auto r = out.write(" ["); !r) return r;
        for (uint32_t d = 0; d < t.n_dims; ++d) {
            if (d != 0)
                if (auto r = out.write(", "); !r) return r;
            if (auto r = out.write_u64(t.dims[d]); !r) return r;
        }
        if (auto r = out.write("]\n"); !r) return r;
        uint64_t b = tensor_bytes(t);
        // The running total saturates at UINT64_MAX in the same way instead of wrapping.
        total = b > UINT64_MAX - total ? UINT64_MAX : total + b;
    }
    if (auto r = out.write("total tensor bytes: "); !r) return r;
    // The shift reports whole MiB rounded down, so 9,437,184 bytes prints as 9.
    if (auto r = out.write_u64(total >> 20); !r) return r;
    return out.write(" MiB\n");
}

}  // namespace

// An open failure returns before anything is printed. Once the file is open, it is closed whether
// or not printing succeeded.
Status info_command(CommandContext& ctx, std::string_view path) {
    auto f = open_gguf(ctx.io, std::string(path));
    if (!f) return fail(f.error());
    Status s = print_info(ctx.out, *f, path);
    close_gguf(*f);
    return s;
}

}  // namespace orvo

#pragma once

// The link's messages: the eight types carried by sealed frames, the byte layouts of their
// payloads (all integers little-endian), half-precision row conversion, and the model
// fingerprint by which a worker checks that the coordinator runs the same model file.
//
// Threads: everything here is a pure function of its arguments.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "model/gguf.h"

namespace orvo {

enum class LinkMessageType : uint8_t {
    setup = 1,         // coordinator -> worker: LinkSetup (57 bytes)
    ready = 2,         // worker -> coordinator: empty
    refusal = 3,       // worker -> coordinator: text
    forward = 4,       // coordinator -> worker: LinkForwardHeader, rows, optional parts
    rows = 5,          // worker -> coordinator: row count, rows
    end = 6,           // coordinator -> worker: empty
    status_query = 7,  // status command -> worker: empty (not examined)
    status_reply = 8,  // worker -> status command: threads, MiB, text
};

inline constexpr uint32_t kLinkProtocolVersion = 1;
inline constexpr size_t kLinkSetupSize = 57;
inline constexpr size_t kLinkForwardHeaderSize = 10;
inline constexpr uint32_t kLinkMaxBatch = 32;       // rows per forward request
inline constexpr size_t kLinkStatusTextMax = 256;
inline constexpr size_t kLinkRefusalKept = 160;     // bytes of a refusal the coordinator keeps

// Forward request flags.
inline constexpr uint8_t kForwardEmbeddingRows = 1;  // rows enter through the embedding-rows input
inline constexpr uint8_t kForwardTokenIds = 2;       // n token ids follow the rows
inline constexpr uint8_t kForwardSharedKv = 4;       // shared K/V entries follow

using ModelFingerprint = std::array<uint8_t, 32>;

struct LinkSetup {
    uint32_t version = kLinkProtocolVersion;
    ModelFingerprint fingerprint{};
    uint32_t context = 0;
    uint32_t first_layer = 0;
    uint32_t end_layer = 0;
    uint32_t layer_count = 0;
    uint32_t width = 0;
    uint8_t f16 = 0;  // 0: f32 rows; any other value: half precision
};

struct LinkForwardHeader {
    uint32_t n = 0;
    uint32_t start = 0;
    uint8_t mode = 0;   // 0 no rows back, 1 the last row, 2 all rows
    uint8_t flags = 0;
};

std::array<uint8_t, kLinkSetupSize> encode_link_setup(const LinkSetup& s);
// None unless `payload` is exactly 57 bytes.
std::optional<LinkSetup> decode_link_setup(std::span<const uint8_t> payload);

std::array<uint8_t, kLinkForwardHeaderSize> encode_forward_header(const LinkForwardHeader& h);
LinkForwardHeader decode_forward_header(const uint8_t* p);  // reads 10 bytes

// Little-endian helpers.
inline void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get_u64(const uint8_t* p) { return uint64_t(get_u32(p)) | uint64_t(get_u32(p + 4)) << 32; }

// IEEE half precision, round to nearest, ties to even (overflow gives infinity, NaN stays NaN).
uint16_t f32_to_f16_rne(float v);

// Rows on the wire: `count` values as f32 (4 bytes each) or half precision (2 bytes each).
// With count 0 the pointers are not used (and may be null).
void rows_to_wire(const float* in, uint64_t count, bool f16, uint8_t* out);
void rows_from_wire(const uint8_t* in, uint64_t count, bool f16, float* out);

// The 32-byte BLAKE2s-256 fingerprint of a model file: a label, the file size, the bytes up to
// the tensor data, and sixteen 64 KiB windows spread over the tensor data.
ModelFingerprint link_model_id(const GgufFile& file);
// The same over raw file bytes and the tensor data offset (exposed for tests).
ModelFingerprint link_model_id_of(std::span<const uint8_t> bytes, uint64_t data_offset);

}  // namespace orvo

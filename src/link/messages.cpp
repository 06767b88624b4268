/*
 * Packs and unpacks the link's fixed-layout payloads with the little-endian helpers, converts rows
 * between f32 and half precision for the wire, and hashes a model file into its fingerprint with
 * `Blake2s`.
 */
#include "link/messages.h"

#include <algorithm>
#include <bit>

#include "cpu/f16.h"
#include "link/crypto.h"

namespace orvo {

static_assert(static_cast<uint8_t>(LinkMessageType::status_reply) == 8, "message types are part of the protocol");
static_assert(kLinkSetupSize == 4 + 32 + 5 * 4 + 1);

std::array<uint8_t, kLinkSetupSize> encode_link_setup(const LinkSetup& s) {
    std::array<uint8_t, kLinkSetupSize> b{};
    // Offsets: version 0, fingerprint 4, context 36, first_layer 40, end_layer 44, layer_count 48,
    // width 52, f16 flag 56.
    put_u32(b.data(), s.version);
    std::memcpy(b.data() + 4, s.fingerprint.data(), 32);
    put_u32(b.data() + 36, s.context);
    put_u32(b.data() + 40, s.first_layer);
    put_u32(b.data() + 44, s.end_layer);
    put_u32(b.data() + 48, s.layer_count);
    put_u32(b.data() + 52, s.width);
    b[56] = s.f16;
    return b;
}

std::optional<LinkSetup> decode_link_setup(std::span<const uint8_t> p) {
    // Only the length is checked; field values come back as sent, for the caller to judge.
    if (p.size() != kLinkSetupSize) return std::nullopt;
    LinkSetup s;
    s.version = get_u32(p.data());
    std::memcpy(s.fingerprint.data(), p.data() + 4, 32);
    s.context = get_u32(p.data() + 36);
    s.first_layer = get_u32(p.data() + 40);
    s.end_layer = get_u32(p.data() + 44);
    s.layer_count = get_u32(p.data() + 48);
    s.width = get_u32(p.data() + 52);
    s.f16 = p[56];
    return s;
}

std::array<uint8_t, kLinkForwardHeaderSize> encode_forward_header(const LinkForwardHeader& h) {
    std::array<uint8_t, kLinkForwardHeaderSize> b{};
    put_u32(b.data(), h.n);
    put_u32(b.data() + 4, h.start);
    b[8] = h.mode;
    b[9] = h.flags;
    return b;
}

LinkForwardHeader decode_forward_header(const uint8_t* p) {
    return LinkForwardHeader{get_u32(p), get_u32(p + 4), p[8], p[9]};
}

uint16_t f32_to_f16_rne(float v) {
    const uint32_t x = std::bit_cast<uint32_t>(v);
    const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
    uint32_t ax = x & 0x7FFFFFFFu;
    if (ax >= 0x7F800000u)  // infinity, or NaN (kept quiet, top payload bits kept)
        return sign | 0x7C00u | (ax > 0x7F800000u ? static_cast<uint16_t>(0x200u | ((ax >> 13) & 0x3FFu)) : 0);
    if (ax >= 0x477FF000u) return sign | 0x7C00u;  // 65520 and above round to infinity
    if (ax < 0x38800000u) {
        // Below the smallest normal half: adding 0.5 lets the f32 adder round the value to a
        // multiple of 2^-24 (ties to even); the low bits are then the subnormal half.
        const float magic = 0.5f;
        // 0.5f has an ulp of 2^-24, so 2^-24 gives the bits 0x3F000001, and subtracting those of
        // 0.5f, 0x3F000000, leaves 1, the smallest subnormal half.
        const float sum = std::bit_cast<float>(ax) + magic;
        return sign | static_cast<uint16_t>(std::bit_cast<uint32_t>(sum) - std::bit_cast<uint32_t>(magic));
    }
    const uint32_t odd = (ax >> 13) & 1u;
    // Adding 0xFFF rounds up past the halfway point, and `odd` makes an exact tie round up only
    // when the kept low bit is odd; a mantissa carry raises the exponent. Example: 1.0f,
    // 0x3F800000, becomes 0x07800FFF, and >> 13 gives 0x3C00, half-precision 1.0.
    ax += 0xC8000FFFu + odd;  // rebias the exponent (-112 << 23) and round to nearest even
    return sign | static_cast<uint16_t>(ax >> 13);
}

void rows_to_wire(const float* in, uint64_t count, bool f16, uint8_t* out) {
    if (count == 0) return;  // no rows: either pointer may be null (memcpy must not see it)
    if (!f16) {
        std::memcpy(out, in, count * sizeof(float));
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const uint16_t h = f32_to_f16_rne(in[i]);
        // Half values go out low byte first on any host; the f32 path copies the floats as they
        // lie in memory.
        out[2 * i] = static_cast<uint8_t>(h);
        out[2 * i + 1] = static_cast<uint8_t>(h >> 8);
    }
}

void rows_from_wire(const uint8_t* in, uint64_t count, bool f16, float* out) {
    if (count == 0) return;
    if (!f16) {
        std::memcpy(out, in, count * sizeof(float));
        return;
    }
    for (uint64_t i = 0; i < count; ++i) out[i] = f16_to_f32(static_cast<uint16_t>(in[2 * i] | in[2 * i + 1] << 8));
}

ModelFingerprint link_model_id_of(std::span<const uint8_t> bytes, uint64_t data_offset) {
    static constexpr std::string_view kLabel = "orvo-link model v1";
    constexpr uint64_t kWindow = 65536;
    const uint64_t S = bytes.size();
    const uint64_t D = data_offset;
    Blake2s h;
    h.update({reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()});
    uint8_t size[8];
    put_u64(size, S);
    h.update(size);
    // A data offset past the file's end is clamped, so the whole file is hashed here and no
    // windows follow.
    h.update(bytes.first(std::min(S, D)));
    if (S > D) {
        const uint64_t R = S - D;
        // Window i starts i steps of (R - 65536) / 15 into the data: with R = 65686 the step is
        // 10, the windows start at D, D+10, ..., D+150, and the last ends at the file's end. Data
        // that fits in one window is hashed whole, sixteen times.
        for (uint64_t i = 0; i < 16; ++i) {
            if (R <= kWindow) h.update(bytes.subspan(D, R));
            else h.update(bytes.subspan(D + i * ((R - kWindow) / 15), kWindow));
        }
    }
    return h.finish();
}

ModelFingerprint link_model_id(const GgufFile& file) { return link_model_id_of(file.mapping.bytes(), file.data_offset); }

}  // namespace orvo

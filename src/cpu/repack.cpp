/*
 * Turns quantized weight rows into the four-row group layout that repack.h describes. For each
 * type, `geometry` supplies the block shift, plain block size and group block size. `repack_x4`
 * walks every (group, block) pair and hands the four source blocks to `repack_group_block`, which
 * interleaves them into one group block. `make_repacked_copy` sizes an aligned buffer with
 * `repacked_size` and fills it with every whole row group.
 */
#include "cpu/repack.h"

#include <cstring>

#include "cpu/f16.h"

namespace orvo {

namespace {

// Per-type constants that drive both sizing and addressing.
struct RepackGeometry {
    uint64_t shift;       // log2 of values per block
    uint64_t plain;       // plain block bytes
    uint64_t group;       // group block bytes
};

// Returns false for types without a repacked layout, so callers can treat that as "nothing to do".
bool geometry(GgufTensorType type, RepackGeometry& g) {
    switch (type) {
        case GgufTensorType::Q4_0: g = {5, 18, 80}; return true;
        case GgufTensorType::Q5_0: g = {5, 22, 96}; return true;
        case GgufTensorType::Q8_0: g = {5, 34, 144}; return true;
        case GgufTensorType::Q4_K: g = {8, 144, 592}; return true;
        case GgufTensorType::Q5_K: g = {8, 176, 720}; return true;
        case GgufTensorType::Q6_K: g = {8, 210, 1104}; return true;
        default: return false;
    }
}

void put_f32(uint8_t* dst, float v) { std::memcpy(dst, &v, 4); }

// Shared Q4_K/Q5_K part: f16 d and dmin, the eight 6-bit scales and mins unpacked one per byte,
// then the 128 quant bytes in 8-byte chunks. qs_offset is where a row's quant bytes start: 16 for
// Q4_K, 48 for Q5_K, after its 32 high-bit bytes.
void repack_kquant_common(const uint8_t* const src[4], uint8_t* G, uint64_t qs_offset) {
    for (int r = 0; r < 4; ++r) {
        const uint8_t* s = src[r];
        std::memcpy(G + 2 * r, s, 2);
        std::memcpy(G + 8 + 2 * r, s + 2, 2);
        const uint8_t* p = s + 4;
        for (int j = 0; j < 8; ++j) {
            uint8_t sc, m;
            // Scales and mins 0..3 are the low 6 bits of bytes 0..3 and 4..7. For 4..7, the low 4
            // bits come from a nibble of bytes 8..11 and the top 2 bits from bits 6..7 of bytes
            // 0..3 (scale) or 4..7 (min).
            if (j < 4) {
                sc = p[j] & 63;
                m = p[j + 4] & 63;
            } else {
                sc = uint8_t((p[j + 4] & 15) | ((p[j - 4] >> 6) << 4));
                m = uint8_t((p[j + 4] >> 4) | ((p[j] >> 6) << 4));
            }
            G[16 + 4 * j + r] = sc;
            G[48 + 4 * j + r] = m;
        }
        for (int c = 0; c < 16; ++c) std::memcpy(G + 80 + 32 * c + 8 * r, s + qs_offset + 8 * c, 8);
    }
}

void repack_group_block(GgufTensorType type, const uint8_t* const src[4], uint8_t* G) {
    switch (type) {
        case GgufTensorType::Q4_0:
            for (int r = 0; r < 4; ++r) {
                // Q4_0 keeps its f16 scale widened to f32; its 16 nibble bytes become two 8-byte
                // chunks.
                put_f32(G + 4 * r, load_f16(src[r]));
                std::memcpy(G + 16 + 8 * r, src[r] + 2, 8);
                std::memcpy(G + 48 + 8 * r, src[r] + 10, 8);
            }
            break;
        case GgufTensorType::Q5_0:
            for (int r = 0; r < 4; ++r) {
                put_f32(G + 4 * r, load_f16(src[r]));
                std::memcpy(G + 16 + 8 * r, src[r] + 6, 8);
                std::memcpy(G + 48 + 8 * r, src[r] + 14, 8);
                // The four high-bit bytes of Q5_0 (plain offset 2) are stored byte j of row r at
                // 80 + 4j + r.
                for (int j = 0; j < 4; ++j) G[80 + 4 * j + r] = src[r][2 + j];
            }
            break;
        case GgufTensorType::Q8_0:
            for (int r = 0; r < 4; ++r) {
                // Q8_0's 32 int8 values become four 8-byte chunks per row.
                put_f32(G + 4 * r, load_f16(src[r]));
                for (int c = 0; c < 4; ++c) std::memcpy(G + 16 + 32 * c + 8 * r, src[r] + 2 + 8 * c, 8);
            }
            break;
        case GgufTensorType::Q4_K: repack_kquant_common(src, G, 16); break;
        case GgufTensorType::Q5_K:
            repack_kquant_common(src, G, 48);
            for (int r = 0; r < 4; ++r) {
                const uint8_t* qh = src[r] + 16;
                for (int j = 0; j < 8; ++j)
                    for (int s = 0; s < 4; ++s) {
                        uint8_t byte = 0;
                        // Transposes the 32 high-bit bytes: output byte (j, s) gathers bit j of
                        // bytes 8s..8s+7, so bit i is the fifth bit of value 32j + 8s + i.
                        for (int i = 0; i < 8; ++i) byte |= uint8_t(((qh[8 * s + i] >> j) & 1) << i);
                        G[592 + 16 * j + 4 * s + r] = byte;
                    }
            }
            break;
        case GgufTensorType::Q6_K: {
            // Q6_K is first decoded into 256 signed values per row (low nibble from ql, two bits
            // from qh, minus 32). Chunking then works on natural value order.
            uint8_t vals[4][256];
            for (int r = 0; r < 4; ++r) {
                const uint8_t* s = src[r];
                put_f32(G + 4 * r, load_f16(s + 208));
                for (int j = 0; j < 16; ++j) G[16 + 4 * j + r] = s[192 + j];
                for (int h = 0; h < 2; ++h) {
                    const uint8_t* ql = s + 64 * h;
                    const uint8_t* qh = s + 128 + 32 * h;
                    uint8_t* v = vals[r] + 128 * h;
                    for (int l = 0; l < 32; ++l) {
                        v[l] = uint8_t(((ql[l] & 15) | ((qh[l] & 3) << 4)) - 32);
                        v[l + 32] = uint8_t(((ql[l + 32] & 15) | (((qh[l] >> 2) & 3) << 4)) - 32);
                        v[l + 64] = uint8_t(((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32);
                        v[l + 96] = uint8_t(((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32);
                    }
                }
            }
            for (int c = 0; c < 32; ++c)
                for (int r = 0; r < 4; ++r) std::memcpy(G + 80 + 32 * c + 8 * r, vals[r] + 8 * c, 8);
            break;
        }
        default: break;
    }
}

}  // namespace

// Example: 4096 x 4096 Q4_K gives 1024 groups x 16 blocks x 592 bytes. Leftover rows (rows % 4)
// and partial blocks are dropped by the shifts.
uint64_t repacked_size(const WeightMatrix& W) {
    RepackGeometry g;
    if (!geometry(W.type, g)) return 0;
    return (W.rows >> 2) * (W.cols >> g.shift) * g.group;
}

void repack_x4(const WeightMatrix& W, uint8_t* dst, uint64_t g0, uint64_t g1) {
    RepackGeometry geo;
    if (!geometry(W.type, geo)) return;
    const uint64_t nb = W.cols >> geo.shift;
    if (g0 >= g1 || nb == 0) return;
    for (uint64_t g = g0; g < g1; ++g)
        for (uint64_t b = 0; b < nb; ++b) {
            const uint8_t* src[4];
            // Row 4g + r starts at row_bytes strides; block b of it sits b plain blocks in.
            for (uint64_t r = 0; r < 4; ++r) src[r] = W.data + (4 * g + r) * W.row_bytes + b * geo.plain;
            repack_group_block(W.type, src, dst + (g * nb + b) * geo.group);
        }
}

Result<RepackedCopy> make_repacked_copy(const WeightMatrix& W) {
    const uint64_t size = repacked_size(W);
    if (size == 0) return fail(EngineError::Unsupported);
    // aligned_alloc wants a size that is a multiple of the alignment, so 80 bytes becomes 128.
    const uint64_t rounded = (size + 63) & ~uint64_t(63);
    void* p = std::aligned_alloc(64, rounded);
    if (p == nullptr) return fail(EngineError::OutOfMemory);
    RepackedCopy copy;
    copy.bytes.reset(static_cast<uint8_t*>(p));
    copy.size = size;
    repack_x4(W, copy.bytes.get(), 0, W.rows / 4);
    return copy;
}

}  // namespace orvo

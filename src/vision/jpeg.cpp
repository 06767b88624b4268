// Sequential Huffman JPEG decoding: markers and table segments, the frame header, scans with
// restart intervals, the integer inverse DCT, fancy chroma upsampling and fixed-point
// YCbCr -> RGB conversion.

#include "vision/jpeg.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace orvo {

namespace {

constexpr uint8_t kNoMarker = 0xFF;

// Blocks an image may lack data for beyond the blocks its data gave (a 1024 x 1024 grey
// frame's worth): decoding follows the compressed bytes, not the frame size a header declares.
constexpr uint64_t kBlocksWithoutData = 16384;

struct FreeBytes {
    void operator()(uint8_t* p) const { std::free(p); }
};

// Coefficient order of the entropy-coded data -> natural (row-major) block positions, with 15
// extra entries of 63 so that a run overshooting position 63 in corrupt data stays inside.
constexpr uint8_t kNatural[64 + 15] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,
    6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31,
    39, 46, 53, 60, 61, 54, 47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

struct HuffmanTable {
    uint32_t maxcode[18];  // one more than the largest code of each length, left-aligned to 16 bits
    int32_t delta[17];     // added to a code of length j to get its symbol index
    uint16_t code[256];
    int16_t fast_ac[512];  // AC tables: value * 256 + run * 16 + total bits, for 9-bit prefixes
    uint8_t fast[512];     // symbol index of a 9-bit prefix; 255 when longer
    uint8_t values[256];
    uint8_t size[257];     // code length per symbol index, 0-terminated
    bool defined;
};

struct Component {
    uint64_t h = 0, v = 0;      // sampling factors
    uint64_t tq = 0;            // quantisation table
    uint64_t td = 0, ta = 0;    // DC and AC Huffman tables of the current scan
    uint64_t x = 0, y = 0;      // samples across and down
    uint64_t w2 = 0, h2 = 0;    // plane size (whole MCUs)
    std::unique_ptr<uint8_t[], FreeBytes> plane;  // w2 x h2 samples, zero-filled
    int32_t dc_pred = 0;
    uint8_t id = 0;
};

struct Decoder {
    uint64_t max_pixels = kMaxJpegPixels;  // largest frame accepted
    std::span<const uint8_t> in;
    uint64_t pos = 0;
    uint32_t bits = 0;  // next bits, left-aligned
    int32_t nbits = 0;
    uint8_t marker = kNoMarker;  // pending marker
    bool marker_hit = false;     // the bit reader has met a marker
    int32_t pad = 0;             // zero bits appended after the data ended (the buffer's low end)
    uint64_t blocks_data = 0;    // blocks of the frame decoded from entropy-coded data
    uint64_t blocks_zeros = 0;   // blocks started after the data had ended: decoded from zeros
    Component comp[4];
    uint64_t width = 0, height = 0;
    int ncomp = 0;
    uint64_t hmax = 1, vmax = 1;
    uint64_t mcux = 0, mcuy = 0;
    uint64_t restart_interval = 0;
    int rgb_ids = 0;
    int scan_n = 0;
    int order[4] = {};
    uint8_t coded = 0;  // components an earlier scan of the frame has coded (bit per index)
    int64_t todo = 0;
    HuffmanTable dc[4] = {};
    HuffmanTable ac[4] = {};
    int adobe_transform = -1;
    uint16_t quant[4][64] = {};
    bool quant_defined[4] = {};
    bool jfif = false;

    bool at_end() const { return pos >= in.size(); }
    // Bytes at or past the end read as 0 and do not move the position.
    uint8_t get8() {
        if (pos >= in.size()) return 0;
        return in[pos++];
    }
    uint32_t get16() {
        uint32_t hi = get8();
        return hi << 8 | get8();
    }
    // Skipping has no bound: past the end every read gives 0.
    void skip(uint64_t n) { pos = n > UINT64_MAX - pos ? UINT64_MAX : pos + n; }
};

// ---------------------------------------------------------------------------- markers

uint8_t next_marker(Decoder& z) {
    if (z.marker != kNoMarker) {
        uint8_t m = z.marker;
        z.marker = kNoMarker;
        return m;
    }
    uint8_t c = z.get8();
    if (c != 0xFF) return kNoMarker;
    while (c == 0xFF) {
        if (z.at_end()) return 0;
        c = z.get8();
    }
    return c;
}

bool build_huffman(HuffmanTable& h, const int* count) {
    int k = 0;
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < count[i]; ++j) {
            if (k >= 256) return false;
            h.size[k++] = static_cast<uint8_t>(i + 1);
        }
    }
    h.size[k] = 0;
    uint32_t code = 0;
    k = 0;
    for (int j = 1; j <= 16; ++j) {
        h.delta[j] = k - static_cast<int32_t>(code);
        if (h.size[k] == j) {
            while (h.size[k] == j) h.code[k++] = static_cast<uint16_t>(code++);
            if (code - 1 >= (1u << j)) return false;
        }
        h.maxcode[j] = code << (16 - j);
        code <<= 1;
    }
    h.maxcode[17] = 0xFFFFFFFFu;
    std::memset(h.fast, 255, sizeof h.fast);
    for (int i = 0; i < k; ++i) {
        const int s = h.size[i];
        if (s <= 9) {
            const int c = h.code[i] << (9 - s);
            const int m = 1 << (9 - s);
            for (int j = 0; j < m; ++j) h.fast[c + j] = static_cast<uint8_t>(i);
        }
    }
    return true;
}

void build_fast_ac(HuffmanTable& h) {
    for (int i = 0; i < 512; ++i) {
        const uint8_t fast = h.fast[i];
        h.fast_ac[i] = 0;
        if (fast == 255) continue;
        const int rs = h.values[fast];
        const int run = (rs >> 4) & 15;
        const int magbits = rs & 15;
        const int len = h.size[fast];
        if (magbits == 0 || len + magbits > 9) continue;
        int k = ((i << len) & 511) >> (9 - magbits);
        if (k < (1 << (magbits - 1))) k += static_cast<int>(~0u << magbits) + 1;
        if (k >= -128 && k <= 127) h.fast_ac[i] = static_cast<int16_t>(k * 256 + run * 16 + len + magbits);
    }
}

// One table or skipped segment. False: refused.
bool process_marker(Decoder& z, uint8_t m) {
    switch (m) {
        case 0xC4: {  // DHT
            int64_t L = static_cast<int64_t>(z.get16()) - 2;
            while (L > 0) {
                const uint8_t q = z.get8();
                const int tc = q >> 4, th = q & 15;
                if (q > 31 || th > 3) return false;
                int count[16];
                int n = 0;
                for (int i = 0; i < 16; ++i) {
                    count[i] = z.get8();
                    n += count[i];
                }
                if (n > 256) return false;
                HuffmanTable& h = tc == 0 ? z.dc[th] : z.ac[th];
                h.defined = false;
                if (!build_huffman(h, count)) return false;
                for (int i = 0; i < n; ++i) h.values[i] = z.get8();
                if (tc != 0) build_fast_ac(h);
                h.defined = true;
                L -= 17 + n;
            }
            return L == 0;
        }
        case 0xDB: {  // DQT
            int64_t L = static_cast<int64_t>(z.get16()) - 2;
            while (L > 0) {
                const uint8_t q = z.get8();
                const int p = q >> 4, t = q & 15;
                if (q > 31 || t > 3) return false;
                for (int i = 0; i < 64; ++i)
                    z.quant[t][kNatural[i]] = static_cast<uint16_t>(p ? z.get16() : z.get8());
                z.quant_defined[t] = true;
                L -= p ? 129 : 65;
            }
            return L == 0;
        }
        case 0xDD:  // DRI
            if (z.in.size() - std::min<uint64_t>(z.pos, z.in.size()) < 2) return false;
            if (z.get16() != 4) return false;
            z.restart_interval = z.get16();
            return true;
        default:
            break;
    }
    if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
        const uint32_t L = z.get16();
        if (L < 2) return false;
        if (m == 0xE0 && L >= 7) {
            static constexpr uint8_t tag[5] = {0x4A, 0x46, 0x49, 0x46, 0x00};
            bool ok = true;
            for (uint8_t t : tag)
                if (z.get8() != t) ok = false;
            if (ok) z.jfif = true;
            z.skip(L - 7);
            return true;
        }
        if (m == 0xEE && L >= 14) {
            static constexpr uint8_t tag[6] = {0x41, 0x64, 0x6F, 0x62, 0x65, 0x00};
            bool ok = true;
            for (uint8_t t : tag)
                if (z.get8() != t) ok = false;
            if (ok) {
                z.get8();   // version
                z.get16();  // flags 0
                z.get16();  // flags 1
                z.adobe_transform = z.get8();
                z.skip(L - 14);
            } else {
                z.skip(L - 8);
            }
            return true;
        }
        z.skip(L - 2);
        return true;
    }
    return false;
}

// Frame header: sizes, components, sampling factors and the zero-filled planes.
bool parse_sof(Decoder& z) {
    const uint32_t Lf = z.get16();
    if (Lf < 11) return false;
    if (z.get8() != 8) return false;
    z.height = z.get16();
    if (z.height == 0) return false;
    z.width = z.get16();
    if (z.width == 0) return false;
    const int c = z.get8();
    if (c != 1 && c != 3) return false;
    if (Lf != 8u + 3u * static_cast<uint32_t>(c)) return false;
    z.ncomp = c;
    static constexpr uint8_t rgb[3] = {'R', 'G', 'B'};
    for (int i = 0; i < c; ++i) {
        Component& k = z.comp[i];
        k.id = z.get8();
        if (c == 3 && k.id == rgb[i]) ++z.rgb_ids;
        const uint8_t hv = z.get8();
        k.h = hv >> 4;
        k.v = hv & 15;
        if (k.h < 1 || k.h > 4 || k.v < 1 || k.v > 4) return false;
        k.tq = z.get8();
        if (k.tq > 3) return false;
    }
    for (int i = 0; i < c; ++i) {
        if (z.comp[i].h > z.hmax) z.hmax = z.comp[i].h;
        if (z.comp[i].v > z.vmax) z.vmax = z.comp[i].v;
    }
    for (int i = 0; i < c; ++i)
        if (z.hmax % z.comp[i].h != 0 || z.vmax % z.comp[i].v != 0) return false;
    // Refuse oversized frames before anything is allocated.
    if (z.width * z.height > z.max_pixels) return false;
    z.mcux = (z.width + 8 * z.hmax - 1) / (8 * z.hmax);
    z.mcuy = (z.height + 8 * z.vmax - 1) / (8 * z.vmax);
    for (int i = 0; i < c; ++i) {
        Component& k = z.comp[i];
        k.x = (k.h * z.width + z.hmax - 1) / z.hmax;
        k.y = (k.v * z.height + z.vmax - 1) / z.vmax;
        k.w2 = k.h * z.mcux * 8;
        k.h2 = k.v * z.mcuy * 8;
        // Fresh zero pages for the large planes: the rows of a frame that is refused for
        // lack of data cost no memory.
        k.plane.reset(static_cast<uint8_t*>(std::calloc(k.w2 * k.h2, 1)));
        if (!k.plane) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------- entropy data

// After the data has ended (a marker met, or the input used up) zero bits are appended; `pad`
// counts them. They sit below any data bits still buffered, so the buffer holds
// min(pad, nbits) appended bits.
void fill_bits(Decoder& z) {
    z.pad = std::min(z.pad, z.nbits);
    while (z.nbits <= 24) {
        uint32_t b = 0;
        if (z.marker_hit || z.at_end()) {
            z.pad += 8;
        } else {
            b = z.get8();
            if (b == 0xFF && !z.at_end()) {
                uint8_t c = z.get8();
                while (c == 0xFF) c = z.get8();
                if (c != 0) {
                    z.marker = c;
                    z.marker_hit = true;
                    return;
                }
            }
        }
        z.bits |= b << (24 - z.nbits);
        z.nbits += 8;
    }
}

// One Huffman symbol, or -1 when the bits are no valid code.
int huff_decode(Decoder& z, const HuffmanTable& h) {
    if (z.nbits < 16) fill_bits(z);
    const int c = h.fast[z.bits >> 23];
    if (c != 255) {
        const int s = h.size[c];
        if (s > z.nbits) return -1;
        z.bits <<= s;
        z.nbits -= s;
        return h.values[c];
    }
    const uint32_t temp = z.bits >> 16;
    int k = 10;
    while (temp >= h.maxcode[k]) ++k;
    if (k == 17) {
        z.nbits -= 16;
        return -1;
    }
    if (k > z.nbits) return -1;
    const int64_t index = static_cast<int64_t>((z.bits >> (32 - k)) & ((1u << k) - 1)) + h.delta[k];
    if (index < 0 || index > 255) return -1;
    z.bits <<= k;
    z.nbits -= k;
    return h.values[index];
}

// n raw bits (1 to 15) as a signed value; 0 (nothing consumed) when the bits are not there.
int32_t get_bits(Decoder& z, int n) {
    if (z.nbits < n) fill_bits(z);
    if (z.nbits < n) return 0;
    const bool positive = (z.bits >> 31) != 0;
    const int32_t v = static_cast<int32_t>(z.bits >> (32 - n));
    z.bits <<= n;
    z.nbits -= n;
    return positive ? v : v + static_cast<int32_t>(~0u << n) + 1;
}

// Counts a block as decoded from data or from zeros (nothing but appended zero bits left when
// it starts). A file cut near its end still decodes, its last blocks from zeros; once the blocks
// from zeros outnumber the blocks from data by more than kBlocksWithoutData the image is
// refused (false) instead of decoding the rest of a frame that no data describes.
bool count_block(Decoder& z) {
    const bool data_left = z.nbits > z.pad || !(z.marker_hit || z.at_end());
    if (data_left) {
        ++z.blocks_data;
        return true;
    }
    ++z.blocks_zeros;
    return z.blocks_zeros <= z.blocks_data + kBlocksWithoutData;
}

// At the end of decoding: the blocks of the frame not decoded from data (decoded from zeros,
// or reached by no scan) may outnumber those decoded from data by at most kBlocksWithoutData.
bool enough_data(const Decoder& z) {
    uint64_t needed = 0;
    for (int i = 0; i < z.ncomp; ++i) needed += (z.comp[i].x + 7) / 8 * ((z.comp[i].y + 7) / 8);
    return needed - std::min(needed, z.blocks_data) <= z.blocks_data + kBlocksWithoutData;
}

inline int16_t low16(uint32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

// One 8x8 block of dequantised coefficients in natural order. False: invalid data.
bool decode_block(Decoder& z, int16_t* data, Component& k) {
    const HuffmanTable& hdc = z.dc[k.td];
    const HuffmanTable& hac = z.ac[k.ta];
    const uint16_t* q = z.quant[k.tq];
    std::memset(data, 0, 64 * sizeof(int16_t));
    if (z.nbits < 16) fill_bits(z);
    if (!count_block(z)) return false;
    const int t = huff_decode(z, hdc);
    if (t < 0 || t > 15) return false;
    const int32_t diff = t ? get_bits(z, t) : 0;
    k.dc_pred = static_cast<int32_t>(static_cast<uint32_t>(k.dc_pred) + static_cast<uint32_t>(diff));
    data[0] = low16(static_cast<uint32_t>(k.dc_pred) * q[0]);
    int pos = 1;
    do {
        if (z.nbits < 16) fill_bits(z);
        const int r = hac.fast_ac[z.bits >> 23];
        if (r != 0) {
            pos += (r >> 4) & 15;
            const int s = r & 15;
            if (s > z.nbits) return false;
            z.bits <<= s;
            z.nbits -= s;
            const int zig = kNatural[pos++];
            data[zig] = low16(static_cast<uint32_t>((r >> 8) * q[zig]));
        } else {
            const int rs = huff_decode(z, hac);
            if (rs < 0) return false;
            const int s = rs & 15, run = rs >> 4;
            if (s == 0) {
                if (rs != 0xF0) break;
                pos += 16;
            } else {
                pos += run;
                const int zig = kNatural[pos++];
                data[zig] = low16(static_cast<uint32_t>(get_bits(z, s) * q[zig]));
            }
        }
    } while (pos < 64);
    return true;
}

// ---------------------------------------------------------------------------- inverse DCT

// The arithmetic wraps like 32-bit two's complement (corrupt coefficients may overflow).
struct Idct1d {
    uint32_t x0, x1, x2, x3, t0, t1, t2, t3;
    Idct1d(int32_t s0, int32_t s1, int32_t s2, int32_t s3, int32_t s4, int32_t s5, int32_t s6, int32_t s7) {
        auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
        uint32_t p1 = (u(s2) + u(s6)) * 2217u;
        const uint32_t e2 = p1 - u(s6) * 7567u;
        const uint32_t e3 = p1 + u(s2) * 3135u;
        const uint32_t e0 = (u(s0) + u(s4)) * 4096u;
        const uint32_t e1 = (u(s0) - u(s4)) * 4096u;
        x0 = e0 + e3;
        x3 = e0 - e3;
        x1 = e1 + e2;
        x2 = e1 - e2;
        uint32_t a = u(s7), b = u(s5), c = u(s3), d = u(s1);
        uint32_t p3 = a + c, p4 = b + d;
        p1 = a + d;
        uint32_t p2 = b + c;
        const uint32_t p5 = (p3 + p4) * 4816u;
        a *= 1223u;
        b *= 8410u;
        c *= 12586u;
        d *= 6149u;
        p1 = p5 - p1 * 3685u;
        p2 = p5 - p2 * 10497u;
        p3 = 0u - p3 * 8034u;
        p4 = 0u - p4 * 1597u;
        t3 = d + p1 + p4;
        t2 = c + p2 + p3;
        t1 = b + p2 + p4;
        t0 = a + p1 + p3;
    }
};

inline int32_t sar(uint32_t v, int n) { return static_cast<int32_t>(v) >> n; }

inline uint8_t clamp255(int32_t v) {
    if (static_cast<uint32_t>(v) > 255) return v < 0 ? 0 : 255;
    return static_cast<uint8_t>(v);
}

void idct_block(uint8_t* out, uint64_t stride, const int16_t* d) {
    int32_t v[64];
    for (int i = 0; i < 8; ++i) {
        const int16_t* s = d + i;
        if (s[8] == 0 && s[16] == 0 && s[24] == 0 && s[32] == 0 && s[40] == 0 && s[48] == 0 && s[56] == 0) {
            const int32_t dc = static_cast<int32_t>(static_cast<uint32_t>(s[0]) * 4u);
            for (int k = 0; k < 8; ++k) v[i + 8 * k] = dc;
            continue;
        }
        Idct1d t(s[0], s[8], s[16], s[24], s[32], s[40], s[48], s[56]);
        t.x0 += 512;
        t.x1 += 512;
        t.x2 += 512;
        t.x3 += 512;
        v[i] = sar(t.x0 + t.t3, 10);
        v[56 + i] = sar(t.x0 - t.t3, 10);
        v[8 + i] = sar(t.x1 + t.t2, 10);
        v[48 + i] = sar(t.x1 - t.t2, 10);
        v[16 + i] = sar(t.x2 + t.t1, 10);
        v[40 + i] = sar(t.x2 - t.t1, 10);
        v[24 + i] = sar(t.x3 + t.t0, 10);
        v[32 + i] = sar(t.x3 - t.t0, 10);
    }
    for (int r = 0; r < 8; ++r) {
        const int32_t* s = v + 8 * r;
        Idct1d t(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
        constexpr uint32_t bias = 65536u + (128u << 17);
        t.x0 += bias;
        t.x1 += bias;
        t.x2 += bias;
        t.x3 += bias;
        uint8_t* o = out + r * stride;
        o[0] = clamp255(sar(t.x0 + t.t3, 17));
        o[7] = clamp255(sar(t.x0 - t.t3, 17));
        o[1] = clamp255(sar(t.x1 + t.t2, 17));
        o[6] = clamp255(sar(t.x1 - t.t2, 17));
        o[2] = clamp255(sar(t.x2 + t.t1, 17));
        o[5] = clamp255(sar(t.x2 - t.t1, 17));
        o[3] = clamp255(sar(t.x3 + t.t0, 17));
        o[4] = clamp255(sar(t.x3 - t.t0, 17));
    }
}

// ---------------------------------------------------------------------------- scans

bool scan_header(Decoder& z) {
    const uint32_t Ls = z.get16();
    if (z.at_end()) return false;
    const int ns = z.get8();
    if (ns < 1 || ns > 4 || ns > z.ncomp) return false;
    if (Ls != 6u + 2u * static_cast<uint32_t>(ns)) return false;
    for (int i = 0; i < ns; ++i) {
        const uint8_t id = z.get8();
        const uint8_t q = z.get8();
        int which = -1;
        for (int c = 0; c < z.ncomp; ++c)
            if (z.comp[c].id == id) {
                which = c;
                break;
            }
        if (which < 0) return false;
        // A sequential frame codes each component in exactly one scan: a second scan of a
        // component (or the same component twice in one scan) would decode the whole plane
        // again, so a few bytes of repeated scan headers could cost a full frame each.
        if (z.coded & (1u << which)) return false;
        z.coded = static_cast<uint8_t>(z.coded | (1u << which));
        z.order[i] = which;
        if (q > 63 || (q & 15) > 3) return false;
        Component& k = z.comp[which];
        k.td = q >> 4;
        k.ta = q & 15;
        // A scan may only use tables that a segment has defined.
        if (!z.dc[k.td].defined || !z.ac[k.ta].defined || !z.quant_defined[k.tq]) return false;
    }
    if (z.get8() != 0) return false;  // Ss
    z.get8();                         // Se
    if (z.get8() != 0) return false;  // Ah/Al
    z.scan_n = ns;
    z.bits = 0;
    z.nbits = 0;
    z.marker = kNoMarker;
    z.marker_hit = false;
    z.pad = 0;
    for (auto& c : z.comp) c.dc_pred = 0;
    z.todo = z.restart_interval ? static_cast<int64_t>(z.restart_interval) : 2147483647;
    return true;
}

enum class Step { next, scan_done };

// Restart handling after a block (non-interleaved) or an MCU (interleaved).
Step after_unit(Decoder& z) {
    if (--z.todo > 0) return Step::next;
    if (z.nbits < 24) fill_bits(z);
    if (z.marker < 0xD0 || z.marker > 0xD7) return Step::scan_done;
    z.bits = 0;
    z.nbits = 0;
    z.marker = kNoMarker;
    z.marker_hit = false;
    z.pad = 0;
    for (auto& c : z.comp) c.dc_pred = 0;
    z.todo = z.restart_interval ? static_cast<int64_t>(z.restart_interval) : 2147483647;
    return Step::next;
}

// The entropy-coded data of one scan. False: invalid data (the decode fails).
bool decode_scan(Decoder& z) {
    alignas(16) int16_t data[64];
    if (z.scan_n == 1) {
        Component& k = z.comp[z.order[0]];
        const uint64_t across = (k.x + 7) / 8, down = (k.y + 7) / 8;
        for (uint64_t j = 0; j < down; ++j)
            for (uint64_t i = 0; i < across; ++i) {
                if (!decode_block(z, data, k)) return false;
                idct_block(k.plane.get() + 8 * j * k.w2 + 8 * i, k.w2, data);
                if (after_unit(z) == Step::scan_done) return true;
            }
        return true;
    }
    for (uint64_t j = 0; j < z.mcuy; ++j)
        for (uint64_t i = 0; i < z.mcux; ++i) {
            for (int s = 0; s < z.scan_n; ++s) {
                Component& k = z.comp[z.order[s]];
                for (uint64_t y = 0; y < k.v; ++y)
                    for (uint64_t x = 0; x < k.h; ++x) {
                        if (!decode_block(z, data, k)) return false;
                        const uint64_t px = 8 * (i * k.h + x), py = 8 * (j * k.v + y);
                        idct_block(k.plane.get() + py * k.w2 + px, k.w2, data);
                    }
            }
            if (after_unit(z) == Step::scan_done) return true;
        }
    return true;
}

// After a scan: the next marker, skipping junk and one restart marker.
uint8_t marker_after_scan(Decoder& z) {
    if (z.marker == kNoMarker) {
        while (!z.at_end()) {
            if (z.in[z.pos] == 0xFF && z.pos + 1 < z.in.size()) {
                const uint8_t n = z.in[z.pos + 1];
                if (n != 0x00 && n != 0xFF) {
                    z.marker = n;
                    z.pos += 2;
                    break;
                }
            }
            ++z.pos;
        }
    }
    uint8_t m = next_marker(z);
    if (m >= 0xD0 && m <= 0xD7) m = next_marker(z);
    return m;
}

// ---------------------------------------------------------------------------- output

// One output row of a component from its near and far plane rows; returns the row.
const uint8_t* upsample(uint8_t* out, const uint8_t* near, const uint8_t* far, uint64_t w, uint64_t hs,
                        uint64_t vs) {
    if (hs == 1 && vs == 1) return near;
    if (hs == 1 && vs == 2) {
        for (uint64_t i = 0; i < w; ++i) out[i] = static_cast<uint8_t>((3 * near[i] + far[i] + 2) >> 2);
        return out;
    }
    if (hs == 2 && vs == 1) {
        const uint8_t* in = near;
        if (w == 1) {
            out[0] = out[1] = in[0];
            return out;
        }
        out[0] = in[0];
        out[1] = static_cast<uint8_t>((3 * in[0] + in[1] + 2) >> 2);
        uint64_t i = 1;
        for (; i < w - 1; ++i) {
            const int n = 3 * in[i] + 2;
            out[2 * i] = static_cast<uint8_t>((n + in[i - 1]) >> 2);
            out[2 * i + 1] = static_cast<uint8_t>((n + in[i + 1]) >> 2);
        }
        out[2 * i] = static_cast<uint8_t>((3 * in[w - 1] + in[w - 2] + 2) >> 2);
        out[2 * i + 1] = in[w - 1];
        return out;
    }
    if (hs == 2 && vs == 2) {
        if (w == 1) {
            out[0] = out[1] = static_cast<uint8_t>((3 * near[0] + far[0] + 2) >> 2);
            return out;
        }
        int t1 = 3 * near[0] + far[0];
        out[0] = static_cast<uint8_t>((t1 + 2) >> 2);
        for (uint64_t i = 1; i < w; ++i) {
            const int t0 = t1;
            t1 = 3 * near[i] + far[i];
            out[2 * i - 1] = static_cast<uint8_t>((3 * t0 + t1 + 8) >> 4);
            out[2 * i] = static_cast<uint8_t>((3 * t1 + t0 + 8) >> 4);
        }
        out[2 * w - 1] = static_cast<uint8_t>((t1 + 2) >> 2);
        return out;
    }
    for (uint64_t i = 0; i < w; ++i)
        for (uint64_t j = 0; j < hs; ++j) out[i * hs + j] = near[i];
    return out;
}

inline void ycbcr_to_rgb(uint8_t* o, int y, int cb, int cr) {
    const int32_t yf = (y << 20) + 524288;
    cr -= 128;
    cb -= 128;
    const int32_t r = yf + cr * 1470208;
    const int32_t g = yf - cr * 748800 + static_cast<int32_t>(static_cast<uint32_t>(-cb * 360960) & 0xFFFF0000u);
    const int32_t b = yf + cb * 1858048;
    o[0] = clamp255(r >> 20);
    o[1] = clamp255(g >> 20);
    o[2] = clamp255(b >> 20);
}

Image produce_image(Decoder& z) {
    Image img;
    img.width = z.width;
    img.height = z.height;
    img.pixels.resize(z.width * z.height * 3);
    struct Resampler {
        std::vector<uint8_t> line;
        const uint8_t* line0 = nullptr;
        const uint8_t* line1 = nullptr;
        uint64_t hs = 1, vs = 1, w_lores = 0, ystep = 0, ypos = 0;
    };
    Resampler res[3];
    const int n = z.ncomp;
    for (int k = 0; k < n; ++k) {
        Resampler& r = res[k];
        r.line.resize(z.width + 3);
        r.hs = z.hmax / z.comp[k].h;
        r.vs = z.vmax / z.comp[k].v;
        r.ystep = r.vs >> 1;
        r.w_lores = (z.width + r.hs - 1) / r.hs;
        r.line0 = r.line1 = z.comp[k].plane.get();
    }
    const bool rgb = n == 3 && (z.rgb_ids == 3 || (z.adobe_transform == 0 && !z.jfif));
    const uint8_t* rows[3] = {};
    for (uint64_t j = 0; j < z.height; ++j) {
        uint8_t* out = img.pixels.data() + j * z.width * 3;
        for (int k = 0; k < n; ++k) {
            Resampler& r = res[k];
            const bool bottom = r.ystep >= (r.vs >> 1);
            rows[k] = upsample(r.line.data(), bottom ? r.line1 : r.line0, bottom ? r.line0 : r.line1, r.w_lores,
                               r.hs, r.vs);
            if (++r.ystep >= r.vs) {
                r.ystep = 0;
                r.line0 = r.line1;
                if (++r.ypos < z.comp[k].y) r.line1 += z.comp[k].w2;
            }
        }
        if (n == 1) {
            for (uint64_t i = 0; i < z.width; ++i) out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = rows[0][i];
        } else if (rgb) {
            for (uint64_t i = 0; i < z.width; ++i) {
                out[3 * i] = rows[0][i];
                out[3 * i + 1] = rows[1][i];
                out[3 * i + 2] = rows[2][i];
            }
        } else {
            for (uint64_t i = 0; i < z.width; ++i) ycbcr_to_rgb(out + 3 * i, rows[0][i], rows[1][i], rows[2][i]);
        }
    }
    return img;
}

bool is_frame_marker(uint8_t m) { return m == 0xC0 || m == 0xC1 || m == 0xC2; }

// The whole decode; false for every refusal.
bool decode(Decoder& z, Image& out) {
    if (next_marker(z) != 0xD8) return false;
    uint8_t m = next_marker(z);
    while (!is_frame_marker(m)) {
        if (!process_marker(z, m)) return false;
        if (z.marker != kNoMarker) {
            m = z.marker;
            z.marker = kNoMarker;
            continue;
        }
        for (;;) {
            if (z.at_end()) return false;
            if (z.get8() == 0xFF) break;
        }
        uint8_t c = z.get8();
        while (c == 0xFF) c = z.get8();
        m = c;
    }
    if (m == 0xC2) return false;  // progressive
    if (!parse_sof(z)) return false;

    m = next_marker(z);
    for (;;) {
        if (m == 0xDA) {
            if (!scan_header(z)) return false;
            if (!decode_scan(z)) return false;
            m = marker_after_scan(z);
            continue;
        }
        if (m == 0xD9) break;
        if (m == 0xDC) {
            z.skip(4);
        } else if (!process_marker(z, m)) {
            break;  // what was decoded so far is the image
        }
        m = next_marker(z);
    }
    if (!enough_data(z)) return false;
    out = produce_image(z);
    return true;
}

}  // namespace

Result<Image> jpeg_decode(std::span<const uint8_t> bytes, uint64_t max_pixels) {
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return fail(EngineError::UnsupportedPlatform);
    try {
        auto z = std::make_unique<Decoder>();
        z->in = bytes;
        z->max_pixels = std::min(max_pixels, kMaxJpegPixels);
        Image img;
        if (!decode(*z, img)) return fail(EngineError::UnsupportedPlatform);
        return img;
    } catch (const std::bad_alloc&) {
        return fail(EngineError::UnsupportedPlatform);
    } catch (const std::length_error&) {
        return fail(EngineError::UnsupportedPlatform);
    }
}

}  // namespace orvo

/*
 * Converts GGUF tensor rows to f32 and multiplies dequantized weight matrices by activation
 * columns. dequantize_row handles element formats directly: f32 is copied, and f16 and bf16 are
 * decoded four at a time with a scalar tail. For block formats it picks a per-block scalar decoder
 * and walks blocks from the one holding `start`. matmul_dequant_rows takes rows in [r0, r1) and
 * activation columns in groups of 64, dequantizes up to 256 weights of a row at a time into a
 * stack buffer, and accumulates dot_f32 of that piece against each column. Output is column-major:
 * out[c * M + r].
 */
#include "cpu/dequant.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "cpu/block_unpack.h"
#include "cpu/f16.h"

namespace orvo {

namespace {

using kern::f16x4_to_f32;

void decode_f16(const uint8_t* p, float* out, uint64_t count) {
    uint64_t i = 0;
    for (; i + 4 <= count; i += 4)
        _mm_storeu_ps(out + i, f16x4_to_f32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 * i))));
    for (; i < count; ++i) out[i] = load_f16(p + 2 * i);
}

void decode_bf16(const uint8_t* p, float* out, uint64_t count) {
    uint64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 * i));
        // A bf16 value is the top half of an f32, so interleaving it above a zero half gives the
        // exact f32 bit pattern.
        _mm_storeu_ps(out + i, _mm_castsi128_ps(_mm_unpacklo_epi16(_mm_setzero_si128(), v)));
    }
    for (; i < count; ++i) {
        uint16_t b;
        std::memcpy(&b, p + 2 * i, 2);
        out[i] = bf16_to_f32(b);
    }
}

void block_q4_0(const uint8_t* b, float* y) {
    const float d = load_f16(b);
    for (int i = 0; i < 16; ++i) {
        // Byte i holds position i in its low nibble and 16 + i in its high nibble; for example
        // nibble 3 gives (3 - 8) * d = -5d.
        y[i] = float(int(b[2 + i] & 15) - 8) * d;
        y[i + 16] = float(int(b[2 + i] >> 4) - 8) * d;
    }
}
void block_q4_1(const uint8_t* b, float* y) {
    // Q4_1 is not centred: each value is n * d + m, with the f16 minimum m at byte 2 and the
    // quants starting at byte 4.
    const float d = load_f16(b), m = load_f16(b + 2);
    for (int i = 0; i < 16; ++i) {
        y[i] = float(b[4 + i] & 15) * d + m;
        y[i + 16] = float(b[4 + i] >> 4) * d + m;
    }
}
void block_q5_0(const uint8_t* b, float* y) {
    const float d = load_f16(b);
    uint32_t qh;
    std::memcpy(&qh, b + 2, 4);
    for (int i = 0; i < 16; ++i) {
        // The fifth bit of position i is bit i of the 32-bit qh word; for example nibble 5 with
        // its bit set gives 21 - 16 = 5.
        const int lo = (b[6 + i] & 15) | int(((qh >> i) & 1) << 4);
        const int hi = (b[6 + i] >> 4) | int(((qh >> (i + 16)) & 1) << 4);
        y[i] = float(lo - 16) * d;
        y[i + 16] = float(hi - 16) * d;
    }
}
void block_q5_1(const uint8_t* b, float* y) {
    const float d = load_f16(b), m = load_f16(b + 2);
    uint32_t qh;
    std::memcpy(&qh, b + 4, 4);
    for (int i = 0; i < 16; ++i) {
        const int lo = (b[8 + i] & 15) | int(((qh >> i) & 1) << 4);
        const int hi = (b[8 + i] >> 4) | int(((qh >> (i + 16)) & 1) << 4);
        y[i] = float(lo) * d + m;
        y[i + 16] = float(hi) * d + m;
    }
}
void block_q8_0(const uint8_t* b, float* y) {
    const float d = load_f16(b);
    for (int i = 0; i < 32; ++i) y[i] = float(int8_t(b[2 + i])) * d;
}

// Q4_K (fifth-bit bytes null) and Q5_K.
void block_q45_k(const uint8_t* b, const uint8_t* qh, const uint8_t* qs, float* y) {
    // Sub-block t reads the 32-byte run at 32 * (t >> 1): low nibbles for even t, high nibbles for
    // odd t. For Q5_K, bit t of qh[l] adds 16. Each value is v * sc * d - m * dmin.
    const float d = load_f16(b), dmin = load_f16(b + 2);
    for (int t = 0; t < 8; ++t) {
        int sc, m;
        kern::kquant_scale_min(b + 4, t, sc, m);
        const float fs = float(sc) * d, fm = float(m) * dmin;
        const uint8_t* q = qs + 32 * (t >> 1);
        const int shift = (t & 1) * 4;
        for (int l = 0; l < 32; ++l) {
            int v = (q[l] >> shift) & 15;
            if (qh) v += ((qh[l] >> t) & 1) << 4;
            y[32 * t + l] = float(v) * fs - fm;
        }
    }
}

// The 256 values come in two halves of 128. Each l fills positions l, l+32, l+64 and l+96 from the
// nibbles of ql[l] and ql[l+32] and the four 2-bit fields of qh[l]. There is one int8 scale per 16
// values, picked by is = l / 16.
void block_q6_k(const uint8_t* b, float* y) {
    const float d = load_f16(b + 208);
    const int8_t* sc = reinterpret_cast<const int8_t*>(b + 192);
    for (int h = 0; h < 2; ++h) {
        const uint8_t* ql = b + 64 * h;
        const uint8_t* qh = b + 128 + 32 * h;
        float* o = y + 128 * h;
        const int8_t* s = sc + 8 * h;
        for (int l = 0; l < 32; ++l) {
            const int is = l / 16;
            const int v0 = ((ql[l] & 15) | ((qh[l] & 3) << 4)) - 32;
            const int v1 = ((ql[l + 32] & 15) | (((qh[l] >> 2) & 3) << 4)) - 32;
            const int v2 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
            const int v3 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
            o[l] = float(v0) * (float(s[is]) * d);
            o[l + 32] = float(v1) * (float(s[is + 2]) * d);
            o[l + 64] = float(v2) * (float(s[is + 4]) * d);
            o[l + 96] = float(v3) * (float(s[is + 6]) * d);
        }
    }
}

}  // namespace

void dequantize_row(uint32_t type, const uint8_t* row, uint64_t start, float* out, uint64_t count) {
    // Nothing is touched for an empty range. Types outside the handled set fill out with zeros
    // instead of failing.
    if (count == 0) return;
    switch (type) {
        case 0: std::memcpy(out, row + 4 * start, 4 * count); return;
        case 1: decode_f16(row + 2 * start, out, count); return;
        case 30: decode_bf16(row + 2 * start, out, count); return;
        default: break;
    }
    const uint64_t bs = block_size_of(type), bb = block_bytes_of(type);
    void (*block32)(const uint8_t*, float*) = nullptr;
    switch (type) {
        case 2: block32 = block_q4_0; break;
        case 3: block32 = block_q4_1; break;
        case 6: block32 = block_q5_0; break;
        case 7: block32 = block_q5_1; break;
        case 8: block32 = block_q8_0; break;
        // These three types leave block32 null and go to the K-quant decoders below.
        case 12: case 13: case 14: break;
        default: std::fill(out, out + count, 0.0f); return;
    }
    uint64_t done = 0;
    // Decoding starts at block start / bs. The matmul passes start as a multiple of 256, which
    // both block sizes (32 and 256) divide.
    for (uint64_t blk = start / bs; done < count; ++blk) {
        const uint8_t* b = row + blk * bb;
        float tmp[256];
        // Whole blocks go straight to out; a short last block (count not a multiple of the
        // block size) is decoded aside and cut.
        float* y = (count - done >= bs) ? out + done : tmp;
        if (block32) block32(b, y);
        else if (type == 12) block_q45_k(b, nullptr, b + 16, y);
        else if (type == 13) block_q45_k(b, b + 16, b + 48, y);
        else block_q6_k(b, y);
        const uint64_t n = std::min(bs, count - done);
        if (y == tmp) std::memcpy(out + done, tmp, 4 * n);
        done += n;
    }
}

float dot_f32(const float* a, const float* b, uint64_t n) {
    // Below 32 values the sum runs in plain index order. Longer inputs use eight 4-lane
    // accumulators over 32-float chunks, fold them as S[v] + S[v+4], sum those 16 lanes left to
    // right, and then add the tail.
    if (n < 32) {
        float s = 0.0f;
        for (uint64_t i = 0; i < n; ++i) s = s + a[i] * b[i];
        return s;
    }
    __m128 S[8];
    for (int v = 0; v < 8; ++v) S[v] = _mm_setzero_ps();
    const uint64_t whole = n / 32;
    for (uint64_t k = 0; k < whole; ++k) {
        const float* pa = a + 32 * k;
        const float* pb = b + 32 * k;
        for (int v = 0; v < 8; ++v)
            S[v] = _mm_add_ps(S[v], _mm_mul_ps(_mm_loadu_ps(pa + 4 * v), _mm_loadu_ps(pb + 4 * v)));
    }
    alignas(16) float F[16];
    for (int v = 0; v < 4; ++v) _mm_store_ps(F + 4 * v, _mm_add_ps(S[v], S[v + 4]));
    float s = F[0];
    for (int l = 1; l < 16; ++l) s = s + F[l];
    for (uint64_t i = 32 * whole; i < n; ++i) s = s + a[i] * b[i];
    return s;
}

void matmul_dequant_rows(const WeightMatrix& W, const float* x, float* out, uint64_t N, uint64_t r0,
                         uint64_t r1) {
    if (N == 0 || r0 >= r1) return;
    const uint64_t M = W.rows, K = W.cols;
    // F32 rows need no decoding and are dotted whole against each column.
    if (W.type == GgufTensorType::F32) {
        for (uint64_t r = r0; r < r1; ++r) {
            const float* row = reinterpret_cast<const float*>(W.data + r * W.row_bytes);
            for (uint64_t c = 0; c < N; ++c) out[c * M + r] = dot_f32(row, x + c * K, K);
        }
        return;
    }
    const uint32_t type = uint32_t(W.type);
    // Groups of 64 columns bound acc. Each row is dequantized again for every group, so N = 130
    // decodes each row three times.
    for (uint64_t c0 = 0; c0 < N; c0 += 64) {
        const uint64_t nc = std::min<uint64_t>(64, N - c0);
        for (uint64_t r = r0; r < r1; ++r) {
            float acc[64];
            std::fill(acc, acc + nc, 0.0f);
            alignas(16) float buf[256];
            const uint8_t* row = W.data + r * W.row_bytes;
            for (uint64_t p = 0; p < K; p += 256) {
                // When K is not a multiple of 256 the last piece is shorter; for example K = 300
                // gives pieces of 256 and 44, and dequantize_row cuts the partial block.
                const uint64_t len = std::min<uint64_t>(256, K - p);
                dequantize_row(type, row, p, buf, len);
                for (uint64_t c = 0; c < nc; ++c) acc[c] = acc[c] + dot_f32(buf, x + (c0 + c) * K + p, len);
            }
            for (uint64_t c = 0; c < nc; ++c) out[(c0 + c) * M + r] = acc[c];
        }
    }
}

}  // namespace orvo

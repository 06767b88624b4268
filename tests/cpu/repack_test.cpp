#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "cpu/gemm_plain.h"
#include "cpu/kernels/gemm_x4.h"
#include "cpu/matmul.h"
#include "cpu/repack.h"
#include "matmul_ref.h"

namespace orvo {
namespace {

using T = GgufTensorType;

uint64_t group_size(T t) {
    switch (t) {
        case T::Q4_0: return 80;
        case T::Q5_0: return 96;
        case T::Q8_0: return 144;
        case T::Q4_K: return 592;
        case T::Q5_K: return 720;
        default: return 1104;
    }
}

float f32_at(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

// Checks group block (g, b) of the copy against the layout, value by value.
void check_group_block(T t, const WeightMatrix& W, const uint8_t* G, uint64_t g, uint64_t b) {
    const uint64_t bb = ref::block_bytes(t), bv = ref::block_values(t);
    for (int r = 0; r < 4; ++r) {
        const uint8_t* src = W.data + (4 * g + r) * W.row_bytes + b * bb;
        auto value = [&](int i) { return ref::raw_value(t, src, i); };
        switch (t) {
            case T::Q4_0:
            case T::Q5_0: {
                ASSERT_TRUE(ref::same_bits(f32_at(G + 4 * r), ref::half_at(src)));
                for (int c = 0; c < 2; ++c)
                    for (int k = 0; k < 8; ++k) {
                        const uint8_t byte = G[16 + 32 * c + 8 * r + k];
                        ASSERT_EQ(byte & 15, value(8 * c + k) & 15);
                        ASSERT_EQ(byte >> 4, value(16 + 8 * c + k) & 15);
                    }
                if (t == T::Q5_0) {
                    for (int j = 0; j < 4; ++j)
                        for (int i = 0; i < 8; ++i) ASSERT_EQ((G[80 + 4 * j + r] >> i) & 1, value(8 * j + i) >> 4);
                }
                break;
            }
            case T::Q8_0:
                ASSERT_TRUE(ref::same_bits(f32_at(G + 4 * r), ref::half_at(src)));
                for (int c = 0; c < 4; ++c)
                    for (int k = 0; k < 8; ++k) ASSERT_EQ(int8_t(G[16 + 32 * c + 8 * r + k]), value(8 * c + k));
                break;
            case T::Q4_K:
            case T::Q5_K:
                ASSERT_EQ(G[2 * r] | G[2 * r + 1] << 8, src[0] | src[1] << 8);
                ASSERT_EQ(G[8 + 2 * r] | G[9 + 2 * r] << 8, src[2] | src[3] << 8);
                for (int j = 0; j < 8; ++j) {
                    int sc, m;
                    ref::kscale(src + 4, j, sc, m);
                    ASSERT_EQ(G[16 + 4 * j + r], sc);
                    ASSERT_EQ(G[48 + 4 * j + r], m);
                }
                for (int c = 0; c < 16; ++c)
                    for (int k = 0; k < 8; ++k) {
                        const uint8_t byte = G[80 + 32 * c + 8 * r + k];
                        const int v = 64 * (c / 4) + 8 * (c % 4) + k;
                        ASSERT_EQ(byte & 15, value(v) & 15);
                        ASSERT_EQ(byte >> 4, value(v + 32) & 15);
                    }
                if (t == T::Q5_K) {
                    for (int j = 0; j < 8; ++j)
                        for (int s = 0; s < 4; ++s)
                            for (int i = 0; i < 8; ++i)
                                ASSERT_EQ((G[592 + 16 * j + 4 * s + r] >> i) & 1, value(32 * j + 8 * s + i) >> 4);
                }
                break;
            default:
                ASSERT_TRUE(ref::same_bits(f32_at(G + 4 * r), ref::half_at(src + 208)));
                for (int j = 0; j < 16; ++j) ASSERT_EQ(G[16 + 4 * j + r], src[192 + j]);
                for (uint64_t c = 0; c < bv / 8; ++c)
                    for (int k = 0; k < 8; ++k)
                        ASSERT_EQ(int8_t(G[80 + 32 * c + 8 * r + k]), value(int(8 * c) + k) - 32);
                break;
        }
    }
}

TEST(Repack, GroupBlocksOfAllSixTypes) {
    for (T t : {T::Q4_0, T::Q5_0, T::Q8_0, T::Q4_K, T::Q5_K, T::Q6_K}) {
        ref::Gen g(60);
        const uint64_t M = 10, K = 2 * ref::block_values(t);  // two whole groups, two rows left over
        uint64_t rb;
        auto data = g.matrix(t, M, K, rb);
        WeightMatrix W = ref::make_matrix(t, M, K, data, rb);
        const uint64_t size = repacked_size(W);
        ASSERT_EQ(size, 2 * 2 * group_size(t));
        std::vector<uint8_t> copy(size, 0xEE);
        repack_x4(W, copy.data(), 0, 1);
        for (uint64_t i = 2 * group_size(t); i < size; ++i) ASSERT_EQ(copy[i], 0xEE) << "group 1 untouched";
        repack_x4(W, copy.data(), 1, 1);  // empty range writes nothing
        repack_x4(W, copy.data(), 1, 2);
        for (uint64_t gr = 0; gr < 2; ++gr)
            for (uint64_t b = 0; b < 2; ++b)
                check_group_block(t, W, copy.data() + (gr * 2 + b) * group_size(t), gr, b);
        // one call over all groups gives the same bytes
        std::vector<uint8_t> once(size);
        repack_x4(W, once.data(), 0, 2);
        EXPECT_EQ(once, copy) << tensor_type_name(uint32_t(t));
    }
}

TEST(Repack, SizesAndEdgeValues) {
    WeightMatrix W;
    W.type = T::Q8_0, W.rows = 4866, W.cols = 896;
    EXPECT_EQ(repacked_size(W), 4902912u);  // 1216 groups x 28 blocks x 144 bytes
    W.cols = 16;
    EXPECT_EQ(repacked_size(W), 0u);
    W.type = T::Q4_1, W.cols = 896;
    EXPECT_EQ(repacked_size(W), 0u);
    W.type = T::F16;
    EXPECT_EQ(make_repacked_copy(W).error(), EngineError::Unsupported);

    // Q4_0 d = 1.0 (0x3C00) -> f32 bits 0x3F800000; a subnormal half keeps its exact value
    std::vector<uint8_t> rows(4 * 18, 0);
    rows[0] = 0x00, rows[1] = 0x3C;
    rows[18] = 0x01, rows[19] = 0x00;
    WeightMatrix Q;
    Q.type = T::Q4_0, Q.rows = 4, Q.cols = 32, Q.data = rows.data(), Q.row_bytes = 18;
    auto copy = make_repacked_copy(Q);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(std::bit_cast<uint32_t>(f32_at(copy->bytes.get())), 0x3F800000u);
    EXPECT_EQ(f32_at(copy->bytes.get() + 4), std::ldexp(1.0f, -24));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(copy->bytes.get()) % 64, 0u);
}

// Byte positions of single values in the K-quant group layouts (worked examples of the
// layout): one value of one row is set, everything else is zero.
TEST(Repack, KQuantValuePositions) {
    struct Case {
        const char* what;
        T type;
        int row, value;      // the one value set in the plain block
        uint64_t byte;       // where it lands in the group
        bool high;           // Q4_K: in the high nibble
    };
    const Case cases[] = {
        {"q4_k v37 r2", T::Q4_K, 2, 37, 101, true},
        {"q4_k v200 r3", T::Q4_K, 3, 200, 520, false},
        {"q4_k v255 r3", T::Q4_K, 3, 255, 591, true},
        {"q4_k v0 r0", T::Q4_K, 0, 0, 80, false},
        {"q6_k v64 r0", T::Q6_K, 0, 64, 80 + 32 * 8, false},   // chunk 8, byte 0
        {"q6_k v200 r1", T::Q6_K, 1, 200, 80 + 32 * 25 + 8, false},
        {"q6_k v255 r3", T::Q6_K, 3, 255, 1103, false},
    };
    for (const Case& c : cases) {
        const uint64_t bb = ref::block_bytes(c.type), gs = group_size(c.type);
        std::vector<uint8_t> rows(4 * bb, 0);
        uint8_t* b = &rows[c.row * bb];
        const int v = c.value;
        if (c.type == T::Q4_K) {
            b[16 + 32 * (v >> 6) + (v & 31)] = (v & 32) ? 0xF0 : 0x0F;
        } else {
            // 6-bit value 63 at position v: low bits in ql, top bits in qh (value 0 elsewhere: -32)
            const int h = v / 128, t = (v % 128) / 32, m = v % 32;
            b[64 * h + 32 * (t % 2) + m] = t < 2 ? 0x0F : 0xF0;
            b[128 + 32 * h + m] = uint8_t(3 << (2 * t));
        }
        WeightMatrix W;
        W.type = c.type, W.rows = 4, W.cols = 256, W.data = rows.data(), W.row_bytes = bb;
        ASSERT_EQ(repacked_size(W), gs);
        std::vector<uint8_t> G(gs, 0xEE);
        repack_x4(W, G.data(), 0, 1);
        for (uint64_t i = 80; i < (c.type == T::Q4_K ? 592 : gs); ++i) {
            const uint8_t want = i != c.byte ? (c.type == T::Q6_K ? 0xE0 : 0x00)
                                 : c.type == T::Q6_K ? 0x1F : c.high ? 0xF0 : 0x0F;
            ASSERT_EQ(G[i], want) << c.what << " byte " << i;
        }
    }
}

TEST(Repack, KQuantScalesAndScaleFactors) {
    // Q4_K packed p[1] = 0xC5, p[5] = 0x80, p[9] = 0x7A: scale_1 = 5, min_1 = 0, scale_5 = 58,
    // min_5 = 39; d and dmin bits (negative zero, subnormal, infinity, NaN) are copied unchanged
    std::vector<uint8_t> rows(4 * 144, 0);
    const uint16_t halves[4][2] = {{0x8000, 0x0001}, {0x7C00, 0xFC00}, {0x7E01, 0x3C00}, {0x03FF, 0x8001}};
    for (int r = 0; r < 4; ++r) {
        uint8_t* b = &rows[144 * r];
        b[0] = uint8_t(halves[r][0]), b[1] = uint8_t(halves[r][0] >> 8);
        b[2] = uint8_t(halves[r][1]), b[3] = uint8_t(halves[r][1] >> 8);
        b[4 + 1] = 0xC5, b[4 + 5] = 0x80, b[4 + 9] = 0x7A;
    }
    WeightMatrix W;
    W.type = T::Q4_K, W.rows = 4, W.cols = 256, W.data = rows.data(), W.row_bytes = 144;
    std::vector<uint8_t> G(592);
    repack_x4(W, G.data(), 0, 1);
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(G[16 + 4 * 1 + r], 5);
        EXPECT_EQ(G[48 + 4 * 1 + r], 0);
        EXPECT_EQ(G[16 + 4 * 5 + r], 58);
        EXPECT_EQ(G[48 + 4 * 5 + r], 39);
        EXPECT_EQ(G[2 * r] | G[2 * r + 1] << 8, halves[r][0]);
        EXPECT_EQ(G[8 + 2 * r] | G[9 + 2 * r] << 8, halves[r][1]);
    }
    // Q5_K: qh bytes all 0x01 in row 2 set the fifth bits of values 0..31 only
    std::vector<uint8_t> r5(4 * 176, 0);
    for (int i = 0; i < 32; ++i) r5[2 * 176 + 16 + i] = 0x01;
    W.type = T::Q5_K, W.data = r5.data(), W.row_bytes = 176;
    std::vector<uint8_t> G5(720);
    repack_x4(W, G5.data(), 0, 1);
    for (int i = 592; i < 720; ++i) EXPECT_EQ(G5[i], (i - 592) < 16 && (i - 592) % 4 == 2 ? 0xFF : 0x00) << i;
    // Q6_K: scale byte 0x80 unchanged; d 1.0 -> f32 bytes 00 00 80 3F; a subnormal d its exact
    // value; infinity stays infinite
    std::vector<uint8_t> r6(4 * 210, 0);
    const uint16_t d6[4] = {0x3C00, 0x0001, 0x7C00, 0x8000};
    for (int r = 0; r < 4; ++r) {
        r6[210 * r + 192 + 3] = 0x80;
        r6[210 * r + 208] = uint8_t(d6[r]), r6[210 * r + 209] = uint8_t(d6[r] >> 8);
    }
    W.type = T::Q6_K, W.data = r6.data(), W.row_bytes = 210;
    std::vector<uint8_t> G6(1104);
    repack_x4(W, G6.data(), 0, 1);
    EXPECT_EQ(std::vector<uint8_t>(G6.begin(), G6.begin() + 4), (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F}));
    EXPECT_EQ(f32_at(&G6[4]), std::ldexp(1.0f, -24));
    EXPECT_EQ(f32_at(&G6[8]), INFINITY);
    EXPECT_EQ(std::bit_cast<uint32_t>(f32_at(&G6[12])), 0x80000000u);
    for (int r = 0; r < 4; ++r) EXPECT_EQ(G6[16 + 4 * 3 + r], 0x80);
}

TEST(Repack, KQuantSizesAndGroupRanges) {
    WeightMatrix W;
    W.type = T::Q4_K, W.rows = 10, W.cols = 256;
    EXPECT_EQ(repacked_size(W), 2u * 592);  // rows 8 and 9 have no place
    W.cols = 128;
    EXPECT_EQ(repacked_size(W), 0u);
    // Q6_K 8 x 512: 4416 bytes; the group of rows 4..7, values 256..511 starts at 3312, and
    // repacking row group 1 alone writes bytes 2208..4415 only
    ref::Gen g(8);
    uint64_t rb;
    auto data = g.matrix(T::Q6_K, 8, 512, rb);
    W = ref::make_matrix(T::Q6_K, 8, 512, data, rb);
    ASSERT_EQ(repacked_size(W), 4416u);
    std::vector<uint8_t> copy(4416, 0xEE);
    repack_x4(W, copy.data(), 1, 2);
    for (uint64_t i = 0; i < 2208; ++i) ASSERT_EQ(copy[i], 0xEE) << i;
    check_group_block(T::Q6_K, W, copy.data() + 3312, 1, 1);
    std::vector<uint8_t> none(16, 0xEE);
    WeightMatrix narrow = W;
    narrow.cols = 128;
    repack_x4(narrow, none.data(), 0, 2);  // no whole super-block: nothing written
    for (uint8_t v : none) EXPECT_EQ(v, 0xEE);
}

// Q5_K: single fifth bits and a packed scale field land where the layout puts them; rows are
// read at their row stride (wider than the blocks here), a K tail has no place, and a range of
// row groups writes its own bytes only.
TEST(Repack, Q5KFifthBitsScalesAndRowStride) {
    const uint64_t M = 12, K = 300, rb = 176 + 40;  // nb = 1, 40 bytes past the block in each row
    std::vector<uint8_t> rows(M * rb, 0);
    for (uint64_t r = 0; r < M; ++r)
        for (uint64_t i = 176; i < rb; ++i) rows[r * rb + i] = 0xA5;  // never read
    rows[2 * rb + 16 + 0] = 0x01;   // row 2 qh[0]: fifth bit of value 0
    rows[1 * rb + 16 + 13] = 0x80;  // row 1 qh[13]: fifth bit of value 237
    uint8_t* p3 = &rows[3 * rb + 4];
    p3[1] = 0xC5, p3[5] = 0x80, p3[9] = 0x3A;  // row 3: sc_1 = 5, m_1 = 0, sc_5 = 58, m_5 = 35
    for (uint64_t r = 4; r < M; ++r) rows[r * rb + 16 + r] = uint8_t(1u << (r % 8));
    WeightMatrix W;
    W.type = T::Q5_K, W.rows = M, W.cols = K, W.data = rows.data(), W.row_bytes = rb;
    ASSERT_EQ(repacked_size(W), 3u * 720);
    std::vector<uint8_t> copy(3 * 720, 0xEE);
    repack_x4(W, copy.data(), 1, 3);
    for (uint64_t i = 0; i < 720; ++i) ASSERT_EQ(copy[i], 0xEE) << "row group 0 written at " << i;
    for (uint64_t g = 1; g < 3; ++g) check_group_block(T::Q5_K, W, copy.data() + g * 720, g, 0);
    repack_x4(W, copy.data(), 0, 1);
    for (uint64_t i = 592; i < 720; ++i) {
        const uint8_t want = i == 594 ? 0x01 : i == 709 ? 0x20 : 0x00;
        ASSERT_EQ(copy[i], want) << "fifth-bit byte " << i;
    }
    EXPECT_EQ(copy[16 + 4 + 3], 5);
    EXPECT_EQ(copy[48 + 4 + 3], 0);
    EXPECT_EQ(copy[16 + 20 + 3], 58);
    EXPECT_EQ(copy[48 + 20 + 3], 35);
    W.rows = 10;  // rows 8 and 9 have no place
    EXPECT_EQ(repacked_size(W), 2u * 720);
    W.type = T::Q6_K, W.rows = 6, W.cols = 256;  // rows 4 and 5 neither
    EXPECT_EQ(repacked_size(W), 1104u);
}

void x4_call(T t, const WeightMatrix& W, const QuantActivations& qa, float* out, uint64_t N, uint64_t g0,
             uint64_t g1) {
    if (t == T::Q4_0) gemm_q4_0_x4(W, qa, out, N, g0, g1);
    else if (t == T::Q5_0) gemm_q5_0_x4(W, qa, out, N, g0, g1);
    else gemm_q8_0_x4(W, qa, out, N, g0, g1);
}

constexpr uint32_t kSentinel = 0x7FC0ABCDu;

TEST(RepackedKernels, BitExactForSeveralColumnCounts) {
    for (T t : {T::Q4_0, T::Q5_0, T::Q8_0})
        for (uint64_t K : {16, 32, 96, 256})
            for (uint64_t N : {1, 2, 5, 8, 9, 13}) {
                if (K % 32 && N > 1) continue;  // several columns need whole blocks
                ref::Gen g(300 + K + N);
                const uint64_t M = 16;  // groups 1..3 computed: an odd count
                uint64_t rb;
                auto data = g.matrix(t, M, K, rb);
                WeightMatrix W = ref::make_matrix(t, M, K, data, rb);
                auto x = g.acts(N, K);
                auto qa = std::move(*quant_activations_init(K, N));
                quantize_activations(qa, x.data(), N, K);
                const auto acts = ref::quantize(x, N, K);
                std::vector<uint8_t> copy(repacked_size(W) + 1);
                repack_x4(W, copy.data(), 0, M / 4);
                W.repacked = copy.data();
                std::vector<float> out(N * M, std::bit_cast<float>(kSentinel));
                x4_call(t, W, qa, out.data(), N, 1, 4);  // rows 4..15
                for (uint64_t c = 0; c < N; ++c)
                    for (uint64_t r = 0; r < M; ++r) {
                        const float got = out[c * M + r];
                        if (r < 4) {
                            ASSERT_EQ(std::bit_cast<uint32_t>(got), kSentinel);
                            continue;
                        }
                        const float want = ref::repacked(t, W, acts, r, c);
                        ASSERT_TRUE(ref::same_bits(got, want))
                            << tensor_type_name(uint32_t(t)) << " K=" << K << " N=" << N << " r=" << r
                            << " c=" << c << " got " << got << " want " << want;
                    }
                // nothing for an empty group range
                std::vector<float> none(N * M, 1.0f);
                x4_call(t, W, qa, none.data(), N, 2, 2);
                for (float v : none) ASSERT_EQ(v, 1.0f);
            }
}

TEST(RepackedKernels, SpecialBlocks) {
    struct Case {
        const char* what;
        T type;
        uint8_t byte;      // every quant byte of the four rows
        uint16_t d;        // row scale (f16)
        int8_t q;          // every activation quant
        float dx;          // activation block scale
        float want;
    };
    const Case cases[] = {
        // nibbles 9 = weight 1: dot 64, 64 * 0.5 = 32, 32 * 0.25 = 8
        {"q4_0 0x99", T::Q4_0, 0x99, 0x3800, 2, 0.25f, 8.0f},
        // nibbles 8 = weight 0 whatever the activations
        {"q4_0 0x88", T::Q4_0, 0x88, 0x3C00, 77, 3.0f, 0.0f},
        // dot -480, * 0.125 = -60, * 2 = -120
        {"q8_0 -3", T::Q8_0, uint8_t(-3), 0x3000, 5, 2.0f, -120.0f},
        // the largest dot, 32 * 128 * 127 = 520192, without overflow
        {"q8_0 -128", T::Q8_0, 0x80, 0x3C00, -127, 1.0f, 520192.0f},
    };
    for (const Case& c : cases) {
        const uint64_t bb = ref::block_bytes(c.type);
        std::vector<uint8_t> rows(4 * bb);
        for (int r = 0; r < 4; ++r) {
            uint8_t* b = &rows[r * bb];
            b[0] = uint8_t(c.d), b[1] = uint8_t(c.d >> 8);
            for (uint64_t i = 2; i < bb; ++i) b[i] = c.byte;
        }
        WeightMatrix W;
        W.type = c.type, W.rows = 4, W.cols = 32, W.data = rows.data(), W.row_bytes = bb;
        auto copy = make_repacked_copy(W);
        W.repacked = copy->bytes.get();
        // activations set directly: one column of 32 equal quants with the chosen scale
        auto qa = std::move(*quant_activations_init(32, 1));
        quantize_activations(qa, std::vector<float>(32, 1.0f).data(), 1, 32);
        for (int i = 0; i < 32; ++i) qa.quants[i] = c.q;
        for (int u = 0; u < 4; ++u)
            for (int i = 0; i < 8; ++i) qa.pair_quants[16 * u + i] = c.q;
        qa.scales[0] = c.dx;
        qa.pair_scales[0] = qa.pair_scales[2] = c.dx;
        float out[4];
        x4_call(c.type, W, qa, out, 1, 0, 1);
        for (float v : out) EXPECT_EQ(v, c.want) << c.what;
    }
}

TEST(RepackedKernels, AgreeWithPlainLayoutWithinRounding) {
    for (T t : {T::Q4_0, T::Q5_0, T::Q8_0}) {
        ref::Gen g(9);
        const uint64_t M = 8, K = 512, N = 5;
        uint64_t rb;
        auto data = g.matrix(t, M, K, rb);
        for (uint64_t r = 0; r < M; ++r)
            for (uint64_t b = 0; b < K / 32; ++b) data[r * rb + b * ref::block_bytes(t) + 1] = 0x20;  // ~2^-7
        WeightMatrix W = ref::make_matrix(t, M, K, data, rb);
        std::vector<float> x(N * K);
        for (float& v : x) v = g.normal();
        auto qa = std::move(*quant_activations_init(K, N));
        quantize_activations(qa, x.data(), N, K);
        std::vector<float> plain(N * M), packed(N * M);
        qgemm_rows(W, qa, plain.data(), N, 0, M);
        auto copy = make_repacked_copy(W);
        W.repacked = copy->bytes.get();
        qgemm_rows(W, qa, packed.data(), N, 0, M);
        for (uint64_t i = 0; i < N * M; ++i)
            EXPECT_NEAR(packed[i], plain[i], 1e-5f * (1.0f + std::fabs(plain[i]))) << i;
    }
}

TEST(Dispatcher, RepackedMatrixWithRowTailWritesEveryRow) {
    // 10 rows: groups 0-1 repacked, rows 8-9 only in the plain layout; ranges that do not start
    // or end on a group boundary go through the plain kernel at their edges.
    for (T t : {T::Q4_0, T::Q5_0, T::Q8_0, T::Q4_K, T::Q5_K, T::Q6_K}) {
        ref::Gen g(17);
        const uint64_t M = 10, K = ref::block_values(t) == 32 ? 64 : 512;
        uint64_t rb;
        auto data = g.matrix(t, M, K, rb);
        WeightMatrix W = ref::make_matrix(t, M, K, data, rb);
        auto copy = make_repacked_copy(W);
        ASSERT_TRUE(copy.has_value());
        W.repacked = copy->bytes.get();
        for (uint64_t N : {1, 3}) {
            auto x = g.acts(N, K);
            auto qa = std::move(*quant_activations_init(K, N));
            quantize_activations(qa, x.data(), N, K);
            const auto acts = ref::quantize(x, N, K);
            for (auto [r0, r1] : {std::pair<uint64_t, uint64_t>{0, 10}, {2, 9}, {1, 3}, {1, 10}}) {
                std::vector<float> out(N * M, std::bit_cast<float>(kSentinel));
                qgemm_rows(W, qa, out.data(), N, r0, r1);
                const uint64_t g0 = (r0 + 3) / 4, g1 = std::min(r1 / 4, M / 4);
                for (uint64_t c = 0; c < N; ++c)
                    for (uint64_t r = 0; r < M; ++r) {
                        const float got = out[c * M + r];
                        if (r < r0 || r >= r1) {
                            ASSERT_EQ(std::bit_cast<uint32_t>(got), kSentinel);
                            continue;
                        }
                        const bool in_group = g0 < g1 && r >= 4 * g0 && r < 4 * g1;
                        // edge rows: the plain kernel (the four-row loop gives the same bits)
                        const float want = !in_group                     ? ref::plain(t, W, acts, r, c)
                                           : ref::block_values(t) == 32 ? ref::repacked(t, W, acts, r, c)
                                                                        : ref::repacked_kquant(t, W, qa, r, c);
                        ASSERT_TRUE(ref::same_bits(got, want))
                            << tensor_type_name(uint32_t(t)) << " N=" << N << " [" << r0 << "," << r1 << ") r=" << r;
                    }
            }
        }
    }
}

}  // namespace
}  // namespace orvo

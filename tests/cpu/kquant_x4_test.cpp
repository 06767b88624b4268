// Repacked Q4_K / Q5_K / Q6_K kernels: a scalar reference that reads the group bytes and the
// pair arrays one value at a time in the kernels' stated operation order, worked examples with
// exact results, agreement of the one-, two- and four-pair kernels, and isolation of rows,
// columns and lanes.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>

#include "cpu/kernels/gemm_x4.h"
#include "cpu/matmul.h"
#include "cpu/repack.h"
#include "matmul_ref.h"

namespace orvo {
namespace {

using T = GgufTensorType;
constexpr uint32_t kSentinel = 0x7FC0ABCDu;  // a NaN no kernel produces
const T kKTypes[] = {T::Q4_K, T::Q5_K, T::Q6_K};

using ref::group_bytes;

using Kernel = void (*)(const WeightMatrix&, const QuantActivations&, float*, uint64_t, uint64_t, uint64_t,
                        uint64_t);
Kernel kernel(T t, int pairs) {
    static const Kernel k[3][3] = {{gemm_q4_k_x4_p1, gemm_q4_k_x4_p2, gemm_q4_k_x4_p4},
                                   {gemm_q5_k_x4_p1, gemm_q5_k_x4_p2, gemm_q5_k_x4_p4},
                                   {gemm_q6_k_x4_p1, gemm_q6_k_x4_p2, gemm_q6_k_x4_p4}};
    return k[uint32_t(t) - 12][pairs == 1 ? 0 : pairs == 2 ? 1 : 2];
}

bool same(float a, float b) { return ref::same_bits(a, b) || (std::isnan(a) && std::isnan(b)); }

// An f32 of a wide, random range: zeros of both signs, tiny, huge and ordinary magnitudes.
float wide_float(ref::Gen& g) {
    switch (g.rng() % 8) {
        case 0: return 0.0f;
        case 1: return -0.0f;
        case 2: return std::ldexp(g.normal(), -int(g.rng() % 60));
        case 3: return std::ldexp(g.normal(), int(g.rng() % 40));
        default: return g.normal();
    }
}

// Random repacked groups (every byte random, d and dmin valid f16 values or for Q6_K an f32
// of any range) and random pair arrays (every quant byte, every lane on its own).
struct RandomProduct {
    uint64_t M, K, N;
    std::vector<uint8_t> copy;
    WeightMatrix W;
    QuantActivations X;
};

RandomProduct random_product(T t, uint64_t M, uint64_t K, uint64_t N, uint64_t seed, uint8_t fill = 0,
                             bool extreme = false) {
    ref::Gen g(seed);
    RandomProduct s{M, K, N, {}, {}, {}};
    s.W.rows = M, s.W.cols = K, s.W.type = t;
    s.copy.resize((M / 4) * (K >> 8) * group_bytes(t) + 1);
    for (uint8_t& b : s.copy) b = extreme ? fill : g.byte();
    for (uint64_t off = 0; off + group_bytes(t) <= s.copy.size(); off += group_bytes(t)) {
        uint8_t* G = &s.copy[off];
        if (t == T::Q6_K) {
            for (int r = 0; r < 4; ++r) {
                const float d = wide_float(g);
                std::memcpy(G + 4 * r, &d, 4);
            }
        } else {
            for (int i = 0; i < 8; ++i) {
                const uint16_t h = g.f16();
                G[2 * i] = uint8_t(h), G[2 * i + 1] = uint8_t(h >> 8);
            }
        }
    }
    s.W.repacked = s.copy.data();
    s.X = std::move(*quant_activations_init(K, std::max<uint64_t>(N, 1)));
    const auto x = g.acts(N, K);
    quantize_activations(s.X, x.data(), N, K);
    const uint64_t P = (N + 1) / 2;
    for (uint64_t i = 0; i < P * 2 * K; ++i) s.X.pair_quants[i] = extreme ? int8_t(fill) : int8_t(g.byte());
    for (uint64_t i = 0; i < P * 4 * (K / 32); ++i) {
        s.X.pair_scales[i] = wide_float(g);
        s.X.pair_scaled_sums[i] = wide_float(g);
    }
    return s;
}

std::vector<float> sentinels(uint64_t n) { return std::vector<float>(n, std::bit_cast<float>(kSentinel)); }
bool is_sentinel(float v) { return std::bit_cast<uint32_t>(v) == kSentinel; }

// One-pair kernel against the scalar reference: every output of the group range equals it,
// everything else (other rows, the missing second column) keeps its sentinel.
TEST(KQuantKernels, OnePairMatchesScalarReference) {
    for (T t : kKTypes)
        for (uint64_t K : {0, 128, 256, 288, 512, 640, 768})
            for (uint64_t N : {1, 2, 3}) {
                const uint64_t M = 12;
                RandomProduct s = random_product(t, M, K, N, 1000 + K + N + uint64_t(t));
                for (uint64_t p = 0; 2 * p < N; ++p) {
                    auto out = sentinels((N + 1) * M);
                    kernel(t, 1)(s.W, s.X, out.data(), N, p, 1, 3);  // rows 4..11
                    for (uint64_t c = 0; c <= N; ++c)
                        for (uint64_t r = 0; r < M; ++r) {
                            const float got = out[c * M + r];
                            const bool written = r >= 4 && c / 2 == p && c < N;
                            if (!written) {
                                ASSERT_TRUE(is_sentinel(got)) << "wrote row " << r << " column " << c;
                                continue;
                            }
                            const float want = K < 256 ? 0.0f : ref::repacked_kquant(t, s.W, s.X, r, c);
                            ASSERT_TRUE(same(got, want)) << tensor_type_name(uint32_t(t)) << " K=" << K << " N=" << N
                                                         << " r=" << r << " c=" << c << " got " << got << " want "
                                                         << want;
                            if (K < 256) {
                                ASSERT_FALSE(std::signbit(got)) << "zeros are +0.0";
                            }
                        }
                }
            }
}

// Extreme bytes everywhere: all weights, scales, mins and activations at one value; the
// integer sums must stay exact (e.g. Q6_K values, scales and activations all -128 give block
// sums of -2^26).
TEST(KQuantKernels, ExtremeBytesStayExact) {
    for (T t : kKTypes)
        for (uint8_t fill : {uint8_t(0x80), uint8_t(0x7F), uint8_t(0xFF), uint8_t(0x00), uint8_t(0x81)})
            for (int pairs : {1, 2, 4}) {
                const uint64_t K = 512, M = 4, N = 2 * uint64_t(pairs);
                RandomProduct s = random_product(t, M, K, N, 5, fill, true);
                auto out = sentinels(N * M);
                kernel(t, pairs)(s.W, s.X, out.data(), N, 0, 0, 1);
                for (uint64_t c = 0; c < N; ++c)
                    for (uint64_t r = 0; r < M; ++r)
                        ASSERT_TRUE(same(out[c * M + r], ref::repacked_kquant(t, s.W, s.X, r, c)))
                            << tensor_type_name(uint32_t(t)) << " fill " << int(fill) << " pairs " << pairs;
            }
}

// Through the dispatcher (four pairs while four remain, then two, then one) with the row groups
// split at random: every column equals the one-pair kernel's result for its pair, and the
// column past an odd N is never written.
TEST(KQuantKernels, WiderKernelsAndSplitsGiveTheOnePairBits) {
    for (T t : kKTypes)
        for (uint64_t N = 1; N <= 17; ++N) {
            const uint64_t M = 28, K = 512;
            RandomProduct s = random_product(t, M, K, N, 77 * N + uint64_t(t));
            auto want = sentinels((N + 1) * M);
            for (uint64_t p = 0; 2 * p < N; ++p) kernel(t, 1)(s.W, s.X, want.data(), N, p, 0, M / 4);
            ref::Gen g(N);
            for (int trial = 0; trial < 3; ++trial) {
                auto got = sentinels((N + 1) * M);
                for (uint64_t g0 = 0; g0 < M / 4;) {
                    const uint64_t g1 = std::min<uint64_t>(M / 4, g0 + 1 + g.rng() % 4);
                    qgemm_rows(s.W, s.X, got.data(), N, 4 * g0, 4 * g1);
                    g0 = g1;
                }
                for (uint64_t i = 0; i < (N + 1) * M; ++i)
                    ASSERT_TRUE(ref::same_bits(got[i], want[i]))
                        << tensor_type_name(uint32_t(t)) << " N=" << N << " column " << i / M << " row " << i % M;
            }
            // the two- and four-pair kernels called directly on a sub-range
            for (int pairs : {2, 4}) {
                if (2 * uint64_t(pairs) - 1 > N) continue;
                const uint64_t p = (N + 1) / 2 - uint64_t(pairs);  // the last pairs: an odd N leaves a column out
                auto got = sentinels((N + 1) * M);
                kernel(t, pairs)(s.W, s.X, got.data(), N, p, 2, 5);
                for (uint64_t c = 0; c <= N; ++c)
                    for (uint64_t r = 0; r < M; ++r) {
                        const bool written = c < N && c / 2 >= p && r >= 8 && r < 20;
                        const float v = got[c * M + r];
                        if (written) ASSERT_TRUE(ref::same_bits(v, want[c * M + r])) << pairs << " c=" << c << " r=" << r;
                        else ASSERT_TRUE(is_sentinel(v)) << pairs << " wrote c=" << c << " r=" << r;
                    }
            }
        }
}

TEST(KQuantKernels, EmptyRangeAndShortRowsWriteNothingOrZeros) {
    for (T t : kKTypes)
        for (int pairs : {1, 2, 4}) {
            const uint64_t N = 2 * uint64_t(pairs) - 1, M = 8;
            RandomProduct s = random_product(t, M, 256, N, 3);
            auto out = sentinels(N * M);
            kernel(t, pairs)(s.W, s.X, out.data(), N, 0, 1, 1);
            for (float v : out) ASSERT_TRUE(is_sentinel(v));
            // K = 128: zeros, and neither the copy nor the activations are read
            WeightMatrix W = s.W;
            W.cols = 128, W.repacked = nullptr;
            kernel(t, pairs)(W, s.X, out.data(), N, 0, 1, 2);
            for (uint64_t i = 0; i < N * M; ++i) {
                if (i % M < 4) ASSERT_TRUE(is_sentinel(out[i]));
                else ASSERT_TRUE(ref::same_bits(out[i], 0.0f));
            }
        }
}

// A changed weight byte changes outputs of its own row only; a changed activation byte those
// of its own column only; lane e of a pair scale (or scaled sum) only rows 4g + e/2 and
// 4g + 2 + e/2 of column 2q + e%2.
TEST(KQuantKernels, ChangesStayInTheirRowColumnOrLane) {
    for (T t : kKTypes) {
        const uint64_t M = 8, K = 512, N = 8;
        RandomProduct s = random_product(t, M, K, N, 11);
        // moderate values, so that a change shows in the result
        for (uint64_t i = 0; i < s.X.pair_scales.size(); ++i)
            s.X.pair_scales[i] = 0.5f + float(i % 7), s.X.pair_scaled_sums[i] = float(i % 5) - 2.0f;
        for (uint64_t off = 0; off + group_bytes(t) <= s.copy.size(); off += group_bytes(t)) {
            for (uint64_t i = 16; i < 80; ++i) s.copy[off + i] = uint8_t((s.copy[off + i] & 15) | 1);  // scales, mins
            for (int r = 0; r < 4; ++r) {
                if (t == T::Q6_K) {
                    const float d = 0.25f * float(r + 1);
                    std::memcpy(&s.copy[off + 4 * r], &d, 4);
                } else {
                    s.copy[off + 2 * r] = 0x00, s.copy[off + 2 * r + 1] = uint8_t(0x34 + r);      // d ~ 0.25
                    s.copy[off + 8 + 2 * r] = 0x00, s.copy[off + 9 + 2 * r] = uint8_t(0x30 + r);  // dmin ~ 0.125
                }
            }
        }
        std::vector<float> base(N * M);
        qgemm_rows(s.W, s.X, base.data(), N, 0, M);
        auto changed = [&](std::vector<float>& out) {
            qgemm_rows(s.W, s.X, out.data(), N, 0, M);
            std::vector<bool> diff(N * M);
            for (uint64_t i = 0; i < N * M; ++i) diff[i] = !ref::same_bits(out[i], base[i]);
            return diff;
        };
        // weight bytes: the row of a byte follows from the layout
        ref::Gen g(21);
        int own_changed = 0, tries = 0;
        for (int trial = 0; trial < 200; ++trial) {
            const uint64_t gi = g.rng() % (s.copy.size() / group_bytes(t));
            const uint64_t o = g.rng() % group_bytes(t);
            uint64_t r;
            if (t == T::Q6_K) r = o < 16 ? o / 4 : o < 80 ? (o - 16) % 4 : (o - 80) / 8 % 4;
            else if (o < 16) r = (o / 2) % 4;
            else if (o < 80) r = (o - 16) % 4;
            else if (o < 592) r = (o - 80) / 8 % 4;
            else r = (o - 592) % 4;
            uint8_t& byte = s.copy[gi * group_bytes(t) + o];
            const uint8_t keep = byte;
            byte = uint8_t(keep ^ (1u << (g.rng() % 8)));
            std::vector<float> out(N * M);
            const auto diff = changed(out);
            byte = keep;
            const uint64_t row = 4 * (gi / (K >> 8)) + r;
            bool own = false;
            for (uint64_t i = 0; i < N * M; ++i) {
                if (i % M == row) own |= diff[i];
                else ASSERT_FALSE(diff[i]) << tensor_type_name(uint32_t(t)) << " byte " << o << " changed row " << i % M;
            }
            ++tries, own_changed += own;
        }
        EXPECT_GT(own_changed, tries * 8 / 10) << "most byte changes show in their own row";
        // activation bytes: column 2q + c of byte 16u + 8c + i of pair q
        for (int trial = 0; trial < 100; ++trial) {
            const uint64_t q = g.rng() % (N / 2), o = g.rng() % (2 * K);
            int8_t& x = s.X.pair_quants[q * 2 * K + o];
            const int8_t keep = x;
            x = int8_t(keep ^ 0x41);
            std::vector<float> out(N * M);
            const auto diff = changed(out);
            x = keep;
            const uint64_t col = 2 * q + (o % 16) / 8;
            for (uint64_t i = 0; i < N * M; ++i)
                if (i / M != col) {
                    ASSERT_FALSE(diff[i]) << "activation byte changed column " << i / M;
                }
        }
        // lanes of the pair scales and scaled sums
        for (float* arr : {s.X.pair_scales.data(), s.X.pair_scaled_sums.data()}) {
            if (t == T::Q6_K && arr == s.X.pair_scaled_sums.data()) continue;  // not read
            for (uint64_t q = 0; q < N / 2; ++q)
                for (uint64_t e = 0; e < 4; ++e) {
                    float& v = arr[4 * (q * s.X.blocks + 9) + e];  // block 9: super-block 1, sub-block 1
                    const float keep = v;
                    v = keep * 3.0f + 1.0f;
                    std::vector<float> out(N * M);
                    const auto diff = changed(out);
                    v = keep;
                    for (uint64_t i = 0; i < N * M; ++i) {
                        const uint64_t col = i / M, row = i % M;
                        const bool mine = col == 2 * q + e % 2 && (row % 4 == e / 2 || row % 4 == 2 + e / 2);
                        if (!mine) ASSERT_FALSE(diff[i]) << "lane " << e << " changed column " << col << " row " << row;
                        else ASSERT_TRUE(diff[i]) << "lane " << e << " did not reach column " << col << " row " << row;
                    }
                }
        }
    }
}

// ---- worked examples: groups built field by field ----

struct Example {
    const char* what;
    T type;
    std::function<int(int r, int pos)> weight;      // Q4_K/Q5_K: 0..31 (fifth bit = 16); Q6_K: -32..31
    int scale, min;                                 // every sub-block of every row (Q6_K: scale per block below)
    std::function<int(int block)> q6_scale;         // Q6_K: both scales of 32-value block k
    std::function<float(int r)> d;                  // Q6_K f32 d; K-quants: must be an f16 value
    float dmin;
    std::function<int(int c, int pos)> act;         // c = 0 first, 1 second column of a pair
    std::function<float(int block, int lane)> dx, dxs;
    std::function<float(int r, int c)> want;
    int super_blocks = 1;                           // the same data in each; block k of the scales is k % 8
};

uint16_t to_f16(float f) {
    if (f == 0.0f && std::signbit(f)) return 0x8000;
    for (uint32_t h = 0; h < 0x7C00; ++h)
        if (ref::half(uint16_t(h)) == f) return uint16_t(h);
    ADD_FAILURE() << f << " is not an f16 value";
    return 0;
}

// One row group (4 rows), K = 256 per super-block, `pairs` pairs holding the same data.
void run_example(const Example& e, int pairs) {
    const uint64_t nsb = uint64_t(e.super_blocks), K = 256 * nsb, N = 2 * uint64_t(pairs), M = 4;
    std::vector<uint8_t> G(group_bytes(e.type), 0);
    for (int r = 0; r < 4; ++r) {
        if (e.type == T::Q6_K) {
            const float d = e.d(r);
            std::memcpy(&G[4 * r], &d, 4);
            for (int sb = 0; sb < 16; ++sb) G[16 + 4 * sb + r] = uint8_t(e.q6_scale(sb / 2));
            for (int pos = 0; pos < 256; ++pos) G[80 + 32 * (pos / 8) + 8 * r + pos % 8] = uint8_t(e.weight(r, pos));
            continue;
        }
        const uint16_t d = to_f16(e.d(r)), dm = to_f16(e.dmin);
        G[2 * r] = uint8_t(d), G[2 * r + 1] = uint8_t(d >> 8);
        G[8 + 2 * r] = uint8_t(dm), G[9 + 2 * r] = uint8_t(dm >> 8);
        for (int j = 0; j < 8; ++j) G[16 + 4 * j + r] = uint8_t(e.scale), G[48 + 4 * j + r] = uint8_t(e.min);
        for (int pos = 0; pos < 256; ++pos) {
            const int w = e.weight(r, pos), j = pos / 32, i = pos % 32;
            uint8_t& byte = G[80 + 32 * (4 * (j / 2) + i / 8) + 8 * r + i % 8];
            byte = uint8_t(j % 2 ? (byte & 0x0F) | (w & 15) << 4 : (byte & 0xF0) | (w & 15));
            if (e.type == T::Q5_K && (w & 16)) G[592 + 16 * j + 4 * (i / 8) + r] |= uint8_t(1u << (i % 8));
        }
    }
    std::vector<uint8_t> groups;
    for (uint64_t s = 0; s < nsb; ++s) groups.insert(groups.end(), G.begin(), G.end());
    WeightMatrix W;
    W.rows = M, W.cols = K, W.type = e.type, W.repacked = groups.data();
    auto X = std::move(*quant_activations_init(K, N));
    quantize_activations(X, std::vector<float>(N * K, 0.0f).data(), N, K);
    for (uint64_t q = 0; q < N / 2; ++q)
        for (uint64_t s = 0; s < nsb; ++s) {
            for (int pos = 0; pos < 256; ++pos)
                for (int c = 0; c < 2; ++c)
                    X.pair_quants[q * 2 * K + 512 * s + 16 * (pos / 8) + 8 * c + pos % 8] = int8_t(e.act(c, pos));
            for (int k = 0; k < 8; ++k)
                for (int l = 0; l < 4; ++l) {
                    X.pair_scales[4 * (q * X.blocks + 8 * s + k) + l] = e.dx(k, l);
                    X.pair_scaled_sums[4 * (q * X.blocks + 8 * s + k) + l] = e.dxs(k, l);
                }
        }
    std::vector<float> out(N * M);
    kernel(e.type, pairs)(W, X, out.data(), N, 0, 0, 1);
    for (uint64_t c = 0; c < N; ++c)
        for (int r = 0; r < 4; ++r)
            EXPECT_TRUE(ref::same_bits(out[c * M + r], e.want(r, int(c % 2))))
                << e.what << " pairs " << pairs << " row " << r << " column " << c << ": " << out[c * M + r];
}

TEST(KQuantKernels, WorkedExamples) {
    auto one = [](int, int) { return 1; };
    auto lanes = [](float v) { return [v](int, int) { return v; }; };
    auto every = [](float v) { return [v](int, int) { return v; }; };
    // sub-block 0 scaled by 2^19 (a term of 2^24), the seven later terms of 1.0 each round
    // away; adding them together first would give 2^24 + 8
    auto order_dx = [](int k, int) { return k == 0 ? 0x1p19f : 0x1p-5f; };
    std::vector<Example> cases;
    for (T t : {T::Q4_K, T::Q5_K}) {
        cases.push_back({"rounding order", t, one, 1, 0, {}, [](int) { return 1.0f; }, 0.0f, one, order_dx,
                         lanes(0.0f), every(16777216.0f)});
        cases.push_back({"weights and activations 1", t, one, 1, 0, {}, [](int) { return 1.0f; }, 0.0f, one,
                         lanes(1.0f), lanes(0.0f), every(256.0f)});
        cases.push_back({"minimums only", t, [](int, int) { return 0; }, 1, 2, {}, [](int) { return 1.0f; }, 0.5f, one,
                         lanes(1.0f), lanes(3.0f), every(-24.0f)});
    }
    // all five-bit weights 31 against activations -128: -126,976 per sub-block, no saturation
    cases.push_back({"weights 31, activations -128", T::Q5_K, [](int, int) { return 31; }, 1, 0, {},
                     [](int) { return 1.0f; }, 0.0f, [](int, int) { return -128; }, lanes(1.0f), lanes(0.0f),
                     every(-1015808.0f)});
    // the smallest subnormal f16 d is 2^-24 exactly: eight sub-blocks of 32 give 2^-16
    cases.push_back({"subnormal d", T::Q5_K, one, 1, 0, {}, [](int) { return 0x1p-24f; }, 0.0f, one, lanes(1.0f),
                     lanes(0.0f), every(0x1p-16f)});
    // d = +0 and dmin = -0 (or d = -0): every term is a zero, the stored result +0.0
    for (T t : {T::Q4_K, T::Q5_K}) {
        cases.push_back({"zero d, negative zero dmin", t, one, 3, 5, {}, [](int) { return 0.0f; }, -0.0f, one,
                         lanes(1.0f), lanes(3.0f), every(0.0f)});
        cases.push_back({"negative zero d", t, one, 3, 0, {}, [](int) { return -0.0f; }, 0.0f, one, lanes(1.0f),
                         lanes(0.0f), every(0.0f)});
    }
    cases.push_back({"fifth bits", T::Q5_K, [](int, int) { return 16; }, 1, 0, {}, [](int) { return 1.0f; }, 0.0f,
                     [](int c, int) { return c == 0 ? 1 : -1; }, lanes(1.0f), lanes(0.0f),
                     [](int, int c) { return c == 0 ? 4096.0f : -4096.0f; }});
    // Q6_K: values 1, scales 1, d 0.5 and activation scales 0.25: each block adds 4.0
    cases.push_back({"q6_k blocks", T::Q6_K, one, 0, 0, [](int) { return 1; }, [](int) { return 0.5f; }, 0.0f, one,
                     lanes(0.25f), lanes(0.0f), every(32.0f)});
    Example twice = cases.back();
    twice.what = "q6_k two super-blocks", twice.want = every(64.0f), twice.super_blocks = 2;
    cases.push_back(twice);
    // every term -0.0 (d = -0): the tiles start at +0.0, so +0.0 is stored
    cases.push_back({"q6_k negative zero terms", T::Q6_K, one, 0, 0, [](int) { return 1; }, [](int) { return -0.0f; },
                     0.0f, one, lanes(0.25f), lanes(0.0f), every(0.0f)});
    // Q6_K order of operations: d = 1.31, activation scale 0.08, block scales 2,1,2,2,9,8,4,7;
    // (isum * d) * dx then added block by block gives bits 42EAC081; any other order 42EAC082
    cases.push_back({"q6_k operation order", T::Q6_K, one, 0, 0,
                     [](int k) { return std::array{2, 1, 2, 2, 9, 8, 4, 7}[size_t(k)]; },
                     [](int) { return std::bit_cast<float>(0x3FA7AE14u); }, 0.0f, one,
                     lanes(std::bit_cast<float>(0x3DA3D70Au)), lanes(0.0f),
                     every(std::bit_cast<float>(0x42EAC081u))});
    // rows take lanes 0/1 (rows 0, 2) or 2/3 (rows 1, 3) of the pair scales
    cases.push_back({"lane per row", T::Q6_K, one, 0, 0, [](int) { return 1; }, [](int r) { return float(r + 1); }, 0.0f,
                     one, [](int, int l) { return float(1 << l); }, lanes(0.0f),
                     [](int r, int c) { return 256.0f * float(r + 1) * float(1 << (c + 2 * (r % 2))); }});
    for (const Example& e : cases)
        for (int pairs : {1, 2, 4}) run_example(e, pairs);
}

// The two-pair example of the layout's owner: rows 4..7 of an 8-row matrix, d = 1, 2, 3, 4,
// pair scales [0.25, 0.5] and [1, 2]; rows 0..3 are not touched.
TEST(KQuantKernels, TwoPairRowGroupExample) {
    const uint64_t M = 8, K = 256, N = 4;
    std::vector<uint8_t> copy(2 * 1104, 0);
    uint8_t* G = &copy[1104];
    for (int r = 0; r < 4; ++r) {
        const float d = float(r + 1);
        std::memcpy(G + 4 * r, &d, 4);
        for (int j = 0; j < 16; ++j) G[16 + 4 * j + r] = 1;
    }
    for (int i = 80; i < 1104; ++i) G[i] = 1;
    WeightMatrix W;
    W.rows = M, W.cols = K, W.type = T::Q6_K, W.repacked = copy.data();
    auto X = std::move(*quant_activations_init(K, N));
    quantize_activations(X, std::vector<float>(N * K, 0.0f).data(), N, K);
    for (uint64_t i = 0; i < 2 * 2 * K; ++i) X.pair_quants[i] = 1;
    const float e[4] = {0.25f, 0.5f, 1.0f, 2.0f};
    for (int q = 0; q < 2; ++q)
        for (int k = 0; k < 8; ++k)
            for (int l = 0; l < 4; ++l) X.pair_scales[4 * (q * 8 + k) + l] = e[2 * q + l % 2];
    auto out = sentinels(N * M);
    gemm_q6_k_x4_p2(W, X, out.data(), N, 0, 1, 2);
    for (uint64_t c = 0; c < N; ++c)
        for (uint64_t r = 0; r < M; ++r) {
            if (r < 4) EXPECT_TRUE(is_sentinel(out[c * M + r]));
            else EXPECT_EQ(out[c * M + r], 256.0f * float(r - 3) * e[c]) << "row " << r << " column " << c;
        }
}

// The repacked kernels and the plain-layout path compute the same products in a different f32
// order: they agree to rounding on realistic weights; rows outside whole groups and a K tail
// are handled as on the plain path.
TEST(KQuantKernels, AgreeWithPlainLayout) {
    for (T t : kKTypes)
        for (uint64_t K : {256, 1024, 1088})
            for (uint64_t N : {1, 3, 8, 13}) {
                ref::Gen g(40 + K + N);
                const uint64_t M = 10;  // two groups and two edge rows
                const uint64_t blocks = K / 256;
                uint64_t rb;
                auto data = g.matrix(t, M, 256 * blocks, rb);
                for (uint64_t r = 0; r < M; ++r)
                    for (uint64_t b = 0; b < blocks; ++b) {
                        uint8_t* blk = &data[r * rb + b * ref::block_bytes(t)];
                        uint8_t* d = t == T::Q6_K ? blk + 208 : blk;
                        d[0] = 0x00, d[1] = 0x20;                            // 2^-7
                        if (t != T::Q6_K) blk[2] = 0x00, blk[3] = 0x1C;      // 2^-8
                    }
                WeightMatrix W = ref::make_matrix(t, M, K, data, rb);
                std::vector<float> x(N * K);
                for (float& v : x) v = g.normal();
                auto qa = std::move(*quant_activations_init(K, N));
                quantize_activations(qa, x.data(), N, K);
                std::vector<float> plain(N * M), packed = sentinels(N * M);
                qgemm_rows(W, qa, plain.data(), N, 0, M);
                auto copy = make_repacked_copy(W);
                ASSERT_TRUE(copy.has_value());
                W.repacked = copy->bytes.get();
                qgemm_rows(W, qa, packed.data(), N, 0, M);
                for (uint64_t i = 0; i < N * M; ++i) {
                    ASSERT_FALSE(is_sentinel(packed[i])) << "row " << i % M << " left unwritten";
                    EXPECT_NEAR(packed[i], plain[i], 2e-5f * (1.0f + std::fabs(plain[i])))
                        << tensor_type_name(uint32_t(t)) << " K=" << K << " N=" << N << " row " << i % M;
                }
            }
}

}  // namespace
}  // namespace orvo

// The kernels' __host__ __device__ helpers compiled for the host: weight decoding from the
// device planes, the activation quantizer, the gated activation, and the mat-vec family's
// per-lane dot products (dp4a emulated) walked over a whole warp as the kernels walk a row.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/dequant.h"
#include "cuda/kernels/dequant.cuh"
#include "cuda/kernels/mmq.cuh"
#include "support/quantize.h"
#include "support/random.h"

namespace orvo {
namespace {

using gpu::act_quant;
using gpu::act_scale;

struct TypeInfo {
    uint32_t code;       // kernel weight type
    uint32_t gguf;       // GGUF tensor type
    uint32_t values;     // per block
    uint32_t bytes;      // GGUF bytes per block
    const char* name;
};
constexpr TypeInfo kTypes[] = {
    {kWeightQ4K, 12, 256, 144, "q4k"},  {kWeightQ6K, 14, 256, 210, "q6k"}, {kWeightQ8_0, 8, 32, 34, "q8_0"},
    {kWeightQ4_0, 2, 32, 18, "q4_0"},   {kWeightQ5K, 13, 256, 176, "q5k"}, {kWeightQ4_1, 3, 32, 20, "q4_1"},
    {kWeightQ5_0, 6, 32, 22, "q5_0"},   {kWeightQ5_1, 7, 32, 24, "q5_1"},
};

// A matrix in the GGUF block layout and in the device planes of the GPU engine (each plane a
// dense array over all blocks, the byte ranges copied from every GGUF block).
struct PlanedMatrix {
    std::vector<uint8_t> gguf;
    std::vector<uint8_t> planes[4];
    Mat mat{};
};

// Byte ranges {offset, length} of each plane within a GGUF block, by kernel weight type.
std::vector<std::pair<int, int>> plane_ranges(uint32_t code) {
    switch (code) {
        case kWeightQ4K: return {{0, 144}};
        case kWeightQ5K: return {{0, 176}};
        case kWeightQ6K: return {{0, 128}, {128, 64}, {192, 16}, {208, 2}};
        case kWeightQ8_0: return {{2, 32}, {0, 2}};
        case kWeightQ4_0: return {{2, 16}, {0, 2}};
        case kWeightQ4_1: return {{4, 16}, {0, 2}, {2, 2}};
        case kWeightQ5_0: return {{6, 16}, {0, 2}, {2, 4}};
        case kWeightQ5_1: return {{8, 16}, {0, 2}, {2, 2}, {4, 4}};
        default: return {};
    }
}

// rows x blocks_per_row random blocks: random bytes everywhere, then the fp16 scales replaced
// by finite values of both signs (and a few zeros and subnormals) so every value is finite.
PlanedMatrix make_matrix(const TypeInfo& t, uint32_t rows, uint32_t blocks_per_row, uint64_t seed) {
    test::Rng rng(seed);
    PlanedMatrix pm;
    const uint32_t nblocks = rows * blocks_per_row;
    pm.gguf.resize(size_t(nblocks) * t.bytes);
    for (uint8_t& b : pm.gguf) b = uint8_t(rng.below(256));
    auto put_half = [&](uint8_t* p, float v) {
        const uint16_t h = test::f32_to_f16(v);
        std::memcpy(p, &h, 2);
    };
    auto scale = [&]() {
        switch (rng.below(16)) {
            case 0: return 0.0f;
            case 1: return 3.0e-6f;  // fp16 subnormal
            default: return rng.uniform(-0.05f, 0.05f);
        }
    };
    for (uint32_t b = 0; b < nblocks; ++b) {
        uint8_t* blk = pm.gguf.data() + size_t(b) * t.bytes;
        if (t.code == kWeightQ6K) {
            put_half(blk + 208, scale());
        } else {
            put_half(blk, scale());
            if (t.code == kWeightQ4K || t.code == kWeightQ5K || t.code == kWeightQ4_1 || t.code == kWeightQ5_1)
                put_half(blk + 2, scale());
        }
    }
    const auto ranges = plane_ranges(t.code);
    uint64_t addr[4] = {};
    for (size_t p = 0; p < ranges.size(); ++p) {
        const auto [off, len] = ranges[p];
        pm.planes[p].resize(size_t(nblocks) * len);
        for (uint32_t b = 0; b < nblocks; ++b)
            std::memcpy(pm.planes[p].data() + size_t(b) * len, pm.gguf.data() + size_t(b) * t.bytes + off, len);
        addr[p] = reinterpret_cast<uint64_t>(pm.planes[p].data());
    }
    pm.mat = Mat{addr[0], addr[1], addr[2], addr[3], rows, blocks_per_row * t.values, t.code, blocks_per_row};
    return pm;
}

std::vector<float> cpu_row(const TypeInfo& t, const PlanedMatrix& pm, uint32_t row) {
    std::vector<float> out(pm.mat.cols);
    dequantize_row(t.gguf, pm.gguf.data() + size_t(row) * pm.mat.blocks_per_row * t.bytes, 0, out.data(), out.size());
    return out;
}

TEST(GpuDequant, EveryTypeEqualsCpuDecodingBitForBit) {
    for (const TypeInfo& t : kTypes) {
        SCOPED_TRACE(t.name);
        // Three rows of three blocks: block indices depend on row * blocks_per_row.
        const PlanedMatrix pm = make_matrix(t, 3, 3, 100 + t.code);
        for (uint32_t row = 0; row < 3; ++row) {
            const std::vector<float> want = cpu_row(t, pm, row);
            for (uint32_t col = 0; col < pm.mat.cols; ++col) {
                const float got = gpu::dequant_at(pm.mat, row, col);
                ASSERT_EQ(std::memcmp(&got, &want[col], 4), 0)
                    << "row " << row << " col " << col << ": " << got << " vs " << want[col];
            }
        }
    }
}

TEST(GpuDequant, UnknownTypeCodeDecodesAsQ4_0) {
    const PlanedMatrix pm = make_matrix(kTypes[3], 2, 2, 7);
    Mat odd = pm.mat;
    odd.type = 9;
    const std::vector<float> want = cpu_row(kTypes[3], pm, 1);
    for (uint32_t col = 0; col < odd.cols; ++col) EXPECT_EQ(gpu::dequant_at(odd, 1, col), want[col]);
}

TEST(GpuActivationQuant, RoundsHalfToEvenAgainstTheBlockScale) {
    // With a block maximum of 127 the scale is exactly 1, so v is the quotient itself.
    struct Case {
        float amax, v;
        int q;
    };
    for (const Case& c : {
             Case{127.0f, 2.5f, 2},     // ties go to the even step
             Case{127.0f, 3.5f, 4},
             Case{127.0f, -2.5f, -2},
             Case{127.0f, 0.5f, 0},
             Case{127.0f, -1.5f, -2},
             Case{127.0f, 2.4999998f, 2},
             Case{127.0f, 127.0f, 127},  // the block maximum maps to +-127
             Case{127.0f, -127.0f, -127},
             Case{0.0f, 0.0f, 0},        // an all-zero block: d = 0 and every quant 0
             Case{254.0f, 5.0f, 2},      // d = 2: 2.5 and -3.5 are exact ties
             Case{254.0f, -7.0f, -4},
             Case{1.27f, 1.27f, 127},
         }) {
        EXPECT_EQ(act_quant(c.v, act_scale(c.amax)), c.q) << c.v << " in a block of max " << c.amax;
    }
    EXPECT_EQ(act_scale(0.0f), 0.0f);
    EXPECT_EQ(act_scale(254.0f), 2.0f);
}

TEST(GpuActivation, SiluAndTanhGeluMatchTheirDefinitions) {
    for (float x : {-8.0f, -3.0f, -1.0f, -0.25f, 0.0f, 0.3f, 1.0f, 2.5f, 6.0f}) {
        const double xd = x;
        const double silu = xd / (1.0 + std::exp(-xd));
        const double gelu = 0.5 * xd * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (xd + 0.044715 * xd * xd * xd)));
        EXPECT_NEAR(gpu::act_fn(x, 0), silu, 1e-6 + 1e-6 * std::fabs(silu)) << x;
        EXPECT_NEAR(gpu::act_fn(x, 1), gelu, 1e-6 + 1e-6 * std::fabs(gelu)) << x;
    }
}

// int8 activations of n values with their {d, sum} pairs, as the quantizing kernels write them.
struct Activations {
    std::vector<uint8_t> q;
    std::vector<float> ds;
};
Activations quantize(const std::vector<float>& x) {
    Activations a{std::vector<uint8_t>(x.size()), std::vector<float>(x.size() / 16)};
    for (size_t b = 0; b < x.size() / 32; ++b) {
        float amax = 0.0f;
        for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[32 * b + i]));
        const float d = act_scale(amax);
        int sum = 0;
        for (int i = 0; i < 32; ++i) {
            const int q = act_quant(x[32 * b + i], d);
            a.q[32 * b + i] = uint8_t(int8_t(q));
            sum += q;
        }
        a.ds[2 * b] = d;
        a.ds[2 * b + 1] = float(sum);
    }
    return a;
}

// One warp's walk over `rows` (all of one matrix) for N tokens, as the mat-vec kernels do it:
// every lane, every step (one more than needed, which the guards must skip), each lane's units
// against the tokens' activations (token t at value t * k); the lanes' sums then added.
template <uint32_t T, int N, int NW>
void warp_dot(const Mat& m, const uint32_t (&rows)[NW], const Activations& a, int n_tok, float (&out)[N][NW]) {
    const uint32_t steps = gpu::mq_steps<T>(m.blocks_per_row);
    std::vector<std::array<std::array<float, NW>, N>> lanes(32);
    for (uint32_t lane = 0; lane < 32; ++lane) {
        float acc[N][NW] = {};
        for (uint32_t step = 0; step <= steps; ++step) {
            gpu::WR<T> w[NW];
            for (int n = 0; n < NW; ++n) w[n] = gpu::mq_wload<T>(m, rows[n], step, steps, lane);
            if (step == steps) {
                EXPECT_FALSE(w[0].ok);
            }
            gpu::mq_wcompute<T, N, NW>(w, lane, a.q.data(), a.ds.data(), m.cols, n_tok, acc);
        }
        for (int t = 0; t < N; ++t)
            for (int n = 0; n < NW; ++n) lanes[lane][t][n] = acc[t][n];
    }
    for (int t = 0; t < N; ++t)
        for (int n = 0; n < NW; ++n) {
            out[t][n] = 0.0f;
            for (uint32_t lane = 0; lane < 32; ++lane) out[t][n] += lanes[lane][t][n];
        }
}

Activations concat(const Activations& a, const Activations& b) {
    Activations r = a;
    r.q.insert(r.q.end(), b.q.begin(), b.q.end());
    r.ds.insert(r.ds.end(), b.ds.begin(), b.ds.end());
    return r;
}

template <uint32_t T>
void check_type_dot(const TypeInfo& t) {
    SCOPED_TRACE(t.name);
    // Row lengths that leave the last step partly empty: 6 blocks of 256 (4 a step) or 50
    // blocks of 32 (16 or 32 a step).
    const uint32_t bpr = t.values == 256 ? 6 : 50;
    const PlanedMatrix pm = make_matrix(t, 3, bpr, 500 + t.code);
    const uint32_t K = pm.mat.cols;
    // Two tokens per walk; the second pair has one activation block of zeros (d = 0, sum 0).
    for (uint64_t seed : {1u, 2u}) {
        Activations tok[2];
        for (int i = 0; i < 2; ++i) {
            std::vector<float> x = test::random_floats(seed * 31 + 7 * i + t.code, K, 2.0f);
            if (seed == 2 && i == 1) std::fill(x.begin() + 64, x.begin() + 96, 0.0f);
            tok[i] = quantize(x);
        }
        const Activations both = concat(tok[0], tok[1]);
        float two_rows[2][2];
        warp_dot<T, 2, 2>(pm.mat, {1, 2}, both, 2, two_rows);
        for (uint32_t row : {0u, 1u, 2u}) {
            const std::vector<float> w = cpu_row(t, pm, row);
            float got[2][1];
            warp_dot<T, 2, 1>(pm.mat, {row}, both, 2, got);
            for (int i = 0; i < 2; ++i) {
                double want = 0.0, mag = 0.0;
                for (uint32_t j = 0; j < K; ++j) {
                    const double term = double(w[j]) * (double(tok[i].ds[2 * (j / 32)]) * double(int8_t(tok[i].q[j])));
                    want += term;
                    mag += std::fabs(term);
                }
                EXPECT_NEAR(got[i][0], want, 1e-5 * mag + 1e-30) << "row " << row << " token " << i << " seed " << seed;
                // Two rows in one walk (the two-row shapes) give each row the same sum.
                if (row > 0) {
                    EXPECT_EQ(two_rows[i][row - 1], got[i][0]) << "row " << row << " token " << i;
                }
            }
        }
        // Tokens at or past n_tok add nothing.
        float one[2][1];
        warp_dot<T, 2, 1>(pm.mat, {0}, both, 1, one);
        EXPECT_EQ(one[1][0], 0.0f);
    }
}

TEST(GpuMatVecUnits, WarpDotOfEveryTypeMatchesFloatReference) {
    check_type_dot<kWeightQ4K>(kTypes[0]);
    check_type_dot<kWeightQ6K>(kTypes[1]);
    check_type_dot<kWeightQ8_0>(kTypes[2]);
    check_type_dot<kWeightQ4_0>(kTypes[3]);
    check_type_dot<kWeightQ5K>(kTypes[4]);
    check_type_dot<kWeightQ4_1>(kTypes[5]);
    check_type_dot<kWeightQ5_0>(kTypes[6]);
    check_type_dot<kWeightQ5_1>(kTypes[7]);
}

TEST(GpuMatVecUnits, Q4_1MinTermAloneWhenNibblesAreZero) {
    // All-zero nibbles with m != 0: the dot is m * dA * sA summed over the blocks.
    PlanedMatrix pm = make_matrix(kTypes[5], 1, 4, 9);
    std::fill(pm.planes[0].begin(), pm.planes[0].end(), 0);
    const Activations a = quantize(test::random_floats(77, pm.mat.cols, 1.0f));
    double want = 0.0;
    for (uint32_t b = 0; b < 4; ++b) {
        uint16_t mh;
        std::memcpy(&mh, pm.planes[2].data() + 2 * b, 2);
        want += double(test::f16_to_f32(mh)) * a.ds[2 * b] * a.ds[2 * b + 1];
    }
    float got[1][1];
    warp_dot<kWeightQ4_1, 1, 1>(pm.mat, {0}, a, 1, got);
    EXPECT_NEAR(got[0][0], want, 1e-5 * std::fabs(want) + 1e-7);
}

}  // namespace
}  // namespace orvo

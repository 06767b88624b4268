#include "cpu/delta_rule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>
#include "support/param_names.h"

namespace orvo {
namespace {

IoContext io;

WorkerPool& pool_of(uint64_t n) {
    static std::unique_ptr<WorkerPool> pools[5];
    if (!pools[n]) pools[n] = std::move(*worker_pool_init(io, n));
    return *pools[n];
}

std::vector<float> random_vec(size_t n, std::mt19937& rng, float mean = 0.0f, float scale = 1.0f) {
    std::normal_distribution<float> dist(mean, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

struct Shape {
    uint64_t d_k, n_k, n_v, d_v;
};

// The layer's parameters and one token's inputs.
struct Layer {
    Shape s;
    float eps = 1e-6f;
    std::vector<float> dt_bias, a, norm_weight;
    Layer(Shape shape, std::mt19937& rng) : s(shape) {
        dt_bias = random_vec(s.n_v, rng, 0.5f, 0.5f);
        a = random_vec(s.n_v, rng, -1.0f, 0.3f);
        norm_weight = random_vec(s.d_v, rng, 1.0f, 0.2f);
    }
};

struct Token {
    std::vector<float> qkv, beta, alpha, gate;
    Token(const Shape& s, std::mt19937& rng) {
        qkv = random_vec(2 * s.n_k * s.d_k + s.n_v * s.d_v, rng);
        beta = random_vec(s.n_v, rng);
        alpha = random_vec(s.n_v, rng);
        gate = random_vec(s.n_v * s.d_v, rng);
    }
};

DeltaRuleJob make_job(const Layer& l, float* state, const Token& t, float* out) {
    return DeltaRuleJob{l.s.d_k, l.s.n_k, l.s.n_v, l.s.d_v, l.eps, l.dt_bias.data(), l.a.data(),
                        l.norm_weight.data(), state, t.qkv.data(), t.beta.data(), t.alpha.data(), t.gate.data(), out};
}

// One token in double precision, from the matrix form of the rule:
//   S <- g S; S <- S + k^ (beta (v - S^T k^))^T; o = S^T q^ / sqrt(d_k);
//   out = silu(z) * RMSNorm(o) * w.
void reference_step(const Layer& l, std::vector<double>& state, const Token& t, std::vector<double>& out) {
    const auto [d_k, n_k, n_v, d_v] = l.s;
    const double eps = l.eps;
    auto normalized = [&](const float* x) {
        double n = 0;
        for (uint64_t i = 0; i < d_k; ++i) n += double(x[i]) * x[i];
        n = std::max(eps, std::sqrt(n));
        std::vector<double> r(d_k);
        for (uint64_t i = 0; i < d_k; ++i) r[i] = x[i] / n;
        return r;
    };
    for (uint64_t h = 0; h < n_v; ++h) {
        const uint64_t kh = h % n_k;
        const auto q = normalized(t.qkv.data() + kh * d_k);
        const auto k = normalized(t.qkv.data() + (n_k + kh) * d_k);
        const float* v = t.qkv.data() + 2 * n_k * d_k + h * d_v;
        const double beta = 1.0 / (1.0 + std::exp(-double(t.beta[h])));
        double sp = double(t.alpha[h]) + l.dt_bias[h];
        if (sp <= 20) sp = std::log1p(std::exp(sp));
        const double g = std::exp(sp * l.a[h]);
        double* S = state.data() + h * d_k * d_v;
        for (uint64_t i = 0; i < d_k * d_v; ++i) S[i] *= g;
        std::vector<double> o(d_v, 0.0);
        for (uint64_t j = 0; j < d_v; ++j) {
            double kv = 0;
            for (uint64_t i = 0; i < d_k; ++i) kv += S[i * d_v + j] * k[i];
            const double delta = beta * (v[j] - kv);
            for (uint64_t i = 0; i < d_k; ++i) S[i * d_v + j] += k[i] * delta;
            for (uint64_t i = 0; i < d_k; ++i) o[j] += S[i * d_v + j] * q[i];
            o[j] /= std::sqrt(double(d_k));
        }
        double ms = 0;
        for (double x : o) ms += x * x;
        const double r = 1.0 / std::sqrt(ms / double(d_v) + eps);
        for (uint64_t j = 0; j < d_v; ++j) {
            const double z = t.gate[h * d_v + j];
            out[h * d_v + j] = z / (1.0 + std::exp(-z)) * (o[j] * r * l.norm_weight[j]);
        }
    }
}

class DeltaRule : public ::testing::TestWithParam<Shape> {};

// Several tokens in a row from a zero state (the state carries between tokens), compared to
// the double-precision rule; the result must not depend on the thread count.
TEST_P(DeltaRule, TokensMatchReference) {
    const Shape s = GetParam();
    std::mt19937 rng(1234);
    Layer layer(s, rng);
    std::vector<Token> tokens;
    for (int i = 0; i < 6; ++i) tokens.emplace_back(s, rng);

    std::vector<float> first_out;
    for (uint64_t threads : {1u, 3u}) {
        std::vector<float> state(s.n_v * s.d_k * s.d_v, 0.0f), out(s.n_v * s.d_v);
        std::vector<double> ref_state(state.size(), 0.0), ref_out(out.size());
        for (const Token& t : tokens) {
            run_delta_rule_heads(pool_of(threads), make_job(layer, state.data(), t, out.data()));
            reference_step(layer, ref_state, t, ref_out);
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_NEAR(out[i], ref_out[i], 1e-4 + 1e-4 * std::fabs(ref_out[i])) << "output " << i;
            for (size_t i = 0; i < state.size(); ++i)
                ASSERT_NEAR(state[i], ref_state[i], 1e-4 + 1e-4 * std::fabs(ref_state[i])) << "state " << i;
        }
        if (first_out.empty()) first_out = out;
        else EXPECT_EQ(first_out, out) << "result depends on the thread count";
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, DeltaRule,
                         ::testing::Values(Shape{32, 2, 4, 48},    // value heads share key heads
                                           Shape{16, 1, 3, 20},    // d_v not a multiple of 16
                                           Shape{128, 16, 32, 16},  // n_v = 32 over n_k = 16
                                           Shape{256, 1, 1, 256}),
                         [](const auto& i) {
                             const Shape& s = i.param;
                             return test::case_name({"dk", std::to_string(s.d_k), "nk", std::to_string(s.n_k), "nv",
                                                     std::to_string(s.n_v), "dv", std::to_string(s.d_v)});
                         });  // largest heads

// First token after a reset: kv = 0, S = k^ (beta v)^T, o = (k^.q^) beta v / sqrt(d_k).
TEST(DeltaRule, FirstStepFromZeroState) {
    const Shape s{8, 1, 1, 16};
    std::mt19937 rng(5);
    Layer layer(s, rng);
    Token t(s, rng);
    std::vector<float> state(s.d_k * s.d_v, 0.0f), out(s.d_v);
    delta_rule_heads(make_job(layer, state.data(), t, out.data()), 0, 1);
    std::vector<double> q(s.d_k), k(s.d_k);
    double nq = 0, nk = 0;
    for (uint64_t i = 0; i < s.d_k; ++i) nq += double(t.qkv[i]) * t.qkv[i], nk += double(t.qkv[8 + i]) * t.qkv[8 + i];
    double kq = 0;
    for (uint64_t i = 0; i < s.d_k; ++i) {
        k[i] = t.qkv[8 + i] / std::sqrt(nk);
        kq += k[i] * t.qkv[i] / std::sqrt(nq);
    }
    const double beta = 1.0 / (1.0 + std::exp(-double(t.beta[0])));
    const float* v = t.qkv.data() + 16;
    for (uint64_t i = 0; i < s.d_k; ++i)
        for (uint64_t j = 0; j < s.d_v; ++j) ASSERT_NEAR(state[i * 16 + j], k[i] * beta * v[j], 1e-5);
    // The output norm removes o's scale, so check the direction: out_j / (silu(z_j) w_j) ~ o_j.
    std::vector<double> o(s.d_v);
    double ms = 0;
    for (uint64_t j = 0; j < s.d_v; ++j) ms += (o[j] = kq * beta * v[j] / std::sqrt(8.0)) * o[j];
    const double r = 1.0 / std::sqrt(ms / 16 + layer.eps);
    for (uint64_t j = 0; j < s.d_v; ++j) {
        const double z = t.gate[j];
        ASSERT_NEAR(out[j], z / (1 + std::exp(-z)) * o[j] * r * layer.norm_weight[j], 1e-5);
    }
}

// With beta = 0 (a very negative logit) the state only decays by g = exp(softplus(t) A):
// softplus keeps t above 20 (no exponential, which would overflow to inf far enough out) and
// uses log(exp(t) + 1) at and below 20; A = 0 keeps the state whatever t is.
TEST(DeltaRule, DecayAndSoftplusThreshold) {
    const Shape s{4, 1, 1, 16};
    std::mt19937 rng(9);
    Layer layer(s, rng);
    Token t(s, rng);
    t.beta[0] = -1000.0f;  // beta = 1 / (1 + inf) = 0
    struct Case {
        float t, a;
        double g;  // expected decay
    };
    const Case cases[] = {
        {100.0f, -0.001f, std::exp(-0.1)},                    // above the threshold: t as is
        {25.0f, -0.01f, std::exp(-0.25)},                     // softplus(25) = 25 exactly
        {20.0f, -0.01f, std::exp(-0.01 * std::log1p(std::exp(20.0)))},  // log form at 20
        {0.0f, -1.0f, 0.5},                                   // softplus(0) = log 2
        {-30.0f, -1.0f, std::exp(-std::log1p(std::exp(-30.0)))},
        {5.0f, 0.0f, 1.0},                                    // A = 0: nothing forgotten
    };
    for (const Case& c : cases) {
        t.alpha[0] = c.t;
        layer.dt_bias[0] = 0.0f;
        layer.a[0] = c.a;
        std::vector<float> state(s.d_k * s.d_v), out(s.d_v);
        for (size_t i = 0; i < state.size(); ++i) state[i] = 0.25f * float(i % 7) - 0.5f;
        const std::vector<float> before = state;
        delta_rule_heads(make_job(layer, state.data(), t, out.data()), 0, 1);
        for (size_t i = 0; i < state.size(); ++i)
            ASSERT_NEAR(state[i], before[i] * c.g, 1e-6) << "t " << c.t << " element " << i;
    }
}

// An all-zero query normalises to zero (its norm is replaced by eps): the output is zero.
TEST(DeltaRule, ZeroQueryGivesZeroOutput) {
    const Shape s{8, 1, 2, 16};
    std::mt19937 rng(3);
    Layer layer(s, rng);
    Token t(s, rng);
    for (uint64_t i = 0; i < 8; ++i) t.qkv[i] = 0.0f;
    std::vector<float> state(2 * 8 * 16, 0.0f), out(2 * 16, NAN);
    run_delta_rule_heads(pool_of(2), make_job(layer, state.data(), t, out.data()));
    for (float x : out) ASSERT_EQ(x, 0.0f);
}

TEST(DeltaRule, ShapeLimits) {
    EXPECT_TRUE(delta_rule_shape_supported(128, 128));
    EXPECT_TRUE(delta_rule_shape_supported(256, 20));
    EXPECT_FALSE(delta_rule_shape_supported(257, 128));
    EXPECT_FALSE(delta_rule_shape_supported(128, 512));
    EXPECT_FALSE(delta_rule_shape_supported(0, 16));
    // A shape the operator cannot hold leaves the state alone and writes zero outputs.
    const Shape s{8, 1, 2, 300};
    std::mt19937 rng(4);
    Layer layer(s, rng);
    Token t(s, rng);
    std::vector<float> state(2 * 8 * 300, 1.0f), out(2 * 300, NAN);
    delta_rule_heads(make_job(layer, state.data(), t, out.data()), 0, 2);
    for (float x : out) ASSERT_EQ(x, 0.0f);
    for (float x : state) ASSERT_EQ(x, 1.0f);
}

}  // namespace
}  // namespace orvo

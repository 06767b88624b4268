/*
 * Computes a double-precision reference output for the vision encoder from a map of named float
 * tensors and a planar S x S image. The image is cut into P x P patches, embedded by a linear
 * layer, and given position embeddings. It then passes through `blocks` pre-norm transformer
 * blocks, each with multi-head attention and a GELU feed-forward layer, followed by a final layer
 * norm. The patch grid is average-pooled in 4 x 4 windows, RMS-normalised with a weight, and
 * projected to E values per token. All tensors are looked up by name through get.
 */
#include "reference_tower.h"

#include <cmath>

namespace orvo::test {

namespace {

using Mat = std::vector<double>;  // row-major

// A name that is absent yields one shared empty vector instead of an error; linear reads an empty
// bias as no bias.
const std::vector<float>& get(const std::map<std::string, std::vector<float>>& v, const std::string& name) {
    static const std::vector<float> empty;
    auto it = v.find(name);
    return it == v.end() ? empty : it->second;
}

// out[r][o] = sum_j in[r][j] * w[o * n_in + j] + b[o]
Mat linear(const Mat& in, uint64_t rows, uint64_t n_in, const std::vector<float>& w, const std::vector<float>& b,
           uint64_t n_out) {
    Mat out(rows * n_out);
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t o = 0; o < n_out; ++o) {
            // An empty bias adds nothing, so s starts at zero.
            double s = b.empty() ? 0.0 : b[o];
            for (uint64_t j = 0; j < n_in; ++j) s += in[r * n_in + j] * static_cast<double>(w[o * n_in + j]);
            out[r * n_out + o] = s;
        }
    return out;
}

// Normalises each row of d values by its own mean and population variance (divided by d, not d -
// 1), then applies per-column scale w and shift b.
Mat layer_norm(const Mat& x, uint64_t rows, uint64_t d, const std::vector<float>& w, const std::vector<float>& b,
               double eps) {
    Mat y(rows * d);
    for (uint64_t r = 0; r < rows; ++r) {
        double mu = 0, var = 0;
        for (uint64_t i = 0; i < d; ++i) mu += x[r * d + i];
        mu /= static_cast<double>(d);
        for (uint64_t i = 0; i < d; ++i) var += (x[r * d + i] - mu) * (x[r * d + i] - mu);
        var /= static_cast<double>(d);
        for (uint64_t i = 0; i < d; ++i) y[r * d + i] = (x[r * d + i] - mu) / std::sqrt(var + eps) * w[i] + b[i];
    }
    return y;
}

// The tanh approximation of GELU, applied element-wise to the feed-forward hidden layer.
double gelu(double v) { return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v))); }

}  // namespace

std::vector<double> reference_vision_encode(const TinyProjectorOptions& o,
                                            const std::map<std::string, std::vector<float>>& values,
                                            const std::vector<float>& planar, uint64_t blocks) {
    // G is the number of patches per side and N the total; for S = 16 and P = 4, G = 4 and N = 16.
    const uint64_t S = o.image_size, P = o.patch_size, G = S / P, N = G * G, D = o.width, F = o.ffn_width;
    // Each of H heads owns hd = D / H consecutive columns; pooling in K x K windows leaves k
    // windows per side and T tokens, so the G = 4 example gives k = 1 and T = 1.
    const uint64_t H = o.heads, hd = D / H, K = 4, k = G / K, T = k * k, E = o.projection_dim;
    // When no eps is given, 1e-6 is used for every layer norm and the final RMS norm.
    const double eps = o.layer_norm_eps.value_or(1e-6f);

    // Patches: channel, row, column inside the patch.
    Mat patches(N * 3 * P * P);
    // Patch p sits at grid row p / G and column p % G; its values are flattened channel first,
    // then row, then column, giving the 3 * P * P inputs of the patch weight.
    for (uint64_t p = 0; p < N; ++p)
        for (uint64_t c = 0; c < 3; ++c)
            for (uint64_t r = 0; r < P; ++r)
                for (uint64_t x = 0; x < P; ++x)
                    patches[p * 3 * P * P + (c * P + r) * P + x] =
                        planar[c * S * S + ((p / G) * P + r) * S + (p % G) * P + x];
    Mat X = linear(patches, N, 3 * P * P, get(values, "v.patch_embd.weight"), get(values, "v.patch_embd.bias"), D);
    const auto& pos = get(values, "v.position_embd.weight");
    // The position table holds one D-vector per patch, in patch order.
    for (uint64_t i = 0; i < N * D; ++i) X[i] += pos[i];

    for (uint64_t b = 0; b < blocks; ++b) {
        const std::string n = "v.blk." + std::to_string(b) + ".";
        auto v = [&](const char* s) -> const std::vector<float>& { return get(values, n + s); };
        // Pre-norm layout: each sub-layer reads a normalised copy of X and adds its result back
        // into X as a residual.
        Mat h = layer_norm(X, N, D, v("ln1.weight"), v("ln1.bias"), eps);
        Mat q = linear(h, N, D, v("attn_q.weight"), v("attn_q.bias"), D);
        Mat kk = linear(h, N, D, v("attn_k.weight"), v("attn_k.bias"), D);
        Mat vv = linear(h, N, D, v("attn_v.weight"), v("attn_v.bias"), D);
        Mat att(N * D, 0.0);
        std::vector<double> s(N);
        for (uint64_t g = 0; g < H; ++g)
            for (uint64_t i = 0; i < N; ++i) {
                double m = -INFINITY;
                for (uint64_t j = 0; j < N; ++j) {
                    double d = 0;
                    for (uint64_t c = 0; c < hd; ++c) d += q[i * D + g * hd + c] * kk[j * D + g * hd + c];
                    // Dot products are scaled by 1 / sqrt(hd) before the softmax.
                    s[j] = d / std::sqrt(static_cast<double>(hd));
                    m = std::max(m, s[j]);
                }
                double z = 0;
                // Subtracting the maximum m keeps the largest exponent at exp(0) = 1, and the
                // shift cancels in s[j] / z; s is overwritten with the exponentials and reused for
                // the next row.
                for (uint64_t j = 0; j < N; ++j) z += (s[j] = std::exp(s[j] - m));
                for (uint64_t j = 0; j < N; ++j)
                    for (uint64_t c = 0; c < hd; ++c) att[i * D + g * hd + c] += s[j] / z * vv[j * D + g * hd + c];
            }
        Mat proj = linear(att, N, D, v("attn_out.weight"), v("attn_out.bias"), D);
        for (uint64_t i = 0; i < N * D; ++i) X[i] += proj[i];
        h = layer_norm(X, N, D, v("ln2.weight"), v("ln2.bias"), eps);
        Mat up = linear(h, N, D, v("ffn_up.weight"), v("ffn_up.bias"), F);
        for (double& x : up) x = gelu(x);
        Mat down = linear(up, N, F, v("ffn_down.weight"), v("ffn_down.bias"), D);
        for (uint64_t i = 0; i < N * D; ++i) X[i] += down[i];
    }
    Mat Y = layer_norm(X, N, D, get(values, "v.post_ln.weight"), get(values, "v.post_ln.bias"), eps);

    // Token t averages the K x K patch block at block row t / k and column t % k, dividing each
    // term by 16.
    Mat pooled(T * D, 0.0);
    for (uint64_t t = 0; t < T; ++t) {
        for (uint64_t dy = 0; dy < K; ++dy)
            for (uint64_t dx = 0; dx < K; ++dx)
                for (uint64_t i = 0; i < D; ++i)
                    pooled[t * D + i] += Y[(((t / k) * K + dy) * G + (t % k) * K + dx) * D + i] / double(K * K);
        double ss = 0;
        for (uint64_t i = 0; i < D; ++i) ss += pooled[t * D + i] * pooled[t * D + i];
        // RMS norm with no mean subtraction and no bias: r = 1 / sqrt(mean square + eps), then a
        // per-channel weight.
        const double r = 1.0 / std::sqrt(ss / static_cast<double>(D) + eps);
        const auto& w = get(values, "mm.soft_emb_norm.weight");
        for (uint64_t i = 0; i < D; ++i) pooled[t * D + i] *= r * w[i];
    }
    // The projection is stored as D rows of E values.
    const auto& pw = get(values, "mm.input_projection.weight");
    // The weight is indexed as i * E + j directly, not through linear, which expects n_out rows of
    // n_in; no bias is added.
    std::vector<double> out(T * E, 0.0);
    for (uint64_t t = 0; t < T; ++t)
        for (uint64_t j = 0; j < E; ++j) {
            double s = 0;
            for (uint64_t i = 0; i < D; ++i) s += pooled[t * D + i] * pw[i * E + j];
            out[t * E + j] = s;
        }
    return out;
}

}  // namespace orvo::test

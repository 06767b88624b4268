/*
 * Computes logits in double precision from a GGUF model file. load_ref_model reads the model
 * config, the number of layers to run, per-layer KV head counts and sliding-window flags, and
 * dequantizes every tensor into a double vector stored by name with its first two dimensions.
 * ref_logits sends Gemma3 and Gemma4 models to gemma() and all others to standard(). Each one
 * embeds the ids and runs the whole sequence through every layer at once, using causal attention
 * or, on some Qwen35 layers, a convolution plus a recurrent state. It returns one logit vector per
 * position through logits_of. A load failure is reported as a gtest failure and leaves a default
 * RefModel.
 */
#include "reference_model.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/io.h"
#include "model/gguf.h"
#include "model/metadata.h"
#include "support/quantize.h"

namespace orvo::test {

namespace {

using Vec = std::vector<double>;

// Per-layer tensor name, e.g. L(2, "attn_q.weight") gives "blk.2.attn_q.weight".
std::string L(uint64_t i, const char* s) { return "blk." + std::to_string(i) + "." + s; }

// y = W x for W of `rows` x cols (row-major), x of cols.
Vec matvec(const RefModel& m, const std::string& name, const Vec& x) {
    const Vec& w = m.at(name);
    // dims[0] is the inner length each row is dotted with; the row count follows from the total
    // size, so 64 values with dims[0] = 16 give 4 rows.
    const uint64_t cols = m.dims.at(name)[0];
    // A length mismatch is reported as a test failure, but the product is still computed.
    EXPECT_EQ(cols, x.size()) << name;
    const uint64_t rows = w.size() / cols;
    Vec y(rows, 0.0);
    for (uint64_t r = 0; r < rows; ++r) {
        double s = 0;
        for (uint64_t j = 0; j < cols; ++j) s += w[r * cols + j] * x[j];
        y[r] = s;
    }
    return y;
}

Vec rms(const Vec& x, const double* w, double eps) {
    double ss = 0;
    for (double v : x) ss += v * v;
    // eps is added to the mean square inside the root; a null weight means every weight is 1,
    // which gemma uses for Gemma4 values.
    const double inv = 1.0 / std::sqrt(eps + ss / static_cast<double>(x.size()));
    Vec y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inv * (w ? w[i] : 1.0);
    return y;
}

Vec layer_norm(const Vec& x, const double* w, const double* b, double eps) {
    double mean = 0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(x.size());
    double var = 0;
    for (double v : x) var += (v - mean) * (v - mean);
    var /= static_cast<double>(x.size());
    const double inv = 1.0 / std::sqrt(eps + var);
    Vec y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) * inv * w[i] + b[i];
    return y;
}

Vec norm_by(const RefModel& m, const Vec& x, const std::string& w, const std::string& b) {
    // The presence of a bias tensor selects layer norm; without one the RMS norm is used and no
    // bias is added.
    if (m.has(b)) return layer_norm(x, m.at(w).data(), m.at(b).data(), m.c.norm_eps);
    return rms(x, m.at(w).data(), m.c.norm_eps);
}

double silu(double x) { return x / (1.0 + std::exp(-x)); }
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double gelu(double x) { return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x))); }

// Rotates head values: pairs (j, j + half) or (2j, 2j + 1), j < dims / 2, with freq[j].
void rope(double* v, uint64_t dims, bool halves, const Vec& freq, double pos) {
    const uint64_t half = dims / 2;
    for (uint64_t j = 0; j < half; ++j) {
        // With halves and dims 8 the pairs are (0,4) (1,5) (2,6) (3,7); otherwise (0,1) (2,3)
        // (4,5) (6,7). Entries at dims and beyond are left unrotated.
        const double a_i = halves ? j : 2 * j, b_i = halves ? j + half : 2 * j + 1;
        const double ang = freq[j] * pos;
        const double a = v[static_cast<size_t>(a_i)], b = v[static_cast<size_t>(b_i)];
        v[static_cast<size_t>(a_i)] = a * std::cos(ang) - b * std::sin(ang);
        v[static_cast<size_t>(b_i)] = a * std::sin(ang) + b * std::cos(ang);
    }
}

// Softmax attention of one query head over keys/values [first, last] (inclusive).
void attend(const double* q, const std::vector<Vec>& K, const std::vector<Vec>& V, uint64_t off, uint64_t hd,
            uint64_t first, uint64_t last, double scale, double* out) {
    std::vector<double> s;
    // Scores are shifted by their maximum before exp, so the largest weight is exp(0) = 1 and the
    // sum cannot overflow.
    double mx = -INFINITY;
    for (uint64_t p = first; p <= last; ++p) {
        double d = 0;
        // off selects this head's slice of each cached key and value row.
        for (uint64_t i = 0; i < hd; ++i) d += q[i] * K[p][off + i];
        s.push_back(d * scale);
        mx = std::max(mx, d * scale);
    }
    double sum = 0;
    // Each score is replaced by its unnormalized weight while the sum is accumulated.
    for (double& v : s) sum += (v = std::exp(v - mx));
    for (uint64_t i = 0; i < hd; ++i) out[i] = 0;
    for (uint64_t p = first; p <= last; ++p)
        for (uint64_t i = 0; i < hd; ++i) out[i] += s[p - first] / sum * V[p][off + i];
}

Vec logits_of(const RefModel& m, const Vec& x, bool gemma) {
    Vec h = norm_by(m, x, "output_norm.weight", "output_norm.bias");
    // Without output.weight the embedding matrix is reused as the output projection.
    Vec lg = matvec(m, m.has("output.weight") ? "output.weight" : "token_embd.weight", h);
    // Rows beyond n_vocab are dropped.
    lg.resize(m.c.n_vocab);
    if (gemma && m.c.final_logit_softcap > 0) {
        const double cap = m.c.final_logit_softcap;
        // Soft cap, e.g. cap 30 maps a logit of 60 to 30 * tanh(2), about 28.9.
        for (double& v : lg) v = cap * std::tanh(v / cap);
    }
    return lg;
}

std::vector<Vec> standard(const RefModel& m, const std::vector<uint32_t>& ids) {
    const ModelConfig& c = m.c;
    const uint64_t n = ids.size(), d = c.n_embd, hd = c.head_dim, H = c.n_head, KVH = c.n_head_kv;
    std::vector<Vec> x(n, Vec(d));
    for (uint64_t t = 0; t < n; ++t)
        for (uint64_t i = 0; i < d; ++i) x[t][i] = m.at("token_embd.weight")[ids[t] * d + i];
    Vec freq(c.rope_dims / 2);
    for (uint64_t j = 0; j < freq.size(); ++j) {
        // freq[j] = base^(-2j / rope_dims); e.g. base 10000, rope_dims 128, j = 32 gives 0.01. A
        // rope_freqs tensor of matching length then divides each one.
        freq[j] = 1.0 / std::pow(static_cast<double>(c.rope_freq_base), 2.0 * j / static_cast<double>(c.rope_dims));
        if (m.has("rope_freqs.weight") && m.at("rope_freqs.weight").size() == freq.size()) freq[j] /= m.at("rope_freqs.weight")[j];
    }
    for (uint64_t l = 0; l < m.layers; ++l) {
        std::vector<Vec> h(n);
        for (uint64_t t = 0; t < n; ++t) h[t] = norm_by(m, x[t], L(l, "attn_norm.weight"), L(l, "attn_norm.bias"));
        // With interval 4, layers 3, 7, 11 and so on use attention and all other layers take the
        // recurrent path below.
        const bool linear = c.architecture == Architecture::Qwen35 && c.full_attention_interval != 0 &&
                            (l + 1) % c.full_attention_interval != 0;
        if (!linear) {
            // When query_factor is 2, the q projection holds 2 * hd values per head: the query
            // first, then a gate that later scales the attention output.
            const bool gated = c.query_factor == 2;
            std::vector<Vec> Q(n), K(n), V(n), G(n);
            for (uint64_t t = 0; t < n; ++t) {
                Vec q = matvec(m, L(l, "attn_q.weight"), h[t]);
                K[t] = matvec(m, L(l, "attn_k.weight"), h[t]);
                V[t] = matvec(m, L(l, "attn_v.weight"), h[t]);
                if (gated) {
                    Q[t].resize(H * hd);
                    G[t].resize(H * hd);
                    for (uint64_t hh = 0; hh < H; ++hh)
                        for (uint64_t i = 0; i < hd; ++i) {
                            Q[t][hh * hd + i] = q[2 * hh * hd + i];
                            G[t][hh * hd + i] = q[2 * hh * hd + hd + i];
                        }
                } else {
                    Q[t] = q;
                }
                auto add = [&](Vec& v, const std::string& b) {
                    if (m.has(b))
                        for (size_t i = 0; i < v.size(); ++i) v[i] += m.at(b)[i];
                };
                add(Q[t], L(l, "attn_q.bias"));
                add(K[t], L(l, "attn_k.bias"));
                add(V[t], L(l, "attn_v.bias"));
                // RMS-normalizes each head slice with one shared weight of length hd, before
                // rotation.
                auto head_norm = [&](Vec& v, uint64_t heads, const std::string& w) {
                    if (!m.has(w)) return;
                    for (uint64_t hh = 0; hh < heads; ++hh) {
                        Vec part(v.begin() + hh * hd, v.begin() + (hh + 1) * hd);
                        part = rms(part, m.at(w).data(), c.norm_eps);
                        std::copy(part.begin(), part.end(), v.begin() + hh * hd);
                    }
                };
                head_norm(Q[t], H, L(l, "attn_q_norm.weight"));
                head_norm(K[t], KVH, L(l, "attn_k_norm.weight"));
                // Rotates with the 0-based position t as the angle multiplier.
                for (uint64_t hh = 0; hh < H; ++hh) rope(&Q[t][hh * hd], c.rope_dims, c.rope_halves, freq, t);
                for (uint64_t hh = 0; hh < KVH; ++hh) rope(&K[t][hh * hd], c.rope_dims, c.rope_halves, freq, t);
            }
            for (uint64_t t = 0; t < n; ++t) {
                Vec o(H * hd);
                for (uint64_t hh = 0; hh < H; ++hh)
                    attend(&Q[t][hh * hd], K, V, (hh / (H / KVH)) * hd, hd, 0, t, 1.0 / std::sqrt(double(hd)), &o[hh * hd]);
                if (gated)
                    for (size_t i = 0; i < o.size(); ++i) o[i] *= sigmoid(G[t][i]);
                Vec y = matvec(m, L(l, "attn_output.weight"), o);
                for (uint64_t i = 0; i < d; ++i) x[t][i] += y[i];
            }
        } else {
            const uint64_t dk = c.ssm_state_size, nk = c.ssm_group_count, nv = c.ssm_time_step_rank;
            // The convolved channels are laid out as nk query groups, then nk key groups (dk
            // each), then nv value heads (dv each).
            const uint64_t Vw = c.ssm_inner_size, dv = Vw / nv, C = Vw + 2 * nk * dk, Kc = c.ssm_conv_kernel;
            // The previous Kc - 1 projected inputs, oldest first; all zero before position 0.
            std::vector<Vec> hist(Kc - 1, Vec(C, 0.0));  // oldest first
            std::vector<Vec> S(nv, Vec(dk * dv, 0.0));
            const Vec& taps = m.at(L(l, "ssm_conv1d.weight"));
            for (uint64_t t = 0; t < n; ++t) {
                Vec mixed = matvec(m, L(l, "attn_qkv.weight"), h[t]);
                Vec z = matvec(m, L(l, "attn_gate.weight"), h[t]);
                Vec beta = matvec(m, L(l, "ssm_beta.weight"), h[t]);
                Vec alpha = matvec(m, L(l, "ssm_alpha.weight"), h[t]);
                Vec conv(C);
                for (uint64_t ch = 0; ch < C; ++ch) {
                    double s = 0;
                    // Depthwise causal convolution: earlier taps weight older inputs and the last
                    // tap weights the current one.
                    for (uint64_t k = 0; k + 1 < Kc; ++k) s += taps[ch * Kc + k] * hist[k][ch];
                    s += taps[ch * Kc + Kc - 1] * mixed[ch];
                    conv[ch] = silu(s);
                }
                if (Kc > 1) {
                    // The window is shifted only after the convolution has read the old entries.
                    hist.erase(hist.begin());
                    hist.push_back(mixed);
                }
                Vec out(Vw);
                for (uint64_t hh = 0; hh < nv; ++hh) {
                    // Value heads share query and key groups cyclically, so with nk 2, heads 0 and
                    // 2 use group 0.
                    const uint64_t g = hh % nk;
                    Vec q(conv.begin() + g * dk, conv.begin() + (g + 1) * dk);
                    Vec k(conv.begin() + nk * dk + g * dk, conv.begin() + nk * dk + (g + 1) * dk);
                    Vec v(conv.begin() + 2 * nk * dk + hh * dv, conv.begin() + 2 * nk * dk + (hh + 1) * dv);
                    auto l2 = [&](Vec& a) {
                        double ss = 0;
                        for (double e : a) ss += e * e;
                        // The norm is floored at norm_eps, so an all-zero vector is not divided by
                        // zero.
                        const double nrm = std::max(std::sqrt(ss), static_cast<double>(c.norm_eps));
                        for (double& e : a) e /= nrm;
                    };
                    l2(q);
                    l2(k);
                    const double b = sigmoid(beta[hh]);
                    const double u = alpha[hh] + m.at(L(l, "ssm_dt.bias"))[hh];
                    // Softplus; above 20 it returns u directly, where log1p(exp(u)) equals u to
                    // double precision.
                    const double sp = u > 20 ? u : std::log1p(std::exp(u));
                    const double decay = std::exp(sp * m.at(L(l, "ssm_a"))[hh]);
                    Vec& s = S[hh];
                    // The whole state decays by exp(softplus * ssm_a) before this step's update.
                    for (double& e : s) e *= decay;
                    for (uint64_t j = 0; j < dv; ++j) {
                        double kv = 0;
                        for (uint64_t i = 0; i < dk; ++i) kv += s[i * dv + j] * k[i];
                        // Predicts column j from the state and key, then corrects the state by the
                        // beta-scaled error, so a repeated key moves its stored value toward v.
                        const double delta = (v[j] - kv) * b;
                        for (uint64_t i = 0; i < dk; ++i) s[i * dv + j] += k[i] * delta;
                    }
                    Vec o(dv);
                    for (uint64_t j = 0; j < dv; ++j) {
                        double a = 0;
                        for (uint64_t i = 0; i < dk; ++i) a += s[i * dv + j] * q[i];
                        // The updated state is read with the query and scaled by 1 / sqrt(dk).
                        o[j] = a / std::sqrt(static_cast<double>(dk));
                    }
                    Vec on = rms(o, m.at(L(l, "ssm_norm.weight")).data(), c.norm_eps);
                    // Each head's output is RMS-normed, then gated by silu of the matching z
                    // slice.
                    for (uint64_t j = 0; j < dv; ++j) out[hh * dv + j] = on[j] * silu(z[hh * dv + j]);
                }
                Vec y = matvec(m, L(l, "ssm_out.weight"), out);
                for (uint64_t i = 0; i < d; ++i) x[t][i] += y[i];
            }
        }
        // Qwen35 stores its pre-FFN norm as post_attention_norm.weight.
        const std::string fn = c.architecture == Architecture::Qwen35 ? "post_attention_norm.weight" : "ffn_norm.weight";
        for (uint64_t t = 0; t < n; ++t) {
            Vec hn = norm_by(m, x[t], L(l, fn.c_str()), L(l, "ffn_norm.bias"));
            Vec g = matvec(m, L(l, "ffn_gate.weight"), hn), u = matvec(m, L(l, "ffn_up.weight"), hn);
            // SiLU of the gate projection times the up projection, elementwise.
            for (size_t i = 0; i < g.size(); ++i) g[i] = silu(g[i]) * u[i];
            Vec y = matvec(m, L(l, "ffn_down.weight"), g);
            for (uint64_t i = 0; i < d; ++i) x[t][i] += y[i];
        }
    }
    std::vector<Vec> out;
    // No soft cap is applied on this path.
    for (uint64_t t = 0; t < n; ++t) out.push_back(logits_of(m, x[t], false));
    return out;
}

std::vector<Vec> gemma(const RefModel& m, const std::vector<uint32_t>& ids) {
    const ModelConfig& c = m.c;
    const bool g4 = c.architecture == Architecture::Gemma4;
    const uint64_t n = ids.size(), d = c.n_embd, H = c.n_head, Lc = m.layers;
    std::vector<Vec> x(n, Vec(d));
    for (uint64_t t = 0; t < n; ++t)
        for (uint64_t i = 0; i < d; ++i) x[t][i] = m.at("token_embd.weight")[ids[t] * d + i] * std::sqrt(double(d));
    const uint64_t W = c.per_layer_input_width;
    std::vector<Vec> pli(n);
    if (g4 && W != 0) {
        for (uint64_t t = 0; t < n; ++t) {
            Vec proj = matvec(m, "per_layer_model_proj.weight", x[t]);
            pli[t].resize(Lc * W);
            for (uint64_t u = 0; u < Lc; ++u) {
                // Slot u of the projection feeds layer u. It is divided by sqrt(d) and RMS-normed,
                // then added to sqrt(W) times that layer's slice of the per-layer token embedding,
                // and the sum is divided by sqrt(2).
                Vec slot(proj.begin() + u * W, proj.begin() + (u + 1) * W);
                for (double& v : slot) v /= std::sqrt(double(d));
                slot = rms(slot, m.at("per_layer_proj_norm.weight").data(), c.norm_eps);
                for (uint64_t i = 0; i < W; ++i)
                    pli[t][u * W + i] =
                        (slot[i] + std::sqrt(double(W)) * m.at("per_layer_token_embd.weight")[ids[t] * Lc * W + u * W + i]) /
                        std::sqrt(2.0);
            }
        }
    }
    // Caches per layer (positions x kv width), shared layers reuse their source's.
    std::vector<std::vector<Vec>> Kc(Lc), Vc(Lc);
    for (uint64_t l = 0; l < Lc; ++l) {
        const bool sl = m.sliding[l];
        const uint64_t hd = sl ? c.key_length_swa : c.head_dim;
        const bool owns = l < c.kv_layers;
        // Layers from kv_layers on read an earlier layer's cache: kv_layers - 2 if sliding,
        // kv_layers - 1 if not, so with kv_layers 20 they use layer 18 or 19.
        const uint64_t src = owns ? l : c.kv_layers - 1 - (sl ? 1 : 0);
        const uint64_t KVH = m.kv_heads[src];
        const double base = sl ? c.rope_freq_base_swa : c.rope_freq_base;
        Vec freq(hd / 2);
        for (uint64_t j = 0; j < freq.size(); ++j) {
            freq[j] = 1.0 / std::pow(base, 2.0 * j / double(hd));
            // Only non-sliding layers take the Gemma4 rope_freqs divisor and rope_scale.
            if (!sl) {
                if (g4) freq[j] /= m.at("rope_freqs.weight")[j];
                freq[j] /= c.rope_scale;
            }
        }
        std::vector<Vec> h(n), Q(n);
        for (uint64_t t = 0; t < n; ++t) {
            h[t] = rms(x[t], m.at(L(l, "attn_norm.weight")).data(), c.norm_eps);
            Q[t] = matvec(m, L(l, "attn_q.weight"), h[t]);
            for (uint64_t hh = 0; hh < H; ++hh) {
                Vec part(Q[t].begin() + hh * hd, Q[t].begin() + (hh + 1) * hd);
                part = rms(part, m.at(L(l, "attn_q_norm.weight")).data(), c.norm_eps);
                // Gemma always pairs j with j + hd / 2.
                rope(part.data(), hd, true, freq, t);
                std::copy(part.begin(), part.end(), Q[t].begin() + hh * hd);
            }
            if (owns) {
                // Without a value projection V is the raw K projection.
                Vec k = matvec(m, L(l, "attn_k.weight"), h[t]);
                Vec v = m.has(L(l, "attn_v.weight")) ? matvec(m, L(l, "attn_v.weight"), h[t]) : k;
                for (uint64_t hh = 0; hh < KVH; ++hh) {
                    Vec kp(k.begin() + hh * hd, k.begin() + (hh + 1) * hd);
                    kp = rms(kp, m.at(L(l, "attn_k_norm.weight")).data(), c.norm_eps);
                    rope(kp.data(), hd, true, freq, t);
                    std::copy(kp.begin(), kp.end(), k.begin() + hh * hd);
                    if (g4) {
                        Vec vp(v.begin() + hh * hd, v.begin() + (hh + 1) * hd);
                        // Gemma4 RMS-normalizes each value head without a weight.
                        vp = rms(vp, nullptr, c.norm_eps);
                        std::copy(vp.begin(), vp.end(), v.begin() + hh * hd);
                    }
                }
                // Caches are filled for every position before the attention loop; a layer that
                // does not own one reads its source's, which an earlier iteration completed.
                Kc[l].push_back(k);
                Vc[l].push_back(v);
            }
        }
        for (uint64_t t = 0; t < n; ++t) {
            Vec o(H * hd);
            // Sliding window, e.g. window 4 at t = 10 gives first = 7 and attends positions 7 to
            // 10.
            const uint64_t first = (sl && t >= c.sliding_window) ? t + 1 - c.sliding_window : 0;
            for (uint64_t hh = 0; hh < H; ++hh)
                attend(&Q[t][hh * hd], Kc[src], Vc[src], (hh / (H / KVH)) * hd, hd, first, t, c.attention_scale, &o[hh * hd]);
            // The attention output is normalized before it joins the residual.
            Vec y = rms(matvec(m, L(l, "attn_output.weight"), o), m.at(L(l, "post_attention_norm.weight")).data(), c.norm_eps);
            for (uint64_t i = 0; i < d; ++i) x[t][i] += y[i];
            Vec hn = rms(x[t], m.at(L(l, "ffn_norm.weight")).data(), c.norm_eps);
            Vec g = matvec(m, L(l, "ffn_gate.weight"), hn), u = matvec(m, L(l, "ffn_up.weight"), hn);
            for (size_t i = 0; i < g.size(); ++i) g[i] = gelu(g[i]) * u[i];
            Vec y2 = rms(matvec(m, L(l, "ffn_down.weight"), g), m.at(L(l, "post_ffw_norm.weight")).data(), c.norm_eps);
            for (uint64_t i = 0; i < d; ++i) x[t][i] += y2[i];
            // Gemma4 without per-layer inputs only scales the residual stream; with them, a W-wide
            // gate from x selects the per-layer input, which is projected, normed, added and then
            // scaled.
            if (g4 && W == 0) {
                const double sc = m.at(L(l, "layer_output_scale.weight"))[0];
                for (uint64_t i = 0; i < d; ++i) x[t][i] *= sc;
            } else if (g4) {
                Vec gate = matvec(m, L(l, "inp_gate.weight"), x[t]);
                for (uint64_t i = 0; i < W; ++i) gate[i] = gelu(gate[i]) * pli[t][l * W + i];
                Vec p = rms(matvec(m, L(l, "proj.weight"), gate), m.at(L(l, "post_norm.weight")).data(), c.norm_eps);
                const double sc = m.at(L(l, "layer_output_scale.weight"))[0];
                for (uint64_t i = 0; i < d; ++i) x[t][i] = (x[t][i] + p[i]) * sc;
            }
        }
    }
    std::vector<Vec> out;
    // Logits pass through the soft cap when one is configured.
    for (uint64_t t = 0; t < n; ++t) out.push_back(logits_of(m, x[t], true));
    return out;
}

}  // namespace

RefModel load_ref_model(const std::string& path) {
    RefModel m;
    IoContext io;
    auto f = open_gguf(io, path);
    EXPECT_TRUE(f.has_value()) << path;
    // On a failed open the test is already marked failed and a default model is returned.
    if (!f) return m;
    auto cfg = read_model_config(*f);
    EXPECT_TRUE(cfg.has_value()) << path;
    if (!cfg) return m;
    m.c = *cfg;
    const std::string arch(get_gguf_architecture(*f));
    const uint64_t blocks = get_arch_u64(*f, "block_count").value_or(0);
    // For qwen35 the nextn_predict_layers are not run, though kv_heads and sliding are still sized
    // to every block.
    m.layers = blocks - (arch == "qwen35" ? get_arch_u64(*f, "nextn_predict_layers").value_or(0) : 0);
    // Each layer defaults to the scalar head_count_kv, or n_head when that key is absent; an array
    // value overrides it per layer.
    m.kv_heads.assign(blocks, get_arch_u64(*f, "attention.head_count_kv").value_or(m.c.n_head));
    if (auto a = get_arch_array(*f, "attention.head_count_kv")) {
        EXPECT_EQ(a->elem_type, GgufValueType::Int32) << path;
        for (uint64_t i = 0; i < a->count && i < blocks; ++i) m.kv_heads[i] = static_cast<uint64_t>(gguf_array_at<int32_t>(*a, i));
    }
    m.sliding.assign(blocks, false);
    const uint64_t window = get_arch_u64(*f, "attention.sliding_window").value_or(0);
    if (arch == "gemma3" && window != 0) {
        const uint64_t period = get_arch_u64(*f, "attention.sliding_window_pattern").value_or(6);
        // With period 6, layers 5, 11, 17 and so on are full attention and the rest are sliding;
        // period 0 makes every layer sliding.
        for (uint64_t i = 0; i < blocks; ++i) m.sliding[i] = period == 0 || i % period != period - 1;
    } else if (arch == "gemma4") {
        auto a = get_arch_array(*f, "attention.sliding_window_pattern");
        // A nonzero entry in the Gemma4 pattern array marks that layer as sliding.
        for (uint64_t i = 0; a && i < a->count && i < blocks; ++i) m.sliding[i] = a->data[i] != 0;
    }
    for (const auto& e : f->tensors) {
        const GgufTensor& t = e.value;
        uint64_t count = 1;
        // Element count is the product of all dimensions.
        for (uint32_t i = 0; i < t.n_dims; ++i) count *= t.dims[i];
        std::vector<float> v = dequantize(static_cast<GgufTensorType>(t.type), t.data, count);
        m.t[std::string(t.name)] = Vec(v.begin(), v.end());
        // Only the first two dimensions are kept, with 1 for a one-dimensional tensor; matvec uses
        // the first as the row length.
        m.dims[std::string(t.name)] = {t.dims[0], t.n_dims > 1 ? t.dims[1] : 1};
    }
    return m;
}

std::vector<std::vector<double>> ref_logits(const RefModel& m, const std::vector<uint32_t>& ids) {
    // Both Gemma versions share one path that branches internally on Gemma4.
    if (m.c.architecture == Architecture::Gemma3 || m.c.architecture == Architecture::Gemma4) return gemma(m, ids);
    return standard(m, ids);
}

}  // namespace orvo::test

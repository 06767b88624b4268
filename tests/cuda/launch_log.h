/*
 * Builds two address maps from one engine, then turns recorded launches into text through them.
 * The constructor fills `names_` with buffers, per-layer vectors and fp16 weight copies, and
 * `matrices_` with each quantized matrix keyed by its first plane. It reads the engine's addresses
 * once, so it must be built after the engine has allocated and uploaded everything; later
 * reallocations are not seen. `describe` decodes one launch's parameters by position with `get<T>`
 * and picks the fields to print from the kernel name. `describe_since` does this for every launch
 * from an index onward.
 */
#pragma once

// Readable text of the kernel launches the fake driver recorded: kernel, grid, block, dynamic
// shared memory and the parameters, with device addresses named after the engine's buffers and
// weights ("x", "L1.ffn_norm", "L0.wq"), so that launch sequences can be compared with tables.

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cuda/engine.h"
#include "fake_state.h"

namespace orvo::test {

class LaunchNames {
public:
    explicit LaunchNames(const CudaEngine& e) {
        const std::pair<const char*, CUdeviceptr> buffers[] = {
            {"x", e.x},       {"x_alt", e.x_alt},   {"xn", e.xn},     {"xq", e.xq},
            {"xds", e.xds},   {"x_half", e.x_half}, {"q", e.q},       {"k", e.k},
            {"v", e.v},       {"att", e.att},       {"gate_out", e.ffn_gate_out}, {"up_out", e.ffn_up_out},
            {"logits", e.logits_dev}, {"ids", e.ids_dev}, {"k_cache", e.k_cache}, {"v_cache", e.v_cache},
            {"rope", e.rope_freq}, {"rope_swa", e.rope_freq_swa}, {"output_norm", e.output_norm},
        };
        // Null addresses are skipped so that buffers that were never allocated do not all claim
        // key 0; `name` already prints null as "0".
        for (const auto& [name, p] : buffers)
            if (p != 0) names_[p] = name;
        matrices_[e.token_embd.mat.plane0] = "embd";
        // With tied embeddings both matrices share one plane0, and the same key must keep the name
        // "embd" rather than be overwritten with "out".
        matrices_[e.output.mat.plane0] = e.output.mat.plane0 == e.token_embd.mat.plane0 ? "embd" : "out";
        for (size_t i = 0; i < e.layers.size(); ++i) {
            const CudaLayer& L = e.layers[i];
            const std::string p = "L" + std::to_string(i) + ".";
            const std::pair<const char*, CUdeviceptr> vectors[] = {
                {"attn_norm", L.attn_norm}, {"bq", L.bq}, {"bk", L.bk}, {"bv", L.bv}, {"q_norm", L.q_norm},
                {"k_norm", L.k_norm}, {"ffn_norm", L.ffn_norm}, {"post_attn_norm", L.post_attn_norm},
                {"post_ffn_norm", L.post_ffn_norm},
            };
            for (const auto& [name, ptr] : vectors)
                if (ptr != 0) names_[ptr] = p + name;
            const std::pair<const char*, const CudaMatrix*> mats[] = {{"wq", &L.wq},     {"wk", &L.wk},
                                                                       {"wv", &L.wv},     {"wo", &L.wo},
                                                                       {"gate", &L.gate}, {"up", &L.up},
                                                                       {"down", &L.down}};
            // Matrices are keyed only by plane0, the field `matrix` looks up. An fp16 copy is a
            // raw pointer that GEMM parameters carry, so it goes into `names_` instead.
            for (const auto& [name, m] : mats) {
                matrices_[m->mat.plane0] = p + name;
                if (m->fp16 != 0) names_[m->fp16] = p + name + ".f16";
            }
        }
    }

    // A device address as "<buffer>" or "<buffer>+<bytes>"; "0" for null.
    std::string name(uint64_t p) const {
        if (p == 0) return "0";
        // `upper_bound` finds the first key above p, and stepping back gives the greatest key at
        // or below it. With "x" at 0x1000, p = 0x1010 prints "x+16". An address below every key
        // prints "?". No buffer size is checked, so any higher address is named relative to the
        // nearest lower buffer.
        auto it = names_.upper_bound(p);
        if (it == names_.begin()) return "?";
        --it;
        return p == it->first ? it->second : it->second + "+" + std::to_string(p - it->first);
    }
    std::string matrix(const Mat& m) const {
        // Only an exact plane0 match names a matrix. Any other plane0 value prints "?".
        auto it = matrices_.find(m.plane0);
        return it == matrices_.end() ? "?" : it->second;
    }

    std::string describe(const fake_cuda::Launch& l) const {
        // Only the first two grid dimensions and the first block dimension are printed.
        std::string s = l.kernel + " " + std::to_string(l.grid[0]) + "x" + std::to_string(l.grid[1]) + " " +
                        std::to_string(l.block[0]);
        if (l.shared_bytes != 0) s += " smem=" + std::to_string(l.shared_bytes);
        // Parameter indices follow each kernel's argument order, so index i here must match the
        // kernel signature's position i.
        auto ptr = [&](size_t i) { return name(get<uint64_t>(l, i)); };
        auto u32 = [&](size_t i) { return std::to_string(get<uint32_t>(l, i)); };
        auto f32 = [&](size_t i) { return fmt(get<float>(l, i)); };
        if (l.kernel == "k_embed") {
            s += " " + matrix(get<Mat>(l, 0)) + " " + ptr(1) + "->" + ptr(2) + " n=" + u32(3) + " scale=" + f32(5);
        } else if (l.kernel == "k_norm_quant") {
            s += " " + ptr(0) + " w=" + ptr(1) + " n=" + u32(4);
        } else if (l.kernel == "k_addnorm_quant") {
            s += " " + ptr(0) + " w1=" + ptr(1) + " res=" + ptr(2) + "->" + ptr(3) + " w2=" + ptr(4) + " n=" + u32(7);
        } else if (l.kernel == "k_rmsnorm") {
            s += " " + ptr(0) + " w=" + ptr(1) + " ->" + ptr(2) + "," + ptr(3) + " n=" + u32(4);
        } else if (l.kernel == "k_rmsnorm_add") {
            s += " " + ptr(0) + " w=" + ptr(1) + " +=" + ptr(2) + " n=" + u32(3) + " rows=" + u32(5);
        } else if (l.kernel == "k_to_half") {
            s += " " + ptr(0) + "->" + ptr(1) + " count=" + std::to_string(get<uint64_t>(l, 2));
        } else if (l.kernel == "k_act_mul") {
            s += " " + ptr(0) + "*" + ptr(1) + " count=" + std::to_string(get<uint64_t>(l, 2)) + " gelu=" + u32(3);
        } else if (l.kernel.starts_with("k_mq_")) {
            const MqArgs a = get<MqArgs>(l, 0);
            s += " [";
            // Up to three matrices are printed, stopping at the first slot whose plane0 is 0.
            for (int i = 0; i < 3 && a.mats[i].plane0 != 0; ++i)
                s += (i ? " " : "") + matrix(a.mats[i]) + "->" + name(a.out[i]) + "/" + std::to_string(a.ldo[i]);
            s += "] " + name(a.xq) + " " + name(a.xds) + " tok=" + std::to_string(a.n_tok) +
                 " k=" + std::to_string(a.k) + " n_mat=" + std::to_string(a.n_mat) + " gelu=" + std::to_string(a.gelu);
        } else if (l.kernel == "k_prep") {
            const PrepArgs a = get<PrepArgs>(l, 0);
            s += " q=" + name(a.q) + " k=" + name(a.k) + " v=" + name(a.v) + " bias=" + name(a.q_bias) + "," +
                 name(a.k_bias) + "," + name(a.v_bias) + " norm=" + name(a.q_norm) + "," + name(a.k_norm) +
                 " rope=" + name(a.rope_freq) + " pos=" + name(a.pos) + " heads=" + std::to_string(a.n_q) + "/" +
                 std::to_string(a.n_kv) + " hd=" + std::to_string(a.hd) + " rot=" + std::to_string(a.n_rot) +
                 " neox=" + std::to_string(a.neox) + " kv=" + std::to_string(a.kv_dim) +
                 " off=" + std::to_string(a.cache_off) + " eps=" + fmt(a.eps);
        } else if (l.kernel == "k_attn") {
            const AttnArgs a = get<AttnArgs>(l, 0);
            s += " q=" + name(a.q) + " ->" + name(a.out) + " heads=" + std::to_string(a.n_q) + "/" +
                 std::to_string(a.n_kv) + " window=" + std::to_string(a.window) + " off=" +
                 std::to_string(a.cache_off) + " scale=" + fmt(a.scale);
        } else if (l.kernel == "k_gemm" || l.kernel == "k_gemm_wg") {
            const GemmArgs a = get<GemmArgs>(l, 0);
            s += " " + name(a.a) + "*" + name(a.w) + "->" + name(a.c) + " m=" + std::to_string(a.m) +
                 " n=" + std::to_string(a.n) + " k=" + std::to_string(a.k) + " ldc=" + std::to_string(a.ldc) +
                 " acc=" + std::to_string(a.accumulate);
        } else if (l.kernel == "k_dequant_f16") {
            s += " " + matrix(get<Mat>(l, 0)) + "->" + ptr(1);
        }
        return s;
    }

    std::vector<std::string> describe_since(const fake_cuda::State& st, size_t from) const {
        std::vector<std::string> out;
        // A `from` at or past the number of launches yields an empty list.
        for (size_t i = from; i < st.launches.size(); ++i) out.push_back(describe(st.launches[i]));
        return out;
    }

    template <typename T>
    static T get(const fake_cuda::Launch& l, size_t i) {
        // A parameter that is missing or has a different byte size yields a value-initialized T.
        // For example, a 4-byte parameter read as uint64_t gives 0, which `name` prints as "0". A
        // layout mismatch therefore shows up as zeros in the text rather than as a crash.
        T v{};
        if (i < l.params.size() && l.params[i].size() == sizeof(T)) std::memcpy(&v, l.params[i].data(), sizeof(T));
        return v;
    }

private:
    static std::string fmt(float v) {
        char b[32];
        // "%g" keeps the text short and stable for comparison, for example 1e-06 or 0.125.
        std::snprintf(b, sizeof b, "%g", v);
        return b;
    }
    std::map<uint64_t, std::string> names_;
    std::map<uint64_t, std::string> matrices_;
};

}  // namespace orvo::test

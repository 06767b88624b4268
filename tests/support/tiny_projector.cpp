/*
 * Builds a small image projector as an in-memory GGUF writer for tests. It first writes the clip.*
 * metadata keys from the options, then lists the vision tower's tensors with their shapes. Each
 * tensor is filled from one seeded random stream, stored as F32 or quantized to its chosen type,
 * and kept as the f32 values the file will hold. projector_file_key maps a written file back in to
 * compute the key an encoder would use for it.
 */
#include "support/tiny_projector.h"

#include <cmath>

#include <gtest/gtest.h>

#include "common/io.h"
#include "support/quantize.h"
#include "support/random.h"
#include "vision/encoder.h"

namespace orvo::test {

namespace {

// kind picks the random distribution each value is drawn from; fan_in is used only for Matrix, to
// scale its values.
struct Spec {
    std::string name;
    std::vector<uint64_t> dims;
    enum Kind { Matrix, Bias, NormWeight, Position } kind;
    uint64_t fan_in;  // matrices: values summed per output
};

std::vector<Spec> projector_tensors(const TinyProjectorOptions& o) {
    const uint64_t D = o.width, F = o.ffn_width, P = o.patch_size, E = o.projection_dim;
    // G is the patch grid side and N the patch count. With the defaults, 224 / 14 gives G = 16 and
    // N = 256. A patch_size of 0 makes both 0 instead of dividing by zero.
    const uint64_t G = P ? o.image_size / P : 0, N = G * G;
    std::vector<Spec> s;
    // Both layouts hold the same 3·P²·D values and the same fan_in; only the dims written to the
    // file differ.
    if (o.patch_embd_4d) s.push_back({"v.patch_embd.weight", {P, P, 3, D}, Spec::Matrix, 3 * P * P});
    else s.push_back({"v.patch_embd.weight", {3 * P * P, D}, Spec::Matrix, 3 * P * P});
    s.push_back({"v.patch_embd.bias", {D}, Spec::Bias, 0});
    s.push_back({"v.position_embd.weight", {D, N}, Spec::Position, 0});
    for (uint64_t i = 0; i < o.blocks; ++i) {
        const std::string b = "v.blk." + std::to_string(i) + ".";
        s.push_back({b + "ln1.weight", {D}, Spec::NormWeight, 0});
        s.push_back({b + "ln1.bias", {D}, Spec::Bias, 0});
        for (const char* m : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
            s.push_back({b + m + ".weight", {D, D}, Spec::Matrix, D});
            s.push_back({b + m + ".bias", {D}, Spec::Bias, 0});
        }
        s.push_back({b + "ln2.weight", {D}, Spec::NormWeight, 0});
        s.push_back({b + "ln2.bias", {D}, Spec::Bias, 0});
        s.push_back({b + "ffn_up.weight", {D, F}, Spec::Matrix, D});
        s.push_back({b + "ffn_up.bias", {F}, Spec::Bias, 0});
        s.push_back({b + "ffn_down.weight", {F, D}, Spec::Matrix, F});
        s.push_back({b + "ffn_down.bias", {D}, Spec::Bias, 0});
    }
    s.push_back({"v.post_ln.weight", {D}, Spec::NormWeight, 0});
    s.push_back({"v.post_ln.bias", {D}, Spec::Bias, 0});
    s.push_back({"mm.soft_emb_norm.weight", {D}, Spec::NormWeight, 0});
    s.push_back({"mm.input_projection.weight", {E, D}, Spec::Matrix, D});
    return s;
}

// Lookup order is the full name, then the part after "v.blk.N.", then the default. For
// "v.blk.12.ln1.weight", the search for '.' from index 6 finds the dot after "12", so the suffix
// is "ln1.weight". Non-matrix tensors default to F32 whatever weight_type is.
GgufTensorType type_of(const TinyProjectorOptions& o, const Spec& s) {
    if (auto it = o.tensor_types.find(s.name); it != o.tensor_types.end()) return it->second;
    if (s.name.starts_with("v.blk.")) {
        const std::string suffix = s.name.substr(s.name.find('.', 6) + 1);
        if (auto it = o.tensor_types.find(suffix); it != o.tensor_types.end()) return it->second;
    }
    return s.kind == Spec::Matrix ? o.weight_type : GgufTensorType::F32;
}

}  // namespace

TinyProjector make_tiny_projector(const TinyProjectorOptions& o) {
    TinyProjector p;
    GgufWriter& w = p.writer;
    // Only these keys can be dropped through omit_keys. The projector type and epsilon are left
    // out through their optionals instead.
    auto keep = [&](const char* key) { return !o.omit_keys.count(key); };
    if (keep("general.architecture")) w.str("general.architecture", o.architecture);
    if (o.projector_type) w.str("clip.projector_type", *o.projector_type);
    if (keep("clip.vision.image_mean")) w.arr_f32("clip.vision.image_mean", o.image_mean);
    if (keep("clip.vision.image_std")) w.arr_f32("clip.vision.image_std", o.image_std);
    const std::pair<const char*, uint64_t> sizes[] = {
        {"clip.vision.image_size", o.image_size},
        {"clip.vision.patch_size", o.patch_size},
        {"clip.vision.embedding_length", o.width},
        {"clip.vision.feed_forward_length", o.ffn_width},
        {"clip.vision.block_count", o.blocks},
        {"clip.vision.attention.head_count", o.heads},
        {"clip.vision.projection_dim", o.projection_dim},
    };
    for (const auto& [key, v] : sizes)
        if (keep(key)) w.u32(key, static_cast<uint32_t>(v));
    if (o.layer_norm_eps) w.f32("clip.vision.attention.layer_norm_epsilon", *o.layer_norm_eps);
    if (o.extra_metadata) o.extra_metadata(w);

    // A single stream serves all tensors in list order, so a tensor's values depend on the seed
    // and on every tensor listed before it.
    Rng rng(o.seed);
    for (const Spec& s : projector_tensors(o)) {
        uint64_t n = 1;
        for (uint64_t d : s.dims) n *= d;
        std::vector<float> v(n);
        for (float& x : v) {
            switch (s.kind) {
                // Bound is 1.7 / sqrt(fan_in) times weight_scale. For an attention matrix with D =
                // 32, that is 1.7 / 5.657 ≈ 0.30.
                case Spec::Matrix: x = rng.uniform(-1.0f, 1.0f) * o.weight_scale * 1.7f / std::sqrt(float(s.fan_in)); break;
                case Spec::Bias: x = rng.uniform(-0.1f, 0.1f); break;
                case Spec::NormWeight: x = 1.0f + rng.uniform(-0.2f, 0.2f); break;
                case Spec::Position: x = rng.uniform(-0.2f, 0.2f); break;
            }
        }
        // Values are drawn before this check, so omitting a tensor leaves every later tensor's
        // values unchanged.
        if (o.omit_tensors.count(s.name)) continue;
        const GgufTensorType type = type_of(o, s);
        if (type == GgufTensorType::F32) {
            w.tensor_f32(s.name, s.dims, v);
            if (o.keep_values) p.values[s.name] = std::move(v);
            continue;
        }
        // Quantized as one run of blocks (a patch row of 3P^2 values need not be whole blocks).
        std::string bytes = quantize(type, v);
        // An empty result means the type cannot store this tensor. The test is marked failed, but
        // the build goes on without that tensor in the file or in values.
        if (bytes.empty()) {
            ADD_FAILURE() << "tiny projector: " << s.name << " cannot be stored as "
                          << tensor_type_name(static_cast<uint32_t>(type));
            continue;
        }
        // Values are read back through the dequantizer, so references match the rounded numbers
        // the file holds, not the drawn ones.
        if (o.keep_values) p.values[s.name] = dequantize(type, bytes, n);
        w.tensor(s.name, type, s.dims, std::move(bytes));
    }
    return p;
}

void write_tiny_projector(const TinyProjectorOptions& o, const std::string& path) {
    make_tiny_projector(o).writer.write(path);
}

uint64_t projector_file_key(const std::string& path) {
    auto mapped = IoContext{}.map_file(path);
    // On a mapping failure the test is marked failed and 0 is returned as the key.
    if (!mapped) {
        ADD_FAILURE() << "cannot map " << path;
        return 0;
    }
    return projector_encoder_key(path, mapped->bytes());
}

}  // namespace orvo::test

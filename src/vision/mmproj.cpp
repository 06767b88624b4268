/*
 * Opens a GGUF file, confirms it is a gemma3 CLIP projector, and reads its normalisation triples
 * and vision-tower sizes into an MmprojHeader that keeps the open file. Later calls use that
 * header: image_token_count derives the image token count from it, and mmproj_tensor looks tensors
 * up by name in its file.
 */
#include "vision/mmproj.h"

#include <cstring>

#include "common/log.h"
#include "model/metadata.h"

namespace orvo {

namespace {

// The first three elements of an f32 array (mean or std). BadMmproj when absent, not an
// array, or shorter than three values.
Result<std::array<float, 3>> read_triple(const GgufFile& f, std::string_view key) {
    auto a = get_gguf_array(f, key);
    // Twelve bytes are needed for three 4-byte floats; memcpy copies them without assuming the
    // array data is aligned.
    if (!a || a->count < 3 || a->byte_len < 12) return fail(EngineError::BadMmproj);
    std::array<float, 3> out{};
    for (int i = 0; i < 3; ++i) std::memcpy(&out[i], a->data + 4 * i, 4);
    return out;
}

}  // namespace

Result<MmprojHeader> mmproj_load_header(const IoContext& io, const std::string& path, WorkerPool* pool) {
    auto file = open_gguf(io, path);
    if (!file) return fail(file.error());
    MmprojHeader h;
    h.file = std::move(*file);
    const GgufFile& f = h.file;
    // A missing projector type counts as not an mmproj, while any type other than gemma3 is
    // reported as an unsupported projector instead.
    if (get_gguf_architecture(f) != "clip") return fail(EngineError::NotAnMmproj);
    auto type = get_gguf_string(f, "clip.projector_type");
    if (!type) return fail(EngineError::NotAnMmproj);
    if (*type != "gemma3") return fail(EngineError::UnsupportedProjector);
    auto mean = read_triple(f, "clip.vision.image_mean");
    if (!mean) return fail(mean.error());
    auto sd = read_triple(f, "clip.vision.image_std");
    if (!sd) return fail(sd.error());
    h.image_mean = *mean;
    h.image_std = *sd;
    struct Key {
        std::string_view name;
        uint64_t* field;
    };
    const Key keys[] = {
        {"clip.vision.image_size", &h.image_size},
        {"clip.vision.patch_size", &h.patch_size},
        {"clip.vision.embedding_length", &h.width},
        {"clip.vision.feed_forward_length", &h.ffn_width},
        {"clip.vision.block_count", &h.block_count},
        {"clip.vision.attention.head_count", &h.head_count},
        {"clip.vision.projection_dim", &h.projection_dim},
    };
    // All seven keys are required; the first one absent fails the load, leaving the header
    // unreturned.
    for (const Key& k : keys) {
        auto v = get_gguf_u64(f, k.name);
        if (!v) return fail(EngineError::BadMmproj);
        *k.field = *v;
    }
    h.layer_norm_eps = get_gguf_f32(f, "clip.vision.attention.layer_norm_epsilon").value_or(1e-6f);
    // The limit only lowers block_count; a limit at or above the file's count leaves it unchanged.
    if (vision_layer_limit && *vision_layer_limit < h.block_count) h.block_count = *vision_layer_limit;
    h.pool_factor = 4;
    h.pool = pool;
    // Sizes the tower cannot run: nothing may divide by zero, and an image must have rows.
    if (h.patch_size == 0 || h.width == 0 || h.head_count == 0 || h.width % h.head_count != 0 ||
        image_token_count(h) == 0)
        return fail(EngineError::BadMmproj);
    return h;
}

uint64_t image_token_count(const MmprojHeader& h) {
    if (h.patch_size == 0) return 0;
    // Integer division truncates: image_size 896, patch_size 14 and pool_factor 4 give 896/14 =
    // 64, then 64/4 = 16, so 256 tokens.
    const uint64_t per_side = h.image_size / h.patch_size / h.pool_factor;
    return per_side * per_side;
}

Result<const GgufTensor*> mmproj_tensor(const MmprojHeader& h, std::string_view name) {
    // A missing name is written to stderr before failing.
    const GgufTensor* t = find_gguf_tensor(h.file, name);
    if (t == nullptr) {
        std::string line = "mmproj is missing tensor ";
        line += name;
        line += '\n';
        write_stderr_text(line);
        return fail(EngineError::MissingTensor);
    }
    return t;
}

}  // namespace orvo

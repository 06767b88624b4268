/*
 * Turns image bytes into projector embedding rows, either from the on-disk cache when a file for
 * this image and projector exists, or by decoding the JPEG, preprocessing it, running the CPU
 * tower and then storing the rows. vision_encoder_init loads the projector header, builds the
 * encoder and gives it its own worker pool when none is lent. The projector's cache key is
 * computed once per encoder, at its first cached lookup.
 */
#include "vision/encoder.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <new>

#include "common/log.h"
#include "common/wyhash.h"
#include "vision/image_cache.h"
#include "vision/jpeg.h"
#include "vision/preprocess.h"
#include "vision/tower.h"

namespace orvo {

uint64_t projector_encoder_key(std::string_view path, std::span<const uint8_t> contents) {
    std::string_view base = path;
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    if (base == "/") base = {};
    if (const size_t slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    Wyhash h = Wyhash::with_lanes(0x1a44456e34e23185ull);
    h.update(base);
    const uint64_t len = contents.size();
    uint8_t le[8];
    // The length goes in byte by byte, lowest first, so the key does not depend on the host's byte
    // order.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(len >> (8 * i));
    h.update(std::span<const uint8_t>(le, 8));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    // A failing digest means a broken libcrypto; no cache key could be trusted then.
    if (EVP_Digest(contents.data(), contents.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1 ||
        digest_len != 32)
        std::abort();
    h.update(std::span<const uint8_t>(digest, digest_len));
    h.update("enc2");
    return h.final();
}

CpuVisionEncoder::CpuVisionEncoder(MmprojHeader header, std::unique_ptr<WorkerPool> own_pool, std::string path)
    : own_pool_(std::move(own_pool)), header_(std::move(header)), path_(std::move(path)) {}

uint64_t CpuVisionEncoder::encoder_key() {
    if (!encoder_key_) encoder_key_ = projector_encoder_key(path_, header_.file.mapping.bytes());
    return *encoder_key_;
}

Result<std::vector<float>> CpuVisionEncoder::embed_image(std::span<const uint8_t> bytes) {
    const uint64_t start = IoContext::monotonic_ns();
    // Reset first, so a failing call never reports the previous call's cache hit.
    last_from_cache_ = false;
    const ImageKey key = image_key(bytes);
    const uint64_t tokens = image_token_count(header_), width = header_.projection_dim;
    // The projector's key is computed at the first lookup only when the cache is on.
    const uint64_t projector = cache_dir_.empty() ? 0 : encoder_key();
    if (auto path = image_cache_path(cache_dir_, key, projector)) {
        if (auto rows = read_cached_embedding(*path, tokens, width)) {
            last_from_cache_ = true;
            last_encode_ns_ = IoContext::monotonic_ns() - start;
            return std::move(*rows);
        }
    }
    auto image = jpeg_decode(bytes);
    if (!image) return fail(image.error());
    auto planar = vision_preprocess(image_normalization(header_), *image);
    if (!planar) return fail(planar.error());
    std::vector<float> rows;
    try {
        // A failed resize (bad_alloc or length_error, both std::exception) is reported as
        // OutOfMemory.
        rows.resize(tokens * width);
    } catch (const std::exception&) {
        return fail(EngineError::OutOfMemory);
    }
    if (auto s = vision_encode_cpu(header_, planar->data(), rows.data()); !s) return fail(s.error());
    // Timed before the store, so the write to the cache is not counted.
    last_encode_ns_ = IoContext::monotonic_ns() - start;
    // The store reports nothing; a failed store leaves the returned rows unaffected.
    store_cached_embedding(cache_dir_, key, projector, rows, static_cast<uint32_t>(tokens),
                           static_cast<uint32_t>(width), cache_total_);
    return rows;
}

Result<std::unique_ptr<VisionEncoder>> vision_encoder_init(const IoContext& io, const std::string& path,
                                                           WorkerPool* pool, bool warn_gpu) {
    std::unique_ptr<WorkerPool> own;
    if (pool == nullptr) {
        static IoContext pool_io;  // the pool keeps a reference; IoContext holds no state
        auto p = worker_pool_init(pool_io, affinity_cpu_count());
        if (!p) return fail(p.error());
        own = std::move(*p);
        pool = own.get();
    }
    auto header = mmproj_load_header(io, path, pool);
    if (!header) return fail(header.error());
    std::unique_ptr<VisionEncoder> encoder;
    try {
        encoder.reset(new CpuVisionEncoder(std::move(*header), std::move(own), path));
    } catch (const std::bad_alloc&) {
        return fail(EngineError::OutOfMemory);
    }
    if (warn_gpu) log_warning("GPU image encoder unavailable (Unsupported); encoding images on the CPU");
    return encoder;
}

}  // namespace orvo

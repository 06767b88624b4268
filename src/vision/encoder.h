#pragma once

// The per-session image encoder: a Gemma 3 projector, the worker pool its tower runs on, the
// projector's identity for the embedding cache, and the cache directory. It turns image file
// bytes into embedding rows (`embed_image`): from the cache when a matching file exists, else
// JPEG decoding, letterboxing and the CPU tower, after which the rows are stored in the cache.
//
// Threads: one encode at a time (the command line's thread, or under a server's generation
// lock); the pool must not run another job meanwhile.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "cpu/worker_pool.h"
#include "model/session.h"
#include "vision/image_cache.h"
#include "vision/mmproj.h"

namespace orvo {

// Identity of a projector in cache file names: a Wyhash (every lane starting at
// 0x1a44456e34e23185) over the last component of `path`, the length of `contents` as a
// little-endian u64, the SHA-256 digest of `contents` (the whole file: metadata and tensor
// data) and "enc2". Two copies of one file, or one file reached by two paths, give one key;
// renaming it or changing any byte of it gives another. Reads all of `contents` (under 1 ms
// per MiB); pure, any thread.
uint64_t projector_encoder_key(std::string_view path, std::span<const uint8_t> contents);

class CpuVisionEncoder final : public VisionEncoder {
public:
    CpuVisionEncoder(MmprojHeader header, std::unique_ptr<WorkerPool> own_pool, std::string path);
    ~CpuVisionEncoder() override = default;

    uint64_t projection_width() const override { return header_.projection_dim; }
    uint64_t image_tokens() const override { return image_token_count(header_); }
    void set_cache_dir(std::string dir) override {
        cache_dir_ = std::move(dir);
        cache_total_ = {};
    }
    Result<std::vector<float>> embed_image(std::span<const uint8_t> bytes) override;
    uint64_t last_encode_ns() const override { return last_encode_ns_; }
    bool last_from_cache() const override { return last_from_cache_; }

    const std::string& cache_dir() const { return cache_dir_; }
    // The projector's key (projector_encoder_key of its path and mapped bytes), computed at
    // the first call and kept: the first cache lookup pays for reading the whole projector.
    uint64_t encoder_key();
    const MmprojHeader& header() const { return header_; }

private:
    std::unique_ptr<WorkerPool> own_pool_;  // declared first: destroyed after the header
    MmprojHeader header_;
    std::string path_;                      // as given to vision_encoder_init
    std::optional<uint64_t> encoder_key_;   // none: not computed yet
    std::string cache_dir_;                 // empty: cache off
    ImageCacheTotal cache_total_;           // the cache folder's size, kept across stores
    uint64_t last_encode_ns_ = 0;
    bool last_from_cache_ = false;
};

// Starts an encoder for the projector at `path` on `pool` (borrowed), or on a pool of its
// own with the CPUs of the affinity mask when `pool` is null. With `warn_gpu` (the session runs
// on the GPU engine) a started encoder logs the warning "GPU image encoder unavailable
// (Unsupported); encoding images on the CPU": there is no GPU encoder, images are always
// encoded on the CPU. Errors: those of mmproj_load_header and of starting the pool. (The
// session loader's vision plugin.)
Result<std::unique_ptr<VisionEncoder>> vision_encoder_init(const IoContext& io, const std::string& path,
                                                           WorkerPool* pool, bool warn_gpu = false);

}  // namespace orvo

#pragma once

// The on-disk cache of image embeddings: one file per (image, projector) pair under
// ~/.orvo/cache/images, read back instead of encoding, kept below 256 MiB by deleting the
// oldest files. Silent: nothing here reports an error; a failure is a miss or a skipped store.
//
// File name: the image key (32 hex digits), "-", the projector's encoder key (16 hex digits),
// ".emb". Format (little-endian): "OREMB001", u32 rows, u32 row width, then rows x width f32.
// Files are private (0600, folders 0700), written under a fresh temporary name (the final
// name, "." and 16 random hex digits, ".part"; opened exclusively, never through a link) and
// renamed into place, so a reader never sees a partial file under a final name; a damaged or
// foreign file fails the length, header and finite-value checks and is a miss. Several
// processes may share one directory. Temporaries left by a store that never finished (the
// process was killed) are deleted by the folder's listing once they are
// kStaleTemporarySeconds old.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vision/image_key.h"

namespace orvo {

// Largest total size of the cache files before the oldest are deleted.
inline constexpr uint64_t kImageCacheLimit = 256ull << 20;  // 268,435,456 bytes

// Age (since its last change) from which a store's temporary file is left over from a store
// that never finished, and deleted when the folder is listed.
inline constexpr int64_t kStaleTemporarySeconds = 10 * 60;

// home + "/.orvo/cache/images" (nothing is checked or created).
std::string image_cache_dir(const std::string& home);

// The cache file of an image, or none when `dir` is empty (cache off) or the path would be
// longer than 512 bytes.
std::optional<std::string> image_cache_path(const std::string& dir, const ImageKey& image, uint64_t encoder_key);

// The rows of a valid cache file of exactly `rows` x `width` values, all finite, or none
// (miss).
std::optional<std::vector<float>> read_cached_embedding(const std::string& path, uint64_t rows, uint64_t width);

// The size of one cache folder's ".emb" files as one process keeps it: measured by listing
// the folder at the first store, then grown by the size of each file stored. The folder is
// listed (and pruned) again only when that total passes the limit; files that other processes
// add are counted from that listing on.
struct ImageCacheTotal {
    uint64_t limit = kImageCacheLimit;
    std::optional<uint64_t> bytes;  // none: not listed yet (or the listing failed)
};

// Writes the rows (rows x width values) to the image's cache file, adds its size to `total`
// and prunes the directory when the total passes the limit (or is not known yet). Does
// nothing when the cache is off, a value is not finite, or any step fails (a temporary file
// is removed).
void store_cached_embedding(const std::string& dir, const ImageKey& image, uint64_t encoder_key,
                            std::span<const float> values, uint32_t rows, uint32_t width, ImageCacheTotal& total);

// The same without a kept total: the directory is listed, and pruned, after the store.
void store_cached_embedding(const std::string& dir, const ImageKey& image, uint64_t encoder_key,
                            std::span<const float> values, uint32_t rows, uint32_t width);

// Deletes ".emb" files (regular files, names of 4 to 80 bytes), oldest modification first,
// until at most `limit` bytes of them remain, and the stores' stale temporaries (regular
// files named "<name>.emb.<16 hex digits>.part", unchanged for kStaleTemporarySeconds or
// more). Other entries are neither counted nor deleted. Returns the bytes of the ".emb" files
// left, or none when the directory cannot be listed.
std::optional<uint64_t> prune_image_cache(const std::string& dir, uint64_t limit = kImageCacheLimit);

}  // namespace orvo

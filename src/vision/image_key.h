#pragma once

// The identity of an image file's bytes: the first 16 bytes of their SHA-256 digest. It names
// the image in a generator's image list and in the on-disk embedding cache, so a crafted image
// cannot take the place of another one (finding other bytes with the same key means breaking
// the digest).

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace orvo {

struct ImageKey {
    std::array<uint8_t, 16> bytes{};
    friend bool operator==(const ImageKey&, const ImageKey&) = default;
};

// The key of `data` (any length, empty included). Pure; any thread.
ImageKey image_key(std::span<const uint8_t> data);

// 32 lower-case hexadecimal digits.
std::string image_key_hex(const ImageKey& key);

}  // namespace orvo

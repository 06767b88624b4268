#include "vision/image_key.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

namespace orvo {

ImageKey image_key(std::span<const uint8_t> data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A failing digest means a broken libcrypto; no image key can be trusted then.
    if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 16) std::abort();
    ImageKey k;
    std::memcpy(k.bytes.data(), digest, k.bytes.size());
    return k;
}

std::string image_key_hex(const ImageKey& key) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(32);
    for (uint8_t b : key.bytes) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

}  // namespace orvo

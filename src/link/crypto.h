#pragma once

// The link's cryptographic primitives, each a thin call into OpenSSL's libcrypto: X25519 key
// agreement, HMAC-SHA-256, HKDF-SHA-256, BLAKE2s-256 and the ChaCha20-Poly1305 AEAD; random
// bytes from the kernel (getrandom). Nothing here is hand-written cryptography.
//
// Threads: the free functions are thread-safe; an `Aead` or `Blake2s` belongs to one thread at
// a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "common/error.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace orvo {

using Key32 = std::array<uint8_t, 32>;

// Fills `out` with cryptographically secure random bytes (getrandom, retried on EINTR and
// short reads). Aborts the process when the kernel's random source fails: there is no safe
// way to go on without it.
void random_bytes(std::span<uint8_t> out);

// X25519 (RFC 7748): the public key of a 32-byte secret.
Key32 x25519_public_key(const Key32& secret);
// X25519 shared secret of our secret and the peer's public key. BadPeerKey when the result
// is all zero (a low-order peer key).
Result<Key32> x25519_shared(const Key32& secret, const Key32& peer_public);

// HMAC-SHA-256 (RFC 2104) of the concatenated `parts` under `key`.
Key32 hmac_sha256(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts);

// HKDF-SHA-256 (RFC 5869), extract then expand: `out.size()` bytes (at most 255 x 32).
void hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info,
                 std::span<uint8_t> out);

// BLAKE2s-256 (RFC 7693), unkeyed, fed in pieces.
class Blake2s {
public:
    Blake2s();
    ~Blake2s();
    Blake2s(const Blake2s&) = delete;
    Blake2s& operator=(const Blake2s&) = delete;
    void update(std::span<const uint8_t> bytes);
    Key32 finish();

private:
    EVP_MD_CTX* ctx_ = nullptr;
};

Key32 blake2s256(std::span<const uint8_t> bytes);

// ChaCha20-Poly1305 AEAD (RFC 8439 section 2.8) with a reusable cipher context, so sealing
// and opening frames does not allocate once the context exists.
class Aead {
public:
    static constexpr size_t kTagSize = 16;
    Aead();
    ~Aead();
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;

    // Encrypts the concatenated `plain` pieces into `out` (their total size + 16 bytes:
    // ciphertext, then the tag), so a caller never joins a header and a body first.
    void seal(const Key32& key, const std::array<uint8_t, 12>& nonce, std::span<const uint8_t> aad,
              std::initializer_list<std::span<const uint8_t>> plain, uint8_t* out);
    // Checks the tag (the last 16 bytes of `sealed`) and decrypts the rest into `out`.
    // AuthFailed when the tag does not match (the contents of `out` are then undefined).
    Status open(const Key32& key, const std::array<uint8_t, 12>& nonce, std::span<const uint8_t> aad,
                std::span<const uint8_t> sealed, uint8_t* out);

private:
    EVP_CIPHER_CTX* ctx_ = nullptr;
};

// Overwrites a secret in a way the compiler cannot drop.
void wipe_secret(std::span<uint8_t> secret);

// Compares in time independent of the contents.
bool equal_secret(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace orvo

/*
 * Wraps OpenSSL's libcrypto for the link's cryptography: X25519 key agreement, HMAC-SHA-256,
 * HKDF-SHA-256, BLAKE2s-256 hashing, ChaCha20-Poly1305 sealing and opening, kernel randomness,
 * secret wiping and constant-time comparison. Algorithm handles are fetched once into
 * function-local statics and reused by later calls. Failures that no input can cause end the
 * process through crypto_broken, while a bad peer key and a failed authentication tag come back as
 * errors.
 */
#include "link/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace orvo {

namespace {

// libcrypto failing where no input of ours can make it fail (allocation of a few hundred
// bytes, a missing built-in algorithm) leaves no sound way on.
[[noreturn]] void crypto_broken(const char* what) {
    std::fprintf(stderr, "error: internal: OpenSSL %s failed\n", what);
    // Aborting gives no error path for callers to handle; the message goes to stderr first.
    std::abort();
}

const EVP_CIPHER* chacha20_poly1305() {
    // The static is set on first use and never freed; a failed fetch leaves it null, so each later
    // call reports the failure again.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (cipher == nullptr) crypto_broken("ChaCha20-Poly1305");
    return cipher;
}

const EVP_MD* blake2s_md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (md == nullptr) crypto_broken("BLAKE2s-256");
    return md;
}

EVP_MAC* hmac_mac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) crypto_broken("HMAC");
    return mac;
}

EVP_KDF* hkdf_kdf() {
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) crypto_broken("HKDF");
    return kdf;
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

}  // namespace

// getrandom may return fewer bytes than asked or be interrupted, so the loop runs until the span
// is full, retrying on EINTR and aborting on any other error.
void random_bytes(std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t r = ::getrandom(out.data() + got, out.size() - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "error: internal: the kernel's random source failed\n");
            std::abort();
        }
        got += static_cast<size_t>(r);
    }
}

Key32 x25519_public_key(const Key32& secret) {
    // The 32-byte secret is loaded as a raw X25519 private key, and its public half is read back;
    // anything but a 32-byte result counts as internal failure.
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    if (!key) crypto_broken("X25519 key");
    Key32 pub{};
    size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
        crypto_broken("X25519 public key");
    return pub;
}

Result<Key32> x25519_shared(const Key32& secret, const Key32& peer_public) {
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
    if (!own || !peer) crypto_broken("X25519 key");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr);
    if (ctx == nullptr) crypto_broken("X25519 context");
    Key32 shared{};
    size_t len = shared.size();
    // libcrypto refuses an all-zero result itself; the check below keeps that rule explicit.
    const bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
                    EVP_PKEY_derive(ctx, shared.data(), &len) == 1 && len == shared.size();
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return fail(EngineError::BadPeerKey);
    // ORing all bytes gives zero only when every byte is zero, and such a shared value is refused
    // as BadPeerKey.
    uint8_t any = 0;
    for (uint8_t b : shared) any |= b;
    if (any == 0) return fail(EngineError::BadPeerKey);
    return shared;
}

// Parts are fed in order, so the result is the MAC of their concatenation under `key`.
Key32 hmac_sha256(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_mac());
    if (ctx == nullptr) crypto_broken("HMAC context");
    // A writable array because the parameter constructor takes a non-const char pointer; 0 lets it
    // take the string length.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    Key32 out{};
    size_t len = 0;
    bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
    for (auto part : parts) ok = ok && EVP_MAC_update(ctx, part.data(), part.size()) == 1;
    ok = ok && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
    EVP_MAC_CTX_free(ctx);
    if (!ok) crypto_broken("HMAC-SHA-256");
    return out;
}

// The output length is the size of `out`; salt, key material and info pass as octet-string
// parameters.
void hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info,
                 std::span<uint8_t> out) {
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf_kdf());
    if (ctx == nullptr) crypto_broken("HKDF context");
    char digest[] = "SHA256";
    // The parameters only read these buffers.
    auto bytes = [](std::span<const uint8_t> s) { return const_cast<uint8_t*>(s.data()); };
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, bytes(ikm), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, bytes(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, bytes(info), info.size()),
        OSSL_PARAM_construct_end()};
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok) crypto_broken("HKDF-SHA-256");
}

Blake2s::Blake2s() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, blake2s_md(), nullptr) != 1) crypto_broken("BLAKE2s-256");
}

Blake2s::~Blake2s() { EVP_MD_CTX_free(ctx_); }

void Blake2s::update(std::span<const uint8_t> bytes) {
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) crypto_broken("BLAKE2s-256");
}

Key32 Blake2s::finish() {
    Key32 out{};
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) crypto_broken("BLAKE2s-256");
    return out;
}

Key32 blake2s256(std::span<const uint8_t> bytes) {
    Blake2s h;
    h.update(bytes);
    return h.finish();
}

// The cipher is fixed once here; each seal or open call then sets the key, nonce and direction.
Aead::Aead() : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr || EVP_CipherInit_ex(ctx_, chacha20_poly1305(), nullptr, nullptr, nullptr, 1) != 1)
        crypto_broken("ChaCha20-Poly1305 context");
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

// out must hold the total plaintext size plus kTagSize bytes: ciphertext pieces are written back
// to back, then the tag; e.g. pieces of 10 and 20 bytes give 30 bytes of ciphertext followed by
// the tag.
void Aead::seal(const Key32& key, const std::array<uint8_t, 12>& nonce, std::span<const uint8_t> aad,
                std::initializer_list<std::span<const uint8_t>> plain, uint8_t* out) {
    int len = 0;
    bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nonce.data(), 1) == 1;
    ok = ok && EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    size_t done = 0;
    for (auto piece : plain) {
        // Empty pieces are skipped and add nothing to the output.
        if (piece.empty()) continue;
        ok = ok && EVP_CipherUpdate(ctx_, out + done, &len, piece.data(), static_cast<int>(piece.size())) == 1;
        done += static_cast<size_t>(len);
    }
    ok = ok && EVP_CipherFinal_ex(ctx_, out + done, &len) == 1;
    done += static_cast<size_t>(len);
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + done) == 1;
    if (!ok) crypto_broken("ChaCha20-Poly1305 seal");
}

Status Aead::open(const Key32& key, const std::array<uint8_t, 12>& nonce, std::span<const uint8_t> aad,
                  std::span<const uint8_t> sealed, uint8_t* out) {
    // An input shorter than the tag is refused at once; one exactly the tag's size opens to zero
    // bytes.
    if (sealed.size() < kTagSize) return fail(EngineError::AuthFailed);
    const size_t n = sealed.size() - kTagSize;
    int len = 0;
    bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nonce.data(), 0) == 1;
    ok = ok && EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    // Plaintext is written to out before the tag is checked, so out must not be used when
    // AuthFailed is returned.
    ok = ok && EVP_CipherUpdate(ctx_, out, &len, sealed.data(), static_cast<int>(n)) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                                   const_cast<uint8_t*>(sealed.data() + n)) == 1;
    if (!ok) crypto_broken("ChaCha20-Poly1305 open");
    // The final step verifies the tag set above; a mismatch is an input error, not an internal
    // failure.
    if (EVP_CipherFinal_ex(ctx_, out + len, &len) != 1) return fail(EngineError::AuthFailed);
    return {};
}

// OPENSSL_cleanse is used because a plain memset on soon-dead memory may be optimized away.
void wipe_secret(std::span<uint8_t> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

bool equal_secret(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    // Spans of different sizes compare unequal at once; for equal sizes CRYPTO_memcmp's time does
    // not depend on where the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvo

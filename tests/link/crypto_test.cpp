// The link's primitives against the published test vectors, as the link uses them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/channel.h"
#include "link/crypto.h"

namespace orvo::test {
namespace {

// Turns hex text into bytes two characters at a time; c | 0x20 maps upper-case letters to lower
// case, an odd last character is dropped and non-hex characters are not checked.
std::vector<uint8_t> hex(std::string_view h) {
    std::vector<uint8_t> out;
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
    return out;
}

// Input shorter than 32 bytes leaves the remaining bytes zero.
Key32 key32(std::string_view h) {
    Key32 k{};
    auto v = hex(h);
    std::copy(v.begin(), v.end(), k.begin());
    return k;
}

// The characters of s as bytes, without a terminating zero.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(LinkCrypto, X25519Rfc7748) {
    // Section 5.2: scalar multiplication of arbitrary u-coordinates (the second has its top
    // bit set, which X25519 ignores).
    struct Case {
        const char *scalar, *u, *out;
    } cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const Case& c : cases) {
        // The scalar comes first and the peer's u-coordinate second; the result must succeed
        // before it is compared.
        auto shared = x25519_shared(key32(c.scalar), key32(c.u));
        ASSERT_TRUE(shared.has_value());
        EXPECT_EQ(*shared, key32(c.out));
    }
    // Section 6.1: both key pairs and the shared secret.
    const Key32 alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Key32 bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    // Each public key is derived from its private scalar alone.
    EXPECT_EQ(x25519_public_key(alice), key32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(x25519_public_key(bob), key32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    const Key32 expected = key32("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // Each side combines its own private key with the other's public key, and both must reach the
    // same secret.
    EXPECT_EQ(*x25519_shared(alice, x25519_public_key(bob)), expected);
    EXPECT_EQ(*x25519_shared(bob, x25519_public_key(alice)), expected);
    // Low-order points give an all-zero secret: refused.
    for (const char* low : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000"}) {
        // The zero secret is not returned; the call fails with BadPeerKey.
        auto s = x25519_shared(alice, key32(low));
        ASSERT_FALSE(s.has_value()) << low;
        EXPECT_EQ(s.error(), EngineError::BadPeerKey);
    }
}

TEST(LinkCrypto, ChaCha20Poly1305Rfc8439) {
    // Section 2.8.2.
    const Key32 key = key32("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    // The 12-byte nonce is copied from hex into a zero-initialized array.
    std::array<uint8_t, 12> nonce{};
    auto n = hex("070000004041424344454647");
    std::copy(n.begin(), n.end(), nonce.begin());
    const auto aad = hex("50515253c0c1c2c3c4c5c6c7");
    const auto plain = bytes(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
        "it.");
    auto expected = hex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
        "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
        "c64b6116"
        "1ae10b594f09e26a7e902ecbd0600691");
    Aead aead;
    // The sealed output is the ciphertext followed by a 16-byte tag, written to one buffer.
    std::vector<uint8_t> sealed(plain.size() + 16);
    // Sealed in two pieces, as frames are (header, body): the same bytes as in one piece.
    const std::span<const uint8_t> p(plain);
    // Splitting at 9 bytes mirrors a frame's 9-byte header and body; seal treats the pieces as one
    // plaintext.
    aead.seal(key, nonce, aad, {p.first(9), p.subspan(9)}, sealed.data());
    EXPECT_EQ(sealed, expected);

    std::vector<uint8_t> opened(plain.size());
    // open takes ciphertext and tag together and writes only the plaintext.
    ASSERT_TRUE(aead.open(key, nonce, aad, sealed, opened.data()).has_value());
    EXPECT_EQ(opened, plain);
    // Any flipped bit of ciphertext, tag or additional data fails; so does another nonce.
    for (size_t bit : {size_t{0}, size_t{8 * 57 + 3}, 8 * (sealed.size() - 1) + 7}) {
        auto bad = sealed;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        auto r = aead.open(key, nonce, aad, bad, opened.data());
        ASSERT_FALSE(r.has_value()) << bit;
        EXPECT_EQ(r.error(), EngineError::AuthFailed);
    }
    auto bad_aad = aad;
    bad_aad[0] ^= 1;
    EXPECT_FALSE(aead.open(key, nonce, bad_aad, sealed, opened.data()).has_value());
    auto other = nonce;
    other[11] ^= 1;
    EXPECT_FALSE(aead.open(key, other, aad, sealed, opened.data()).has_value());
    // The context is reusable after a failure.
    EXPECT_TRUE(aead.open(key, nonce, aad, sealed, opened.data()).has_value());
}

TEST(LinkCrypto, HmacRfc4231AndHkdfRfc5869) {
    struct Case {
        std::vector<uint8_t> key, data;
        const char* mac;
    } cases[] = {
        {std::vector<uint8_t>(20, 0x0b), bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // Test case 6: a key longer than the block size.
        {std::vector<uint8_t>(131, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    // hmac_sha256 takes a key and a list of data pieces and returns 32 bytes, so the expected
    // value is read with key32.
    for (const Case& c : cases) EXPECT_EQ(hmac_sha256(c.key, {c.data}), key32(c.mac)) << c.mac;
    // Pieces are concatenated.
    EXPECT_EQ(hmac_sha256(bytes("Jefe"), {bytes("what do ya "), bytes("want for nothing?")}),
              key32("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));

    // RFC 5869 test case 1.
    std::vector<uint8_t> okm(42);
    // The output length comes from okm's size: 42 bytes needs two 32-byte expansion blocks, so the
    // test covers more than one block.
    hkdf_sha256(hex("000102030405060708090a0b0c"), std::vector<uint8_t>(22, 0x0b), hex("f0f1f2f3f4f5f6f7f8f9"), okm);
    EXPECT_EQ(okm, hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

TEST(LinkCrypto, Blake2sRfc7693) {
    EXPECT_EQ(blake2s256(bytes("abc")), key32("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
    // Fed in pieces: the same digest.
    Blake2s h;
    // An empty update changes nothing, so the three pieces hash as "abc".
    h.update(bytes("a"));
    h.update(bytes(""));
    h.update(bytes("bc"));
    EXPECT_EQ(h.finish(), blake2s256(bytes("abc")));
}

TEST(LinkCrypto, KeyScheduleIsTheHmacConstruction) {
    // send/recv keys: PRK = HMAC(pairing key, shared), key = HMAC(PRK, label || transcript || 1).
    PairingKey pairing{};
    // A fixed pattern, i*7+1 for each byte, over the full length of PairingKey.
    for (size_t i = 0; i < pairing.size(); ++i) pairing[i] = static_cast<uint8_t>(i * 7 + 1);
    const Key32 shared = key32("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // The public keys enter the transcript in the order given, which the hashing below checks.
    const Key32 transcript = link_transcript(key32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"),
                                             key32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    const Key32 prk = hmac_sha256(pairing, {shared});
    const uint8_t one[] = {1};
    // The counter byte 1 follows the label and transcript in each expansion.
    const Key32 c2s = hmac_sha256(prk, {bytes("c2s"), transcript, one});
    const Key32 s2c = hmac_sha256(prk, {bytes("s2c"), transcript, one});
    // The last argument picks the side: the initiator sends with c2s and receives with s2c, and
    // the responder holds the same pair swapped, so each side's send key is the other's receive
    // key.
    const LinkKeys init = derive_link_keys(pairing, shared, transcript, true);
    const LinkKeys resp = derive_link_keys(pairing, shared, transcript, false);
    EXPECT_EQ(init.send, c2s);
    EXPECT_EQ(init.recv, s2c);
    EXPECT_EQ(resp.send, s2c);
    EXPECT_EQ(resp.recv, c2s);
    // The transcript is BLAKE2s over the label and both public keys.
    std::vector<uint8_t> t = bytes("orvo-link v1");
    auto a = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    auto b = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    t.insert(t.end(), a.begin(), a.end());
    t.insert(t.end(), b.begin(), b.end());
    // The digest covers the label's bytes, then the first public key, then the second, with no
    // separators.
    EXPECT_EQ(transcript, blake2s256(t));
}

TEST(LinkCrypto, RandomBytesDiffer) {
    Key32 a{}, b{};
    random_bytes(a);
    random_bytes(b);
    // Two separate 32-byte draws; an equal pair would mean the generator returned the same bytes
    // twice.
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orvo::test

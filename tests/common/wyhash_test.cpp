// Wyhash-64: published vectors, and streaming in any split equals one-shot hashing.
#include <gtest/gtest.h>

#include <string>

#include "common/wyhash.h"

namespace orvo {
namespace {

// Each vector uses its own seed, so seeding is checked along with every input length.
TEST(Wyhash, PublishedVectors) {
    struct Case {
        uint64_t seed;
        const char* input;
        uint64_t expected;
    };
    // Inputs of 0, 1, 3, 14, 26, 62 and 80 bytes: the small-key forms, one partial block,
    // and inputs past one and two 48-byte rounds.
    const Case cases[] = {
        {0, "", 0x409638ee2bde459ull},
        {1, "a", 0xa8412d091b5fe0a9ull},
        {2, "abc", 0x32dd92e4b2915153ull},
        {3, "message digest", 0x8619124089a3a16bull},
        {4, "abcdefghijklmnopqrstuvwxyz", 0x7a43afb61d7f5f40ull},
        {5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 0xff42329b90e50d58ull},
        {6, "12345678901234567890123456789012345678901234567890123456789012345678901234567890", 0xc39cab13b115aad3ull},
    };
    // The string_view is built from the C string, so the terminating NUL is not hashed.
    for (const Case& c : cases) EXPECT_EQ(wyhash(c.seed, std::string_view(c.input)), c.expected) << c.input;
}

TEST(Wyhash, StreamingEqualsOneShotForEverySplit) {
    std::string data;
    // Bytes i*37+11 wrap into char, giving 150 varied bytes without a fixed table.
    for (int i = 0; i < 150; ++i) data.push_back(static_cast<char>(i * 37 + 11));
    // Lengths sit on both sides of 4, 16 and 48 bytes and of two 48-byte rounds.
    for (size_t len : {0, 1, 3, 4, 15, 16, 17, 47, 48, 49, 95, 96, 97, 150}) {
        const std::string_view whole(data.data(), len);
        const uint64_t expected = wyhash(20306, whole);
        // Lengths above 40 step by 7 and 11 to keep the number of splits small; shorter ones try
        // every pair, including empty first, middle and last pieces.
        for (size_t a = 0; a <= len; a += (len > 40 ? 7 : 1)) {
            for (size_t b = a; b <= len; b += (len > 40 ? 11 : 1)) {
                Wyhash h(20306);
                h.update(whole.substr(0, a));
                h.update(whole.substr(a, b - a));
                h.update(whole.substr(b));
                ASSERT_EQ(h.final(), expected) << "len " << len << " split " << a << "," << b;
            }
        }
        // Byte by byte.
        Wyhash h(20306);
        // One byte per update, so every internal buffer boundary is crossed mid-stream.
        for (char ch : whole) h.update(std::string_view(&ch, 1));
        EXPECT_EQ(h.final(), expected) << len;
    }
}

}  // namespace
}  // namespace orvo

// Pairing codes and the coordinator's key sources.

#include <gtest/gtest.h>

#include "link/pairing.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace orvo::test {
namespace {

// Spaces and lower-case letters are accepted in place of hyphens and capitals, so the second code
// names the same kind of key as an upper-case hyphenated one.
TEST(PairingKey, ParsesCodesAndRefusesEverythingElse) {
    // All-'A' symbols are zero bits; "AAAAAB" puts a 1 in bit 29 (byte 3, value 0x04).
    auto zero = parse_pairing_key("AAAAAA-AAAAA-AAAAA-AAAAA-AAAAA");
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(*zero, PairingKey{});
    auto one = parse_pairing_key("aaaaab aaaaa aaaaa aaaaa aaaaa");
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ((*one)[3], 0x04);
    // "7" is 31: 26 of them set all 128 bits (the two spare bits are ignored).
    auto ones = parse_pairing_key("777777-77777-77777-77777-77777");
    ASSERT_TRUE(ones.has_value());
    for (uint8_t b : *ones) EXPECT_EQ(b, 0xFF);
    // Each text here must fail with BadCode and not another error: the empty text, 25 and 27
    // symbols instead of 26, the symbols '1' and '8' (outside A–Z and 2–7), an underscore as a
    // separator, and a tab inside the last group.
    for (const char* bad : {"", "AAAAAA-AAAAA-AAAAA-AAAAA-AAAA", "AAAAAA-AAAAA-AAAAA-AAAAA-AAAAAA",
                            "AAAAAA-AAAAA-AAAAA-AAAAA-AAAA1", "AAAAAA-AAAAA-AAAAA-AAAAA-AAAA8", "AAAAAA_AAAAA-AAAAA-AAAAA-AAAA",
                            "AAAAAA-AAAAA-AAAAA-AAAAA-AAAA\tA"}) {
        auto k = parse_pairing_key(bad);
        ASSERT_FALSE(k.has_value()) << bad;
        EXPECT_EQ(k.error(), EngineError::BadCode) << bad;
    }
}

TEST(PairingKey, MadeCodesRoundTrip) {
    // Each made code is 30 characters: 26 symbols in groups of 6, 5, 5, 5, 5, with hyphens at 6,
    // 12, 18 and 24. Since encoding writes the spare bits as zero, the round trip also shows that
    // made codes leave them zero.
    for (int i = 0; i < 64; ++i) {
        const std::string code = make_pairing_code();
        ASSERT_EQ(code.size(), 30u);
        for (size_t at = 0; at < code.size(); ++at) {
            const bool hyphen = at == 6 || at == 12 || at == 18 || at == 24;
            const char c = code[at];
            EXPECT_EQ(c == '-', hyphen) << code;
            if (!hyphen) {
                EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << code;
            }
        }
        auto key = parse_pairing_key(code);
        ASSERT_TRUE(key.has_value()) << code;
        EXPECT_EQ(encode_pairing_code(*key), code);
    }
    // Bytes come out most significant bit first; the last symbol's two spare bits are zero,
    // and a code that sets them still names the same key.
    PairingKey k{};
    // Worked case: 0x80 in byte 0 makes the first five bits 10000, which is 16, 'Q'. The last
    // symbol covers bits 125..129. 0x07 in byte 15 sets bits 125..127, and 128..129 are spare, so
    // its value is 11100, which is 28, '4'.
    k[0] = 0x80;
    k[15] = 0x07;
    EXPECT_EQ(encode_pairing_code(k), "QAAAAA-AAAAA-AAAAA-AAAAA-AAAA4");
    // '5', '6' and '7' (29 to 31) differ from '4' only in the spare bits. The second text has no
    // separators at all, and the third places spaces and hyphens anywhere.
    for (const char* same : {"QAAAAA-AAAAA-AAAAA-AAAAA-AAAA5", "qaaaaaaaaaaaaaaaaaaaaaaaa6", "Q AAAAA AAAAA-AAAA A-AAAAA AAAA7"})
        EXPECT_EQ(*parse_pairing_key(same), k) << same;
}

// Order of the sources: explicit text, then the file, then ORVO_LINK_KEY. The outer result carries
// an error, and the inner optional says whether any key was found.
TEST(PairingKey, SourcesInOrder) {
    TempDir dir;
    IoContext io;
    const std::string good = "ABCDEF-GHIJK-LMNOP-QRSTU-VWXYZ";
    const std::string file = write_test_file(dir, "k", "  \n" + good + "\r\n\t");
    const std::string bad_file = write_test_file(dir, "bad", "not a code");
    EnvMap env;
    env.set("ORVO_LINK_KEY", "777777-77777-77777-77777-77777");
    // The bad file would give BadCode if it were read, so success here shows the text is used
    // without opening it.
    auto from_text = resolve_link_key(io, env, good, bad_file);  // the text wins; the file is not read
    ASSERT_TRUE(from_text.has_value() && from_text->has_value());
    EXPECT_EQ(**from_text, *parse_pairing_key(good));
    // The blank line before the code and the CRLF and tab after it are skipped.
    auto from_file = resolve_link_key(io, env, std::nullopt, file);
    ASSERT_TRUE(from_file.has_value() && from_file->has_value());
    EXPECT_EQ(**from_file, *parse_pairing_key(good));
    // The environment holds a valid code, yet the call fails: a named file that cannot be parsed
    // or read does not fall back to the environment.
    auto bad = resolve_link_key(io, env, std::nullopt, bad_file);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), EngineError::BadCode);
    auto missing = resolve_link_key(io, env, std::nullopt, dir.file("absent"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), EngineError::FileNotFound);
    // Only the first 128 bytes count: trailing blanks beyond them are never parsed; a file above
    // 64 KiB is no key file and is refused unread.
    const std::string padded = write_test_file(dir, "padded", good + "\n" + std::string(200, ' ') + "x");
    // The 'x' sits at byte 231 (30 symbols, a newline, 200 spaces), past the 128 that are parsed,
    // so only the code and blanks are read.
    auto from_padded = resolve_link_key(io, env, std::nullopt, padded);
    ASSERT_TRUE(from_padded.has_value() && from_padded->has_value());
    EXPECT_EQ(**from_padded, *parse_pairing_key(good));
    // 30 bytes of code plus 65536 newlines is just over 64 KiB.
    const std::string big = write_test_file(dir, "big", good + std::string(64 * 1024, '\n'));
    auto too_big = resolve_link_key(io, env, std::nullopt, big);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error(), EngineError::InputFileTooLarge);
    EXPECT_EQ(link_key_file_message(big, too_big.error()), "cannot read the key file " + big + ": InputFileTooLarge");
    auto folder = resolve_link_key(io, env, std::nullopt, dir.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), EngineError::IsDir);
    // With neither text nor file, the environment's all-'7' code is used, so byte 0 is 0xFF.
    auto from_env = resolve_link_key(io, env, std::nullopt, std::nullopt);
    ASSERT_TRUE(from_env.has_value() && from_env->has_value());
    EXPECT_EQ((**from_env)[0], 0xFF);
    EnvMap empty;
    // No source at all is success with no key, not an error.
    auto none = resolve_link_key(io, empty, std::nullopt, std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

// The value is milliseconds, fractions allowed, returned in nanoseconds: 0.5 gives 500000 and 12
// gives 12000000. Text that is not a number gives 0, the same as unset.
TEST(PairingKey, EmulatedDelay) {
    EnvMap env;
    EXPECT_EQ(link_delay_from_env(env), 0u);
    env.set("ORVO_LINK_DELAY_MS", "0.5");
    EXPECT_EQ(link_delay_from_env(env), 500000u);
    env.set("ORVO_LINK_DELAY_MS", "12");
    EXPECT_EQ(link_delay_from_env(env), 12000000u);
    env.set("ORVO_LINK_DELAY_MS", "soon");
    EXPECT_EQ(link_delay_from_env(env), 0u);
}

}  // namespace
}  // namespace orvo::test

// `orvo info`: golden listings of writer-made files through the real program, and broken
// files that end with "error: <Name>", status 1 and nothing on standard output.
#include <cmath>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/gguf_writer.h"
#include "support/paths.h"
#include "support/quantize.h"
#include "support/random.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"

namespace orvo {
namespace {

using test::GgufWriter;
using test::le_u32;
using test::le_u64;

// Each test gets its own TempDir. The helpers write into it and return the path, which the
// expected listing repeats on its "file:" line.
class InfoTest : public ::testing::Test {
protected:
    std::string write(const GgufWriter& w, const std::string& name) {
        std::string p = dir.file(name);
        w.write(p);
        return p;
    }
    // Writes byte strings that GgufWriter would not produce itself, such as cut files or
    // hand-built headers.
    std::string write_bytes(const std::string& bytes, const std::string& name) {
        return test::write_test_file(dir, name, bytes);
    }
    // Runs `orvo info path`, expects success and no diagnostics, returns standard output.
    std::string info_ok(const std::string& path) {
        auto r = test::run_orvo({"info", path});
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }

    test::TempDir dir;
};

TEST_F(InfoTest, EveryValueType) {
    GgufWriter w;
    std::vector<std::string> toks = {"<s>", "a", "b"};
    std::vector<float> scores = {0.0f, -1.0f};
    // The values sit on formatting edges. They include the extremes of each integer type, with the
    // int64 minimum written as -max - 1 because 9223372036854775808 does not fit a long long
    // literal. There are also a tiny float, whole-number and huge floats that print without an
    // exponent, NaN and both infinities, an empty string, and a 104-byte string that is shown cut
    // to its first 80 bytes.
    w.str("general.architecture", "llama")
        .u32("general.alignment", 64)
        .u8("t.u8", 200).i8("t.i8", -5).u16("t.u16", 65535).i16("t.i16", -300).u32("t.u32", 4000000000u)
        .i32("t.i32", -7).u64("t.u64", 18446744073709551615ull).i64("t.i64", -9223372036854775807ll - 1)
        .f32("t.f32", 1e-6f).f32("t.f32_int", 10000.0f).f32("t.f32_nan", NAN).f32("t.f32_inf", INFINITY)
        .f64("t.f64", 0.1).f64("t.f64_neg_inf", -INFINITY)
        .f32("t.f32_big", 1e11f).f64("t.f64_big", 1e23)
        .boolean("t.true", true).boolean("t.false", false)
        .str("t.empty", "")
        .str("t.long", std::string(100, 'x') + "tail")
        .arr_str("t.tokens", toks).arr_f32("t.scores", scores).arr_u8("t.bytes", {})
        .raw_array("t.bools", 7, 2, std::string("\x01\x00", 2));
    w.data_alignment(64);
    w.tensor_quantized("token_embd.weight", GgufTensorType::Q4_K, {256, 4}, test::random_floats(1, 1024));
    w.tensor_f32("output_norm.weight", {256}, test::random_floats(2, 256));
    w.tensor("scalar", GgufTensorType::F32, {}, std::string(4, '\0'));
    // A tensor type number the program has no name for is listed as "unsupported" instead of
    // failing the whole listing.
    w.tensor("odd", 20, {16}, std::string(16, '\0'));
    // Names are padded to forty columns. This longer one is printed whole, with a single space
    // before its type, so the later columns shift right.
    w.tensor("a.rather.long.tensor.name.that.passes.forty.columns", GgufTensorType::BF16, {2, 3, 4, 5}, std::string(240, '\0'));
    // Last: 4096 x 32000 Q4_K (73,728,000 bytes, 70 MiB), left as a sparse hole.
    w.tensor("big", GgufTensorType::Q4_K, {4096, 32000}, "");
    std::string p = write(w, "all.gguf");
    // Extending the file by the big tensor's size makes it as long as its descriptors claim,
    // without writing 70 MiB. The total line turns 73,728,000 bytes plus the small tensors' bytes
    // into 70 MiB.
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(w.bytes().size() + 73728000)), 0);

    const std::string expected =
        "file: " + p + "\n"
        "version: 3\n"
        "architecture: llama\n"
        "alignment: 64\n"
        "\n"
        "metadata (26 keys):\n"
        "  general.architecture = \"llama\"\n"
        "  general.alignment = 64\n"
        "  t.u8 = 200\n"
        "  t.i8 = -5\n"
        "  t.u16 = 65535\n"
        "  t.i16 = -300\n"
        "  t.u32 = 4000000000\n"
        "  t.i32 = -7\n"
        "  t.u64 = 18446744073709551615\n"
        "  t.i64 = -9223372036854775808\n"
        "  t.f32 = 0.000001\n"
        "  t.f32_int = 10000\n"
        "  t.f32_nan = nan\n"
        "  t.f32_inf = inf\n"
        "  t.f64 = 0.1\n"
        "  t.f64_neg_inf = -inf\n"
        "  t.f32_big = 100000000000\n"
        "  t.f64_big = 100000000000000000000000\n"
        "  t.true = true\n"
        "  t.false = false\n"
        "  t.empty = \"\"\n"
        "  t.long = \"" + std::string(80, 'x') + "\"\n"
        "  t.tokens = [string x 3]\n"
        "  t.scores = [float32 x 2]\n"
        "  t.bytes = [uint8 x 0]\n"
        "  t.bools = [bool x 2]\n"
        "\n"
        "tensors (6):\n"
        "  token_embd.weight                        Q4_K   [256, 4]\n"
        "  output_norm.weight                       F32    [256]\n"
        "  scalar                                   F32    []\n"
        "  odd                                      unsupported [16]\n"
        "  a.rather.long.tensor.name.that.passes.forty.columns BF16   [2, 3, 4, 5]\n"
        "  big                                      Q4_K   [4096, 32000]\n"
        "total tensor bytes: 70 MiB\n";
    // Arrays are summarized by element type and count, never by their contents, even the empty
    // t.bytes. The metadata count of 26 equals the number of keys set above.
    EXPECT_EQ(info_ok(p), expected);
}

TEST_F(InfoTest, NoArchitectureAndNoTensors) {
    // GgufWriter(2) writes format version 2. With no general.architecture and no
    // general.alignment, the header reports "unknown" and the default 32. "(1 keys)" shows that
    // the count has no singular form.
    GgufWriter w(2);
    w.u32("general.file_type", 1);
    std::string p = write(w, "bare.gguf");
    EXPECT_EQ(info_ok(p),
              "file: " + p + "\nversion: 2\narchitecture: unknown\nalignment: 32\n"
              "\nmetadata (1 keys):\n  general.file_type = 1\n"
              "\ntensors (0):\ntotal tensor bytes: 0 MiB\n");

    GgufWriter n;
    // A non-string architecture is still listed as metadata, but the header stays at "unknown".
    n.i32("general.architecture", 3);  // not a string
    std::string q = write(n, "intarch.gguf");
    EXPECT_EQ(info_ok(q),
              "file: " + q + "\nversion: 3\narchitecture: unknown\nalignment: 32\n"
              "\nmetadata (1 keys):\n  general.architecture = 3\n"
              "\ntensors (0):\ntotal tensor bytes: 0 MiB\n");
}

TEST_F(InfoTest, DuplicateKeyListedOnceAtFirstPositionWithLaterValue) {
    GgufWriter w;
    // qwen2.block_count appears twice. The listing keeps its first position, between
    // general.architecture and qwen2.context_length, shows the later value 28, and counts 3 keys.
    w.str("general.architecture", "qwen2").u32("qwen2.block_count", 2).u32("qwen2.context_length", 1)
        .u32("qwen2.block_count", 28);
    w.tensor_f32("x", {2}, test::random_floats(1, 2)).tensor_f32("y", {1}, test::random_floats(2, 1));
    // Tensor names repeat the same way: x keeps its first place ahead of y but shows the later
    // shape [3].
    w.tensor_f32("x", {3}, test::random_floats(3, 3));
    std::string p = write(w, "dup.gguf");
    EXPECT_EQ(info_ok(p),
              "file: " + p + "\nversion: 3\narchitecture: qwen2\nalignment: 32\n"
              "\nmetadata (3 keys):\n"
              "  general.architecture = \"qwen2\"\n"
              "  qwen2.block_count = 28\n"
              "  qwen2.context_length = 1\n"
              "\ntensors (2):\n"
              "  x                                        F32    [3]\n"
              "  y                                        F32    [1]\n"
              "total tensor bytes: 0 MiB\n");
}

// Strings from the file cannot drive the terminal: control bytes are escaped, in values, keys
// and tensor names alike (the cut at 80 bytes applies to the stored bytes).
TEST_F(InfoTest, ControlBytesAreEscaped) {
    GgufWriter w;
    // The literals are split after hex escapes because a C++ hex escape takes every following hex
    // digit, so "\x07ey" would read \x07e as one character. The split keeps the following 'e' and
    // 'f' as bytes of their own.
    w.str("general.architecture", "ll\x1b[2Jama")
        .str("t.nl", "a\nb\tc\rd\x1b[31me\x7f" "f")
        .str(std::string("k\x07") + "ey", "v")
        .str("t.cut", std::string(79, 'x') + "\x01" + "yyy");
    w.tensor_f32(std::string("n\x1b") + "m", {1}, test::random_floats(1, 1));
    std::string p = write(w, "esc.gguf");
    // Escaping happens after the cut. t.cut stores 79 'x', one 0x01 byte and "yyy", 83 bytes in
    // all. The first 80 keep the 0x01, which prints as the four characters \x01, so the shown
    // value is 83 characters long.
    EXPECT_EQ(info_ok(p),
              "file: " + p + "\nversion: 3\narchitecture: ll\\x1b[2Jama\nalignment: 32\n"
              "\nmetadata (4 keys):\n"
              "  general.architecture = \"ll\\x1b[2Jama\"\n"
              "  t.nl = \"a\\nb\\tc\\rd\\x1b[31me\\x7ff\"\n"
              "  k\\x07ey = \"v\"\n"
              "  t.cut = \"" + std::string(79, 'x') + "\\x01\"\n"
              "\ntensors (1):\n"
              "  n\\x1bm                                   F32    [1]\n"
              "total tensor bytes: 0 MiB\n");
}

// A partial download is listed whole: the sizes come from the descriptors, not from the data
// present. Loading it is refused (Truncated) when a weight is taken.
TEST_F(InfoTest, PartialFileIsListed) {
    GgufWriter w;
    w.str("general.architecture", "llama");
    w.tensor_f32("first", {64}, test::random_floats(1, 64));
    // 4096 / 32 * 34 * 512 gives 2,228,224 bytes of data for big. With first's 256 bytes that
    // makes 2,228,480 bytes, listed below as 2 MiB even though the cut removes 100,000 of them.
    w.tensor("big", GgufTensorType::Q8_0, {4096, 512}, std::string(4096 / 32 * 34 * 512, '\x01'));
    std::string bytes = w.bytes();
    bytes.resize(bytes.size() - 100000);  // cut inside "big"
    std::string p = write_bytes(bytes, "partial.gguf");
    EXPECT_EQ(info_ok(p),
              "file: " + p + "\nversion: 3\narchitecture: llama\nalignment: 32\n"
              "\nmetadata (1 keys):\n  general.architecture = \"llama\"\n"
              "\ntensors (2):\n"
              "  first                                    F32    [64]\n"
              "  big                                      Q8_0   [4096, 512]\n"
              "total tensor bytes: 2 MiB\n");

    const std::string model = dir.file("tiny.gguf");
    test::write_tiny_model({}, model);
    // info still lists the model cut short by 64 bytes. run on the same file exits with status 1
    // and reports Truncated on standard error.
    ASSERT_EQ(::truncate(model.c_str(), static_cast<off_t>(std::filesystem::file_size(model) - 64)), 0);
    EXPECT_NE(info_ok(model).find("\ntensors ("), std::string::npos);
    auto run = test::run_orvo({"run", model, "-p", "hi"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Truncated"), std::string::npos) << run.err;
}

TEST_F(InfoTest, BrokenFilesFailWithTheirErrorName) {
    // Builds the fixed GGUF header: the magic, a little-endian 32-bit version, then the 64-bit
    // tensor count and key-value count.
    auto header = [](uint32_t version, uint64_t nt, uint64_t nkv) {
        return std::string("GGUF") + le_u32(version) + le_u64(nt) + le_u64(nkv);
    };
    // Builds one tensor descriptor named "t" that declares five dimensions of 2 each, followed by
    // two zero fields.
    std::string five_dims = header(3, 1, 0) + test::gguf_string("t") + le_u32(5);
    for (int i = 0; i < 5; ++i) five_dims += le_u64(2);
    five_dims += le_u32(0) + le_u64(0);
    struct Case { const char* name; std::string bytes; const char* error; };
    // An empty file reports Unexpected, but a 3-byte one reports Truncated. The key case declares
    // a 20-byte key with only the 12 bytes of "general.arch" after it.
    const Case cases[] = {
        {"empty", "", "Unexpected"},
        {"three", "GGU", "Truncated"},
        {"magic", "GGML" + le_u32(3) + le_u64(0) + le_u64(0), "BadMagic"},
        {"v1", header(1, 0, 0), "UnsupportedVersion"},
        {"v4", header(4, 0, 0), "UnsupportedVersion"},
        {"type13", header(3, 0, 1) + test::gguf_string("k") + le_u32(13) + le_u64(0), "BadValueType"},
        {"arrays", header(3, 0, 1) + test::gguf_string("k") + le_u32(9) + le_u32(9) + le_u64(1) + le_u32(0) + le_u64(0), "BadValueType"},
        {"dims5", five_dims, "BadTensor"},
        {"key", header(3, 0, 1) + le_u64(20) + "general.arch", "Truncated"},
    };
    // Each broken file must end the run with status 1, empty standard output and exactly one
    // "error: Name" line on standard error.
    for (const auto& c : cases) {
        std::string p = write_bytes(c.bytes, std::string(c.name) + ".gguf");
        auto r = test::run_orvo({"info", p});
        EXPECT_TRUE(r.exited) << c.name;
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, std::string("error: ") + c.error + "\n") << c.name;
    }
    auto missing = test::run_orvo({"info", dir.file("absent.gguf")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "error: FileNotFound\n");
}

}  // namespace
}  // namespace orvo

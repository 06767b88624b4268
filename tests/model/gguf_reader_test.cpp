// The GGUF reader: header checks, every value type, indexes, alignment, tensor placement and
// the refusal of broken files.
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "model/gguf.h"
#include "model/metadata.h"
#include "model/weights.h"
#include "support/gguf_writer.h"
#include "support/quantize.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace orvo {
namespace {

using test::GgufWriter;
using test::le_u32;
using test::le_u64;

// Each open_bytes call writes a fresh file, f0.gguf, f1.gguf and so on from the counter n, so
// earlier results in a test keep their own files.
class GgufReaderTest : public ::testing::Test {
protected:
    Result<GgufFile> open_bytes(const std::string& bytes) {
        std::string p = dir.file("f" + std::to_string(n++) + ".gguf");
        FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return open_gguf(io, p);
    }
    // Serializes the writer's whole file, header and data, and opens it through open_bytes.
    Result<GgufFile> open_writer(const GgufWriter& w) { return open_bytes(w.bytes()); }

    test::TempDir dir;
    IoContext io;
    int n = 0;
};

// The header is the 4-byte magic, a u32 version, a u64 tensor count and a u64 metadata count, all
// little-endian: 24 bytes in all.
std::string header(uint32_t version, uint64_t n_tensors, uint64_t n_kv) {
    return std::string("GGUF") + le_u32(version) + le_u64(n_tensors) + le_u64(n_kv);
}

// One malformed file and the exact error the reader must report for it; what labels the case in
// failure messages.
struct BrokenCase {
    const char* what;
    std::string bytes;
    EngineError error;
};

TEST_F(GgufReaderTest, RefusesBrokenFiles) {
    // This tensor descriptor has its name, n_dims 5, five dimensions of 1, type 0 and offset 0;
    // the reader must refuse five dimensions with BadTensor.
    std::string one_tensor_5d = header(3, 1, 0) + test::gguf_string("t") + le_u32(5);
    for (int i = 0; i < 5; ++i) one_tensor_5d += le_u64(1);
    one_tensor_5d += le_u32(0) + le_u64(0);

    GgufWriter past_end;
    past_end.tensor_f32("w", {8}, test::random_floats(1, 8));
    std::string past_end_bytes = past_end.bytes();
    past_end_bytes.pop_back();  // last data byte missing

    GgufWriter far_offset;
    far_offset.tensor_f32("w", {8}, test::random_floats(1, 8)).with_offset(~0ull - 4);

    GgufWriter huge_dims;  // element count overflows 64 bits
    huge_dims.tensor("w", GgufTensorType::F32, {1ull << 40, 1ull << 40}, "");

    // Counts of 2^32 are expected to fail with OutOfMemory before anything else is read, while
    // 2^32-1 gets past that check and then runs out of bytes; a key length near 2^64 must still be
    // seen as running past the end.
    const std::vector<BrokenCase> cases = {
        {"empty file", "", EngineError::Unexpected},
        {"3 bytes", "GGU", EngineError::Truncated},
        {"bad magic", "GGUX" + le_u32(3) + le_u64(0) + le_u64(0), EngineError::BadMagic},
        {"magic only", "GGUF", EngineError::Truncated},
        {"version 1", header(1, 0, 0), EngineError::UnsupportedVersion},
        {"version 4", header(4, 0, 0), EngineError::UnsupportedVersion},
        {"counts cut", header(3, 0, 0).substr(0, 20), EngineError::Truncated},
        {"value type 13", header(3, 0, 1) + test::gguf_string("k") + le_u32(13) + le_u32(0), EngineError::BadValueType},
        {"array of arrays", header(3, 0, 1) + test::gguf_string("k") + le_u32(9) + le_u32(9) + le_u64(0),
         EngineError::BadValueType},
        {"array element type 13", header(3, 0, 1) + test::gguf_string("k") + le_u32(9) + le_u32(13) + le_u64(0),
         EngineError::BadValueType},
        {"truncated key", header(3, 0, 1) + le_u64(100) + "abc", EngineError::Truncated},
        {"key length near 2^64", header(3, 0, 1) + le_u64(~0ull) + "abc", EngineError::Truncated},
        {"truncated value", header(3, 0, 1) + test::gguf_string("k") + le_u32(10) + "1234", EngineError::Truncated},
        {"string array element past end",
         header(3, 0, 1) + test::gguf_string("k") + le_u32(9) + le_u32(8) + le_u64(2) + test::gguf_string("a") + le_u64(50),
         EngineError::Truncated},
        {"numeric array size wraps", header(3, 0, 1) + test::gguf_string("k") + le_u32(9) + le_u32(10) + le_u64(1ull << 61),
         EngineError::Truncated},
        {"5 dimensions", one_tensor_5d, EngineError::BadTensor},
        {"tensor descriptor cut", header(3, 1, 0) + test::gguf_string("t") + le_u32(2) + le_u64(4), EngineError::Truncated},
        {"metadata count 2^32", header(3, 0, 1ull << 32), EngineError::OutOfMemory},
        {"tensor count 2^32", header(3, 1ull << 32, 0), EngineError::OutOfMemory},
        {"metadata count lies", header(3, 0, (1ull << 32) - 1), EngineError::Truncated},
        {"tensor count lies", header(3, (1ull << 32) - 1, 0), EngineError::Truncated},
        {"tensor size wraps", huge_dims.bytes(), EngineError::Truncated},
    };
    // Comparing error names rather than enum values makes a mismatch print readable names.
    for (const auto& c : cases) {
        auto f = open_bytes(c.bytes);
        ASSERT_FALSE(f.has_value()) << c.what;
        EXPECT_EQ(error_name(f.error()), error_name(c.error)) << c.what;
    }
}

// A path that does not exist reports FileNotFound, unlike an existing empty file, which the
// broken-file cases expect to give Unexpected.
TEST_F(GgufReaderTest, MissingFileIsFileNotFound) {
    auto f = open_gguf(io, dir.file("absent.gguf"));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), EngineError::FileNotFound);
}

// Versions 2 and 3 are both accepted; with no metadata the default alignment of 32 applies, so the
// data section starts at the 24-byte header end rounded up to 32.
TEST_F(GgufReaderTest, EmptyHeaderOpens) {
    for (uint32_t version : {2u, 3u}) {
        auto f = open_bytes(header(version, 0, 0));
        ASSERT_TRUE(f) << error_name(f.error());
        EXPECT_EQ(f->version, version);
        EXPECT_EQ(f->metadata.size(), 0u);
        EXPECT_EQ(f->tensors.size(), 0u);
        EXPECT_EQ(f->alignment, 32u);
        EXPECT_EQ(f->data_offset, 32u);  // 24 rounded up
    }
}

// One key of each scalar type plus three arrays, read back in file order, each by its own accessor
// field.
TEST_F(GgufReaderTest, ReadsEveryValueType) {
    GgufWriter w;
    // The empty string and the 6-byte UTF-8 "héllo" test length handling within a string array.
    std::vector<std::string> strs = {"a", "", "héllo"};
    std::vector<int32_t> ints = {1, -2, 3};
    w.u8("u8", 200).i8("i8", -100).u16("u16", 60000).i16("i16", -30000).u32("u32", 4000000000u).i32("i32", -2000000000)
        .f32("f32", 0.5f).boolean("bool", true).str("str", "text").u64("u64", ~0ull).i64("i64", INT64_MIN).f64("f64", 1e300)
        .arr_str("astr", strs).arr_i32("ai32", ints).arr_str("aempty", {});
    auto f = open_writer(w);
    ASSERT_TRUE(f) << error_name(f.error());
    // Twelve scalars and three arrays.
    ASSERT_EQ(f->metadata.size(), 15u);

    const char* order[] = {"u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "u64", "i64", "f64", "astr", "ai32", "aempty"};
    size_t k = 0;
    // Iterating the metadata follows the order the keys appear in the file.
    for (const auto& e : f->metadata) EXPECT_EQ(e.key, order[k++]);

    // Unsigned values are read through u, signed ones through i, floats through f, and bool
    // through u as 0 or 1.
    EXPECT_EQ(find_gguf_value(*f, "u8")->u, 200u);
    EXPECT_EQ(find_gguf_value(*f, "i8")->i, -100);
    EXPECT_EQ(find_gguf_value(*f, "u16")->u, 60000u);
    EXPECT_EQ(find_gguf_value(*f, "i16")->i, -30000);
    EXPECT_EQ(find_gguf_value(*f, "u32")->u, 4000000000u);
    EXPECT_EQ(find_gguf_value(*f, "i32")->i, -2000000000);
    // 0.5 is exact in f32, so comparing it with the double literal is exact.
    EXPECT_EQ(find_gguf_value(*f, "f32")->f, 0.5);
    EXPECT_EQ(find_gguf_value(*f, "bool")->u, 1u);
    EXPECT_EQ(find_gguf_value(*f, "str")->str, "text");
    EXPECT_EQ(find_gguf_value(*f, "u64")->u, ~0ull);
    EXPECT_EQ(find_gguf_value(*f, "i64")->i, INT64_MIN);
    EXPECT_EQ(find_gguf_value(*f, "f64")->f, 1e300);
    EXPECT_EQ(find_gguf_value(*f, "nope"), nullptr);

    GgufArray a = find_gguf_value(*f, "astr")->array;
    EXPECT_EQ(a.elem_type, GgufValueType::String);
    EXPECT_EQ(a.count, 3u);
    // A string array's byte_len counts each string's 8-byte length prefix plus its bytes: 3*8 + 1
    // + 0 + 6 = 31.
    EXPECT_EQ(a.byte_len, 3 * 8 + 1 + 0 + 6u);
    GgufStringCursor cur(a);
    // The cursor yields each string in order, then an empty optional once the array is used up.
    for (const auto& s : strs) EXPECT_EQ(cur.next(), std::optional<std::string_view>(s));
    EXPECT_FALSE(cur.next());

    GgufArray b = find_gguf_value(*f, "ai32")->array;
    EXPECT_EQ(b.elem_type, GgufValueType::Int32);
    ASSERT_EQ(b.count, 3u);
    // Numeric arrays have no prefixes: three int32 values take 12 bytes.
    EXPECT_EQ(b.byte_len, 12u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(gguf_array_at<int32_t>(b, i), ints[i]);

    EXPECT_EQ(find_gguf_value(*f, "aempty")->array.count, 0u);
}

// A bool byte of 2 reads as true, so any nonzero byte counts, not only 1.
TEST_F(GgufReaderTest, BoolByteTwoIsTrue) {
    GgufWriter w;
    w.boolean_raw("b", 2);
    auto f = open_writer(w);
    ASSERT_TRUE(f);
    EXPECT_EQ(get_gguf_bool(*f, "b"), true);
}

// A repeated key leaves one entry in its first position but holding the later value; tensors
// follow the same rule, so "t" stays first with the later descriptor's 8 elements.
TEST_F(GgufReaderTest, DuplicateKeyKeepsFirstPositionAndLaterValue) {
    GgufWriter w;
    w.u32("a", 1).u32("b", 2).str("a", "later");
    w.tensor_f32("t", {4}, test::random_floats(1, 4)).tensor_f32("u", {4}, test::random_floats(2, 4));
    w.tensor_f32("t", {8}, test::random_floats(3, 8));
    auto f = open_writer(w);
    ASSERT_TRUE(f) << error_name(f.error());
    ASSERT_EQ(f->metadata.size(), 2u);
    EXPECT_EQ(f->metadata.begin()->key, "a");
    EXPECT_EQ(get_gguf_string(*f, "a"), "later");
    ASSERT_EQ(f->tensors.size(), 2u);
    EXPECT_EQ(f->tensors.begin()->key, "t");
    EXPECT_EQ(find_gguf_tensor(*f, "t")->dims[0], 8u);
}

// general.alignment is expected to take effect only as a positive power of two from an integer
// type; a negative, float, zero or non-power value falls back to 32.
TEST_F(GgufReaderTest, AlignmentRules) {
    struct Case {
        const char* what;
        void (*add)(GgufWriter&);
        uint64_t alignment;
    };
    const Case cases[] = {
        {"absent", [](GgufWriter&) {}, 32},
        {"uint16 64", [](GgufWriter& w) { w.u16("general.alignment", 64); }, 64},
        {"uint32 16", [](GgufWriter& w) { w.u32("general.alignment", 16); }, 16},
        {"int32 -8 ignored", [](GgufWriter& w) { w.i32("general.alignment", -8); }, 32},
        {"int64 128", [](GgufWriter& w) { w.i64("general.alignment", 128); }, 128},
        {"float32 ignored", [](GgufWriter& w) { w.f32("general.alignment", 64.0f); }, 32},
        {"zero falls back", [](GgufWriter& w) { w.u32("general.alignment", 0); }, 32},
        {"48 is no power of two", [](GgufWriter& w) { w.u32("general.alignment", 48); }, 32},
        {"1 is allowed", [](GgufWriter& w) { w.u32("general.alignment", 1); }, 1},
    };
    for (const auto& c : cases) {
        GgufWriter w;
        c.add(w);
        // The writer pads to the alignment the reader should derive, so a disagreement shows up as
        // a different data_offset.
        w.data_alignment(c.alignment);
        w.tensor_f32("a", {3}, test::random_floats(1, 3)).tensor_f32("b", {5}, test::random_floats(2, 5));
        auto f = open_writer(w);
        ASSERT_TRUE(f) << c.what << ": " << error_name(f.error());
        EXPECT_EQ(f->alignment, c.alignment) << c.what;
        EXPECT_EQ(f->data_offset % c.alignment, 0u) << c.what;
        EXPECT_EQ(f->data_offset, w.data_offset()) << c.what;
        const GgufTensor* b = find_gguf_tensor(*f, "b");
        ASSERT_NE(b, nullptr);
        // b holds 5 f32 values, which is 20 bytes.
        EXPECT_EQ(b->data.size(), 20u);
        // The tensor's address minus the mapping base must equal data_offset plus its relative
        // offset, for every alignment.
        EXPECT_EQ(static_cast<uint64_t>(b->data.data() - f->base()), f->data_offset + b->offset) << c.what;
    }
}

// Rounding the header end up to 2^63 must not overflow, even though the file is far smaller than
// that offset.
TEST_F(GgufReaderTest, HugeAlignmentDoesNotWrap) {
    GgufWriter w;
    w.u64("general.alignment", 1ull << 63);
    auto f = open_writer(w);
    ASSERT_TRUE(f) << error_name(f.error());
    EXPECT_EQ(f->data_offset, 1ull << 63);  // no tensors: nothing lies there
    w.tensor_f32("t", {1}, test::random_floats(1, 1));
    auto g = open_writer(w);
    ASSERT_TRUE(g) << error_name(g.error());  // listed, but its data lies nowhere in the file
    EXPECT_EQ(find_gguf_tensor(*g, "t")->data.size(), 0u);
}

// A partial download opens: its tensors are listed, and a tensor whose data lies (partly or
// wholly) past the end of the file has no bytes, so every view of it is refused.
TEST_F(GgufReaderTest, DataPastTheEndOpensWithoutBytes) {
    // "cut" is written last, so dropping the final byte shortens only its data while "whole" stays
    // complete.
    GgufWriter past_end;
    past_end.tensor_f32("whole", {8}, test::random_floats(1, 8));
    past_end.tensor_f32("cut", {8}, test::random_floats(2, 8));
    std::string cut_bytes = past_end.bytes();
    cut_bytes.pop_back();  // last data byte missing
    GgufWriter far_offset;
    // An offset of 2^64-5 plus the tensor's 32 bytes would wrap 64 bits if added without a check.
    far_offset.tensor_f32("cut", {8}, test::random_floats(1, 8)).with_offset(~0ull - 4);
    for (const std::string& bytes : {cut_bytes, far_offset.bytes()}) {
        auto f = open_bytes(bytes);
        ASSERT_TRUE(f) << error_name(f.error());
        const GgufTensor* t = find_gguf_tensor(*f, "cut");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->data.size(), 0u);
        // Both views report Truncated instead of handing back a view with no bytes.
        EXPECT_EQ(get_vector_optional(*f, "cut", 8).error(), EngineError::Truncated);
        EXPECT_EQ(get_weight_matrix_optional(*f, "cut").error(), EngineError::Truncated);
    }
    auto f = open_bytes(cut_bytes);
    ASSERT_TRUE(f);
    // In the same shortened file, the intact tensor still gives a full vector view.
    EXPECT_TRUE(get_vector_optional(*f, "whole", 8));
}

// Each tensor's byte size is derived from its type's block geometry and element count.
TEST_F(GgufReaderTest, TensorPlacement) {
    std::vector<float> v = test::random_floats(7, 64 * 3);
    GgufWriter w;
    w.tensor_f32("vec", {5}, test::random_floats(1, 5));
    // Q4_0 packs 32 elements into an 18-byte block, so 64 by 3 elements give 192/32 = 6 blocks, or
    // 108 bytes.
    w.tensor_quantized("q", GgufTensorType::Q4_0, {64, 3}, v);
    // A tensor with no dimensions counts as one element: 4 bytes for F32.
    w.tensor("scalar", GgufTensorType::F32, {}, std::string(4, '\0'));
    w.tensor("odd", 20, {16}, std::string(16, 'x'));
    w.tensor("k", GgufTensorType::Q4_K, {256, 2}, test::quantize(GgufTensorType::Q4_K, test::random_floats(3, 512)));
    auto f = open_writer(w);
    ASSERT_TRUE(f) << error_name(f.error());

    const GgufTensor* q = find_gguf_tensor(*f, "q");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->n_dims, 2u);
    EXPECT_EQ(q->dims[0], 64u);
    EXPECT_EQ(q->dims[1], 3u);
    // Unused dimensions read as 1.
    EXPECT_EQ(q->dims[2], 1u);
    // Q4_0 is raw type 2 in the file.
    EXPECT_EQ(q->type, 2u);
    EXPECT_EQ(q->data.size(), 64u * 3 / 32 * 18);

    const GgufTensor* s = find_gguf_tensor(*f, "scalar");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->n_dims, 0u);
    EXPECT_EQ(s->element_count(), 1u);
    EXPECT_EQ(s->data.size(), 4u);

    // A type without block geometry: a pointer at its start, no bytes.
    const GgufTensor* odd = find_gguf_tensor(*f, "odd");
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->data.size(), 0u);
    EXPECT_EQ(odd->data.data(), f->base() + f->data_offset + odd->offset);

    // Q4_K packs 256 elements into a 144-byte block: 2 rows give 288 bytes.
    EXPECT_EQ(find_gguf_tensor(*f, "k")->data.size(), 2u * 144);
    // Tensor lookup is case-sensitive.
    EXPECT_EQ(find_gguf_tensor(*f, "K"), nullptr);
}

// An unknown type whose offset lies 1 MiB past the end is still listed, but its data pointer is
// null, unlike the in-file "odd" tensor, which points at its start.
TEST_F(GgufReaderTest, UnknownTypePastTheEndIsNotRefused) {
    GgufWriter w;
    w.tensor("odd", 20, {16}, "").with_offset(1 << 20);
    auto f = open_writer(w);
    ASSERT_TRUE(f) << error_name(f.error());
    const GgufTensor* t = find_gguf_tensor(*f, "odd");
    EXPECT_EQ(t->data.size(), 0u);
    EXPECT_EQ(t->data.data(), nullptr);
}

// Metadata views still resolve after the file object is moved; close_gguf then empties the
// metadata and clears the base pointer.
TEST_F(GgufReaderTest, ViewsSurviveMoveAndCloseEmpties) {
    GgufWriter w;
    w.str("general.architecture", "llama");
    auto f = open_writer(w);
    ASSERT_TRUE(f);
    GgufFile moved = std::move(*f);
    EXPECT_EQ(get_gguf_architecture(moved), "llama");
    close_gguf(moved);
    EXPECT_EQ(moved.metadata.size(), 0u);
    EXPECT_EQ(moved.base(), nullptr);
}

// A 1 GiB sparse file with a valid header opens by mapping only: no tensor byte is read.
TEST_F(GgufReaderTest, OpensLargeSparseFile) {
    // 2^28 f32 values at 4 bytes each make 2^30 bytes.
    const uint64_t n = 1ull << 28;  // f32 values: 1 GiB
    GgufWriter w;
    w.str("general.architecture", "llama");
    w.tensor("big", GgufTensorType::F32, {n}, "");
    std::string p = dir.file("big.gguf");
    // The writer gets no data bytes, so the file holds only the header until truncate extends it.
    w.write(p);
    uint64_t total = w.data_offset() + n * 4;
    // Extending with truncate leaves a hole that reads as zeros without allocating disk blocks.
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(total)), 0);
    auto f = open_gguf(io, p);
    ASSERT_TRUE(f) << error_name(f.error());
    EXPECT_EQ(f->size(), total);
    // The view spans the full 1 GiB, so the size comes from the descriptor and the file length,
    // not from reading the data.
    EXPECT_EQ(find_gguf_tensor(*f, "big")->data.size(), n * 4);
}

}  // namespace
}  // namespace orvo

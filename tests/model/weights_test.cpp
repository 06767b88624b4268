// Weight views: row geometry per type, refused types and shapes, the two log lines, vector
// views, and views that would read past the file.
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "model/gguf.h"
#include "model/weights.h"
#include "support/gguf_writer.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace orvo {
namespace {

using test::GgufWriter;

// Each test gets a fresh fixture, so `dir` is a new temporary directory and `n` restarts at 0; `n`
// only keeps the file names within one test apart.
class WeightViewTest : public ::testing::Test {
protected:
    // A file with one tensor of `type` and `dims` whose data region is a sparse hole of the
    // right size (large shapes cost nothing).
    GgufFile one_tensor(uint32_t type, std::vector<uint64_t> dims) {
        GgufWriter w;
        // The tensor is declared with an empty data string, so the file ends at the data offset
        // and the truncate below supplies the data region.
        w.tensor("w", type, dims, "");
        std::string p = dir.file("t" + std::to_string(n++) + ".gguf");
        w.write(p);
        // The element count is the product of all dimensions; for {4096, 11008} that is
        // 45,088,768.
        uint64_t count = 1;
        for (uint64_t d : dims) count *= d;
        uint64_t bs = block_size_of(type);
        // A type whose block size comes back as 0 gets no data bytes, which also keeps the
        // division from running with a zero divisor. For Q8_0 {4096, 11008}: 45,088,768 / 32 * 34
        // = 47,906,816 bytes.
        uint64_t bytes = bs ? count / bs * block_bytes_of(type) : 0;
        // Growing the file with truncate leaves a hole that reads as zeros. EXPECT is used rather
        // than ASSERT because gtest's ASSERT macros can only return from functions that return
        // void.
        EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(w.data_offset() + bytes)), 0);
        auto f = open_gguf(io, p);
        EXPECT_TRUE(f) << error_name(f.error());
        // On a failed open the caller gets an empty GgufFile, so its own checks fail instead of
        // the helper crashing.
        return f ? std::move(*f) : GgufFile{};
    }

    test::TempDir dir;
    IoContext io;
    int n = 0;
};

// The raw code is what the file stores, so the tables can also hold codes that have no enumerator,
// such as 20 below.
uint32_t code(GgufTensorType t) { return static_cast<uint32_t>(t); }

// dims[0] is the element count of a row (cols) and dims[1] the row count; row_bytes = cols / block
// size * block bytes, e.g. Q4_K 4096 / 256 * 144 = 2304, and F16 10 * 2 = 20.
TEST_F(WeightViewTest, RowGeometryPerType) {
    struct Row { GgufTensorType type; std::vector<uint64_t> dims; uint64_t rows, cols, row_bytes; };
    const Row rows[] = {
        {GgufTensorType::Q8_0, {4096, 11008}, 11008, 4096, 4352},  // 128 blocks of 34 bytes
        {GgufTensorType::Q4_K, {4096, 4096}, 4096, 4096, 2304},    // 16 blocks of 144
        {GgufTensorType::Q4_0, {64, 3}, 3, 64, 36},
        {GgufTensorType::Q4_1, {64, 3}, 3, 64, 40},
        {GgufTensorType::Q5_0, {64, 3}, 3, 64, 44},
        {GgufTensorType::Q5_1, {64, 3}, 3, 64, 48},
        {GgufTensorType::Q5_K, {512, 2}, 2, 512, 352},
        {GgufTensorType::Q6_K, {256, 2}, 2, 256, 210},
        {GgufTensorType::F16, {10, 3}, 3, 10, 20},
        {GgufTensorType::BF16, {10, 3}, 3, 10, 20},
        {GgufTensorType::F32, {64}, 1, 64, 256},                    // one dimension: one row
        {GgufTensorType::F32, {8, 4, 3}, 4, 8, 32},                 // third dimension not looked at
    };
    for (const auto& r : rows) {
        GgufFile f = one_tensor(code(r.type), r.dims);
        auto m = get_weight_matrix(f, "w");
        // ASSERT stops at the first type that has no view, so the later field checks never read a
        // failed result.
        ASSERT_TRUE(m) << tensor_type_name(code(r.type)) << ": " << error_name(m.error());
        EXPECT_EQ(m->rows, r.rows) << tensor_type_name(code(r.type));
        EXPECT_EQ(m->cols, r.cols) << tensor_type_name(code(r.type));
        EXPECT_EQ(m->row_bytes, r.row_bytes) << tensor_type_name(code(r.type));
        EXPECT_EQ(m->type, r.type);
        // A fresh view has no repacked copy, and the next check shows it points straight at the
        // tensor's bytes in the opened file.
        EXPECT_EQ(m->repacked, nullptr);
        EXPECT_EQ(m->data, find_gguf_tensor(f, "w")->data.data());
    }
}

// 100 columns is not a whole number of Q4_0 blocks, and 4128 is a multiple of 32 but not of 256,
// so both are shape refusals; Q8_1, Q3_K and I32 are refused by type, and code 20 prints its name
// as "unsupported".
TEST_F(WeightViewTest, RefusalsAndTheirLogLines) {
    struct Row { uint32_t type; std::vector<uint64_t> dims; EngineError error; const char* line; };
    const Row rows[] = {
        {code(GgufTensorType::Q4_0), {100, 2}, EngineError::BadTensorShape, "error: tensor w: type Q4_0 unsupported (BadTensorShape)\n"},
        {code(GgufTensorType::Q4_K), {4096 + 32, 2}, EngineError::BadTensorShape, "error: tensor w: type Q4_K unsupported (BadTensorShape)\n"},
        {code(GgufTensorType::Q8_1), {64, 2}, EngineError::UnsupportedQuantType, "error: tensor w: type Q8_1 unsupported (UnsupportedQuantType)\n"},
        {code(GgufTensorType::Q3_K), {256, 1}, EngineError::UnsupportedQuantType, "error: tensor w: type Q3_K unsupported (UnsupportedQuantType)\n"},
        {code(GgufTensorType::I32), {16}, EngineError::UnsupportedQuantType, "error: tensor w: type I32 unsupported (UnsupportedQuantType)\n"},
        {20, {16}, EngineError::UnsupportedQuantType, "error: tensor w: type unsupported unsupported (UnsupportedQuantType)\n"},
    };
    for (const auto& r : rows) {
        GgufFile f = one_tensor(r.type, r.dims);
        ::testing::internal::CaptureStderr();
        // stderr is captured around just this call, so the comparison below proves the call writes
        // exactly one line.
        auto m = get_weight_matrix(f, "w");
        std::string logged = ::testing::internal::GetCapturedStderr();
        // The result is checked for failure before error() is read, since error() holds a
        // meaningful value only on a failure.
        ASSERT_FALSE(m) << r.line;
        EXPECT_EQ(m.error(), r.error) << r.line;
        EXPECT_EQ(logged, r.line);

        ::testing::internal::CaptureStderr();
        // The optional variant fails with the same error but writes nothing to stderr.
        auto quiet = get_weight_matrix_optional(f, "w");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_FALSE(quiet);
        EXPECT_EQ(quiet.error(), r.error);
    }
}

TEST_F(WeightViewTest, MissingTensor) {
    GgufFile f = one_tensor(code(GgufTensorType::F32), {4});
    ::testing::internal::CaptureStderr();
    auto m = get_weight_matrix(f, "blk.0.attn_q.weight");
    // A missing tensor gets its own log wording, naming the tensor without a type or error name.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: missing tensor: blk.0.attn_q.weight\n");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), EngineError::MissingTensor);

    ::testing::internal::CaptureStderr();
    auto quiet = get_weight_matrix_optional(f, "nope");
    // The vector lookup is also silent and reports MissingTensor before it checks type or length.
    auto vec = get_vector_optional(f, "nope", 4);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error(), EngineError::MissingTensor);
    ASSERT_FALSE(vec);
    EXPECT_EQ(vec.error(), EngineError::MissingTensor);
}

TEST_F(WeightViewTest, VectorViews) {
    std::vector<float> v = test::random_floats(5, 128);
    GgufWriter w;
    // "norm" has two dimensions of 64 and 2, so its element count is 128 although each row is 64
    // long.
    w.tensor_f32("norm", {64, 2}, v);
    w.tensor_quantized("half", GgufTensorType::F16, {128}, v);
    std::string p = dir.file("v.gguf");
    w.write(p);
    auto f = open_gguf(io, p);
    ASSERT_TRUE(f);

    auto ok = get_vector_optional(*f, "norm", 128);  // all dimensions count
    ASSERT_TRUE(ok) << error_name(ok.error());
    EXPECT_EQ(ok->len, 128u);
    // The first and last elements match the written floats exactly, so the view reads the stored
    // F32 values without converting them.
    EXPECT_EQ(ok->data[0], v[0]);
    EXPECT_EQ(ok->data[127], v[127]);

    struct Row { const char* name; uint64_t len; EngineError error; };
    // A wrong element count (64 or 0) and a non-F32 type share the BadNormTensor error; only an
    // absent name gives MissingTensor.
    const Row rows[] = {
        {"norm", 64, EngineError::BadNormTensor},   // wrong element count
        {"norm", 0, EngineError::BadNormTensor},
        {"half", 128, EngineError::BadNormTensor},  // not F32
        {"gone", 128, EngineError::MissingTensor},
    };
    for (const auto& r : rows) {
        auto x = get_vector_optional(*f, r.name, r.len);
        ASSERT_FALSE(x) << r.name << " " << r.len;
        EXPECT_EQ(x.error(), r.error) << r.name << " " << r.len;
    }
}

// With alignment 1 a crafted file can place f32 data at an odd address: refused, not read.
TEST_F(WeightViewTest, MisalignedVectorIsRefused) {
    GgufWriter w;
    // Alignment 1 is set both in the metadata key and in the writer's own layout, so tensors are
    // packed with no padding between them.
    w.u32("general.alignment", 1).data_alignment(1);
    // The one-byte I8 tensor pushes the next tensor's data one byte along.
    w.tensor("byte", GgufTensorType::I8, {1}, std::string(1, '\x01'));
    w.tensor_f32("norm", {4}, test::random_floats(1, 4));
    std::string p = dir.file("a.gguf");
    w.write(p);
    auto f = open_gguf(io, p);
    ASSERT_TRUE(f) << error_name(f.error());
    // This checks that the address really is not a multiple of 4; without it the test could pass
    // even though no misaligned data was ever produced.
    ASSERT_NE(reinterpret_cast<uintptr_t>(find_gguf_tensor(*f, "norm")->data.data()) % 4, 0u);
    auto x = get_vector_optional(*f, "norm", 4);
    ASSERT_FALSE(x);
    // Misalignment is reported as BadNormTensor, the same error as a wrong type or length.
    EXPECT_EQ(x.error(), EngineError::BadNormTensor);
}

// A view never covers bytes outside the tensor's data: a record whose data is shorter than
// rows x row bytes (or absent) is refused with Truncated.
TEST_F(WeightViewTest, ViewPastTheDataIsTruncated) {
    // 64 zero bytes with static storage, shared by all three records and big enough for none of
    // them.
    static const uint8_t bytes[64] = {};
    // The file is built in memory with no backing file, so a record can claim more bytes than its
    // span holds.
    GgufFile f;
    GgufTensor short_data;
    short_data.name = "short";
    short_data.n_dims = 2;
    short_data.dims[0] = 32;
    short_data.dims[1] = 4;
    short_data.type = code(GgufTensorType::Q8_0);
    // Q8_0 with 32 columns is one 34-byte block per row, so 4 rows need 136 bytes and only 64 are
    // given.
    short_data.data = std::span<const uint8_t>(bytes, 64);  // needs 4 x 34
    f.tensors.put("short", short_data);
    GgufTensor no_data = short_data;
    no_data.name = "none";
    // An empty span is also reported as Truncated, not as a missing tensor.
    no_data.data = {};
    f.tensors.put("none", no_data);
    GgufTensor vec;
    vec.name = "vec";
    vec.n_dims = 1;
    vec.dims[0] = 32;
    vec.type = code(GgufTensorType::F32);
    // 32 F32 elements need 32 * 4 = 128 bytes.
    vec.data = std::span<const uint8_t>(bytes, 64);  // needs 128
    f.tensors.put("vec", vec);

    ::testing::internal::CaptureStderr();
    auto a = get_weight_matrix(f, "short");
    // Truncation has its own log wording, unlike the "unsupported" line used for type and shape
    // refusals.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: tensor short: data runs past the end of the file (Truncated)\n");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), EngineError::Truncated);
    auto b = get_weight_matrix_optional(f, "none");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), EngineError::Truncated);
    auto c = get_vector_optional(f, "vec", 32);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), EngineError::Truncated);
}

}  // namespace
}  // namespace orvo

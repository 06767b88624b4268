// Damaged files: every cut-off prefix and many seeded byte mutations of a small valid model
// either open or fail with an error; whatever opens can be read through the getters, the
// configuration, the views and the info listing without touching bytes outside the file (the
// sanitizer build runs this too).
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/commands.h"
#include "common/process.h"
#include "model/gguf.h"
#include "model/metadata.h"
#include "model/model_config.h"
#include "model/weights.h"
#include "support/random.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"

namespace orvo {
namespace {

// Reads everything a loader or `info` would read from an opened file.
void exercise(const GgufFile& f, IoContext& io, const std::string& path) {
    for (const auto& e : f.metadata) {
        (void)get_gguf_u64(f, e.key);
        (void)get_gguf_f32(f, e.key);
        (void)get_gguf_bool(f, e.key);
        if (auto a = get_gguf_array_of(f, e.key, GgufValueType::String)) {
            GgufStringCursor c(*a);
            while (auto s = c.next()) (void)s->size();
        }
    }
    (void)read_model_config(f);
    for (const auto& e : f.tensors) {
        if (auto m = get_weight_matrix_optional(f, e.key); m && m->rows * m->row_bytes > 0) {
            volatile uint8_t last = m->data[m->rows * m->row_bytes - 1];
            (void)last;
        }
        if (auto n = e.value.element_count()) {
            if (auto v = get_vector_optional(f, e.key, *n); v && v->len > 0) {
                volatile float last = v->data[v->len - 1];
                (void)last;
            }
        }
    }
    std::string out, err;
    Writer wo(&out), we(&err);
    EnvMap env;
    CommandContext ctx{io, env, wo, we};
    EXPECT_TRUE(info_command(ctx, path));
}

class GgufMutationTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::TinyModelOptions o;
        o.arch = "qwen35";
        o.n_embd = 32;
        o.n_ff = 32;
        o.n_layers = 2;
        o.full_attention_interval = 2;
        o.ssm_inner_size = 32;
        o.ssm_time_step_rank = 2;
        o.vocab = test::TinyVocab::Bpe;
        o.weight_type = GgufTensorType::Q8_0;
        original = test::tiny_model_writer(o).bytes();
    }
    Result<GgufFile> open_bytes(const std::string& bytes) {
        path = dir.file("m.gguf");
        FILE* fp = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), fp);
        std::fclose(fp);
        return open_gguf(io, path);
    }

    test::TempDir dir;
    IoContext io;
    std::string original, path;
};

TEST_F(GgufMutationTest, EveryPrefixOfTheHeaderFailsCleanly) {
    auto whole = open_bytes(original);
    ASSERT_TRUE(whole) << error_name(whole.error());
    const size_t header_end = whole->data_offset;
    // Shrink one file from the end rather than writing thousands of files.
    std::vector<size_t> cuts;
    for (size_t n = 0; n < header_end; n += (n < 1024 ? 1 : 5)) cuts.push_back(n);
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(*it)), 0);
        auto f = open_gguf(io, path);
        // Only a cut in the padding after the descriptors opens, with every tensor empty.
        if (f) {
            for (const auto& e : f->tensors) ASSERT_TRUE(e.value.data.empty()) << "prefix " << *it;
        }
    }
    // Cut inside the tensor data: the file opens (it can be inspected), the cut tensor has no
    // bytes.
    auto cut = open_bytes(original.substr(0, original.size() - 1));
    ASSERT_TRUE(cut) << error_name(cut.error());
    size_t without_bytes = 0;
    for (const auto& e : cut->tensors) without_bytes += e.value.data.empty();
    EXPECT_GE(without_bytes, 1u);
}

TEST_F(GgufMutationTest, SeededMutationsNeverReadOutsideTheFile) {
    auto whole = open_bytes(original);
    ASSERT_TRUE(whole);
    const size_t header_end = whole->data_offset;
    test::Rng rng(2024);
    int opened = 0;
    for (int round = 0; round < 600; ++round) {
        std::string b = original;
        int flips = 1 + static_cast<int>(rng.below(4));
        for (int k = 0; k < flips; ++k) {
            size_t at = rng.below(header_end);
            switch (rng.below(4)) {
                case 0: b[at] = static_cast<char>(rng.below(256)); break;
                case 1: b[at] = static_cast<char>(0xFF); break;
                case 2: b[at] ^= static_cast<char>(1u << rng.below(8)); break;
                default: b[at] = 0; break;
            }
        }
        auto f = open_bytes(b);
        if (!f) continue;
        ++opened;
        exercise(*f, io, path);
    }
    EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace orvo

// The shared peer-written models and vocabularies: the reader accepts files it did not write,
// their metadata and tensors match the manifest, every configuration reads and every weight
// can be viewed. The quantized models also cross-check the test quantizers' block layouts
// against an independent writer. Skipped when the fixtures are absent.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/gguf.h"
#include "model/metadata.h"
#include "model/model_config.h"
#include "model/weights.h"
#include "support/paths.h"
#include "support/quantize.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

// The models directory holds the peer-written .gguf files and the manifest.json that describes
// them.
std::string models_dir() { return test::fixtures_dir() + "/models"; }

// For each manifest entry this compares the file size, metadata count, architecture, configuration
// fields and each tensor's shape, type and offset with the values the manifest recorded.
TEST(Fixtures, ModelsMatchTheirManifest) {
    std::ifstream in(models_dir() + "/manifest.json");
    // A missing manifest skips the test, so builds without fixtures still pass.
    if (!in) GTEST_SKIP() << "no fixtures at " << models_dir();
    nlohmann::json manifest = nlohmann::json::parse(in);
    IoContext io;
    for (const auto& entry : manifest) {
        const std::string file = entry["file"];
        auto f = open_gguf(io, models_dir() + "/" + file);
        ASSERT_TRUE(f) << file << ": " << error_name(f.error());
        EXPECT_EQ(f->size(), entry["bytes"].get<uint64_t>()) << file;
        EXPECT_EQ(f->metadata.size(), entry["metadata"].size()) << file;
        EXPECT_EQ(get_gguf_architecture(*f), entry["metadata"]["general.architecture"].get<std::string>()) << file;

        auto c = read_model_config(*f);
        ASSERT_TRUE(c) << file << ": " << error_name(c.error());
        const auto& md = entry["metadata"];
        // Configuration keys carry the architecture as a prefix, so a llama file is checked
        // against "llama.embedding_length", "llama.block_count" and so on.
        const std::string p = md["general.architecture"].get<std::string>() + ".";
        EXPECT_EQ(c->n_embd, md[p + "embedding_length"].get<uint64_t>()) << file;
        EXPECT_EQ(c->block_count, md[p + "block_count"].get<uint64_t>()) << file;
        EXPECT_EQ(c->n_head, md[p + "attention.head_count"].get<uint64_t>()) << file;
        // The vocabulary size is fixed at 1024 for every fixture model rather than read from the
        // manifest.
        EXPECT_EQ(c->n_vocab, 1024u) << file;

        // Matching the counts first means the lookups below also rule out tensors the manifest
        // does not list, not only missing ones.
        ASSERT_EQ(f->tensors.size(), entry["tensors"].size()) << file;
        for (const auto& t : entry["tensors"]) {
            const std::string name = t["name"];
            const GgufTensor* g = find_gguf_tensor(*f, name);
            ASSERT_NE(g, nullptr) << file << " " << name;
            ASSERT_EQ(g->n_dims, t["ne"].size()) << file << " " << name;
            for (size_t d = 0; d < g->n_dims; ++d) EXPECT_EQ(g->dims[d], t["ne"][d].get<uint64_t>()) << file << " " << name;
            EXPECT_EQ(tensor_type_name(g->type), t["type"].get<std::string>()) << file << " " << name;
            // The reader keeps offsets relative to the data section; adding data_offset gives the
            // absolute file position the manifest stores.
            EXPECT_EQ(f->data_offset + g->offset, t["offset"].get<uint64_t>()) << file << " " << name;  // absolute
            // Only tensors with two or more dimensions are viewed as matrices, and the view must
            // cover exactly the tensor's bytes.
            if (g->n_dims >= 2) {
                auto m = get_weight_matrix_optional(*f, name);
                ASSERT_TRUE(m) << file << " " << name << ": " << error_name(m.error());
                EXPECT_EQ(m->rows * m->row_bytes, g->data.size()) << file << " " << name;
            }
        }
    }
}

TEST(Fixtures, VocabulariesOpen) {
    const std::string dir = test::fixtures_dir() + "/vocab";
    if (!fs::is_directory(dir)) GTEST_SKIP() << "no fixtures at " << dir;
    IoContext io;
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".gguf") continue;
        auto f = open_gguf(io, e.path().string());
        ASSERT_TRUE(f) << e.path() << ": " << error_name(f.error());
        // Walking the cursor to its end and matching the declared count checks that every token
        // string in the array can be read in turn.
        auto toks = get_gguf_array_of(*f, "tokenizer.ggml.tokens", GgufValueType::String);
        ASSERT_TRUE(toks) << e.path();
        GgufStringCursor cur(*toks);
        uint64_t count = 0;
        while (cur.next()) ++count;
        EXPECT_EQ(count, toks->count) << e.path();
        ++n;
    }
    // Without this check, a directory with no .gguf files would pass without testing anything.
    EXPECT_GT(n, 0);
}

// The quantized llama fixtures hold the same random weights as the f32 one, written by an
// independent writer: our reference dequantizer must read them back close to the f32
// values, and our quantizer must produce bytes that decode as close.
TEST(Fixtures, QuantizedLayoutsAgreeWithAnIndependentWriter) {
    IoContext io;
    // The f32 model is the reference for all six quantized files; if it is absent, the test skips.
    auto f32 = open_gguf(io, models_dir() + "/tiny-llama-f32.gguf");
    if (!f32) GTEST_SKIP() << "no fixtures at " << models_dir();
    // tol is a fraction of the largest magnitude in the tensor; for example, Q4_0 with an amax of
    // 2.0 allows an error of 0.5 on any element.
    struct Row { const char* file; GgufTensorType type; float tol; };
    const Row rows[] = {
        {"tiny-llama-q8_0.gguf", GgufTensorType::Q8_0, 0.02f}, {"tiny-llama-q4_0.gguf", GgufTensorType::Q4_0, 0.25f},
        {"tiny-llama-q5_0.gguf", GgufTensorType::Q5_0, 0.12f}, {"tiny-llama-q4_k.gguf", GgufTensorType::Q4_K, 0.25f},
        {"tiny-llama-q5_k.gguf", GgufTensorType::Q5_K, 0.12f}, {"tiny-llama-q6_k.gguf", GgufTensorType::Q6_K, 0.06f},
    };
    const GgufTensor* ref = find_gguf_tensor(*f32, "blk.0.attn_q.weight");
    ASSERT_NE(ref, nullptr);
    // GGUF type 0 is F32, so the raw bytes can be copied straight into floats.
    ASSERT_EQ(ref->type, 0u);
    // Four bytes per f32 value.
    const size_t n = ref->data.size() / 4;
    std::vector<float> x(n);
    // Copying into a vector, rather than casting the mapped bytes, leaves x with the alignment
    // that float needs.
    std::memcpy(x.data(), ref->data.data(), ref->data.size());
    float amax = 0;
    for (float v : x) amax = std::max(amax, std::fabs(v));
    for (const auto& r : rows) {
        auto q = open_gguf(io, models_dir() + "/" + r.file);
        ASSERT_TRUE(q) << r.file;
        const GgufTensor* t = find_gguf_tensor(*q, "blk.0.attn_q.weight");
        ASSERT_NE(t, nullptr);
        // The fixture must store this tensor in the listed type, or decoding it with that type's
        // block layout would be meaningless.
        ASSERT_EQ(t->type, static_cast<uint32_t>(r.type)) << r.file;
        // theirs decodes the independent writer's bytes, and ours round-trips the f32 values
        // through the test quantizer; both are judged by their worst absolute error against the
        // original.
        std::vector<float> theirs = test::dequantize(r.type, t->data, n);
        std::vector<float> ours = test::dequantize(r.type, test::quantize(r.type, x), n);
        float worst_theirs = 0, worst_ours = 0;
        for (size_t i = 0; i < n; ++i) {
            worst_theirs = std::max(worst_theirs, std::fabs(theirs[i] - x[i]));
            worst_ours = std::max(worst_ours, std::fabs(ours[i] - x[i]));
        }
        EXPECT_LE(worst_theirs, r.tol * amax) << r.file << ": their bytes through our dequantizer";
        EXPECT_LE(worst_ours, r.tol * amax) << r.file << ": our quantizer";
    }
}

}  // namespace
}  // namespace orvo

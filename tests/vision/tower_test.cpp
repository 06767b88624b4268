// Projector headers and the CPU vision tower: refusals of the header, the tower against an
// independent double-precision reference for several weight types, the same bits on any
// number of threads, and tensors that are missing, misshapen or of the wrong type.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "common/io.h"
#include "cpu/worker_pool.h"
#include "reference_tower.h"
#include "support/random.h"
#include "support/temp_dir.h"
#include "support/tiny_projector.h"
#include "jpeg_fixtures.h"
#include "vision/encoder.h"
#include "vision/mmproj.h"
#include "vision/tower.h"

namespace orvo {
namespace {

using test::TinyProjectorOptions;

IoContext io;

std::string write_projector(const test::TempDir& dir, const TinyProjectorOptions& o, const std::string& name = "mmproj.gguf") {
    const std::string path = dir.file(name);
    test::write_tiny_projector(o, path);
    return path;
}

TEST(MmprojHeader, ChecksAndValues) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::function<void(TinyProjectorOptions&)> edit;
        EngineError want;
    };
    const std::vector<Case> refused = {
        {"no architecture", [](auto& o) { o.omit_keys.insert("general.architecture"); }, EngineError::NotAnMmproj},
        {"llama", [](auto& o) { o.architecture = "llama"; }, EngineError::NotAnMmproj},
        {"no projector type", [](auto& o) { o.projector_type.reset(); }, EngineError::NotAnMmproj},
        {"mlp", [](auto& o) { o.projector_type = "mlp"; }, EngineError::UnsupportedProjector},
        {"mean of two", [](auto& o) { o.image_mean = {0.5f, 0.5f}; }, EngineError::BadMmproj},
        {"no std", [](auto& o) { o.omit_keys.insert("clip.vision.image_std"); }, EngineError::BadMmproj},
        {"no image size", [](auto& o) { o.omit_keys.insert("clip.vision.image_size"); }, EngineError::BadMmproj},
        {"no patch size", [](auto& o) { o.omit_keys.insert("clip.vision.patch_size"); }, EngineError::BadMmproj},
        {"no width", [](auto& o) { o.omit_keys.insert("clip.vision.embedding_length"); }, EngineError::BadMmproj},
        {"no ffn", [](auto& o) { o.omit_keys.insert("clip.vision.feed_forward_length"); }, EngineError::BadMmproj},
        {"no blocks", [](auto& o) { o.omit_keys.insert("clip.vision.block_count"); }, EngineError::BadMmproj},
        {"no heads", [](auto& o) { o.omit_keys.insert("clip.vision.attention.head_count"); }, EngineError::BadMmproj},
        {"no projection", [](auto& o) { o.omit_keys.insert("clip.vision.projection_dim"); }, EngineError::BadMmproj},
        // Sizes nothing could run: a division by zero or an image without rows.
        {"patch size 0", [](auto& o) { o.patch_size = 0; o.omit_tensors = {"v.position_embd.weight"}; }, EngineError::BadMmproj},
        {"fewer than 4 patches a side", [](auto& o) { o.image_size = 42; }, EngineError::BadMmproj},
        {"heads not dividing width", [](auto& o) { o.heads = 5; }, EngineError::BadMmproj},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        TinyProjectorOptions o;
        c.edit(o);
        auto h = mmproj_load_header(io, write_projector(dir, o), nullptr);
        ASSERT_FALSE(h.has_value());
        EXPECT_EQ(h.error(), c.want);
    }
    auto missing = mmproj_load_header(io, dir.file("none.gguf"), nullptr);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), EngineError::FileNotFound);

    TinyProjectorOptions o;
    o.image_mean = {0.1f, 0.2f, 0.3f, 0.9f};  // a fourth value is ignored
    o.layer_norm_eps.reset();
    o.blocks = 27;
    o.omit_tensors = {"v.blk.26.ln1.weight"};  // tensors are not looked at when loading
    const std::string path = write_projector(dir, o);
    auto h = mmproj_load_header(io, path, nullptr);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->image_mean, (std::array<float, 3>{0.1f, 0.2f, 0.3f}));
    uint32_t bits = 0;
    std::memcpy(&bits, &h->layer_norm_eps, 4);
    EXPECT_EQ(bits, 0x358637BDu);
    EXPECT_EQ(h->block_count, 27u);
    EXPECT_EQ(h->pool_factor, 4u);
    EXPECT_EQ(image_token_count(*h), 16u);  // 224 / 14 = 16 patches, 4 tokens a side

    for (auto [limit, want] : {std::pair<uint64_t, uint64_t>{2, 2}, {100, 27}, {0, 0}}) {
        vision_layer_limit = limit;
        auto limited = mmproj_load_header(io, path, nullptr);
        vision_layer_limit.reset();
        ASSERT_TRUE(limited.has_value());
        EXPECT_EQ(limited->block_count, want) << limit;
    }
}

std::vector<float> random_planar(uint64_t S, uint64_t seed) {
    test::Rng rng(seed);
    std::vector<float> p(3 * S * S);
    for (float& v : p) v = rng.uniform(-1.0f, 1.0f);
    return p;
}

struct Encoded {
    std::vector<float> rows;
    std::array<uint64_t, 8> stages{};
};

Result<Encoded> encode(const std::string& path, const std::vector<float>& planar, uint64_t threads) {
    auto pool = worker_pool_init(io, threads);
    if (!pool) return fail(pool.error());
    auto h = mmproj_load_header(io, path, pool->get());
    if (!h) return fail(h.error());
    Encoded e;
    e.rows.assign(image_token_count(*h) * h->projection_dim, NAN);
    if (auto s = vision_encode_cpu(*h, planar.data(), e.rows.data()); !s) return fail(s.error());
    e.stages = h->stage_ns;
    return e;
}

// The tower against the double-precision reference, per weight type and block count.
TEST(VisionTower, MatchesReference) {
    struct Case {
        const char* name;
        std::function<void(TinyProjectorOptions&)> edit;
    };
    const std::vector<Case> cases = {
        {"f32", [](auto&) {}},
        {"f16", [](auto& o) { o.weight_type = GgufTensorType::F16; }},
        {"q8_0", [](auto& o) { o.weight_type = GgufTensorType::Q8_0; }},
        {"bf16 with f16 norms", [](auto& o) {
             o.weight_type = GgufTensorType::BF16;
             o.tensor_types["ln1.weight"] = GgufTensorType::F16;
             o.tensor_types["ln2.weight"] = GgufTensorType::F16;
         }},
        {"2d patch weight, q4_k up", [](auto& o) {
             o.patch_embd_4d = false;
             o.width = 256;
             o.ffn_width = 256;
             o.heads = 8;
             o.image_size = 112;
             o.tensor_types["ffn_up.weight"] = GgufTensorType::Q4_K;
         }},
        {"no blocks", [](auto& o) { o.blocks = 0; }},
        // The projection is the largest weight: the scratch must hold it.
        {"projection wider than every other weight", [](auto& o) {
             o.image_size = 64;
             o.patch_size = 4;
             o.projection_dim = 256;
         }},
        // 3 x 3 tokens; 21 x 21 patches leave a last row and column outside the pooling.
        {"odd grid", [](auto& o) {
             o.image_size = 294;
             o.blocks = 1;
             o.heads = 2;
         }},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TinyProjectorOptions o;
        c.edit(o);
        auto p = test::make_tiny_projector(o);
        const std::string path = dir.file(std::string(c.name) + ".gguf");
        p.writer.write(path);
        const auto planar = random_planar(o.image_size, 3);
        auto got = encode(path, planar, 3);
        ASSERT_TRUE(got.has_value()) << error_name(got.error());
        const auto want = test::reference_vision_encode(o, p.values, planar, o.blocks);
        ASSERT_EQ(got->rows.size(), want.size());
        double scale = 0;
        for (double v : want) scale = std::max(scale, std::fabs(v));
        ASSERT_GT(scale, 0.1);
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got->rows[i], want[i], 2e-4 * scale) << i;
        EXPECT_EQ(got->stages[3], 0u);
        EXPECT_EQ(got->stages[4], 0u);
    }
}

// Bit-identical rows on 1, 2, 3, 5 and 8 threads (attention tiles, row chunks and element
// chunks all split differently).
TEST(VisionTower, SameBitsOnAnyThreadCount) {
    test::TempDir dir;
    TinyProjectorOptions o;
    o.image_size = 280;  // 20 x 20 patches: 400 rows, four query tiles of 128 per head
    o.width = 64;
    o.ffn_width = 96;
    o.heads = 4;
    o.projection_dim = 40;  // outputs that are not whole panels of eight
    const std::string path = write_projector(dir, o);
    const auto planar = random_planar(o.image_size, 8);
    auto one = encode(path, planar, 1);
    ASSERT_TRUE(one.has_value());
    for (uint64_t t : {2, 3, 5, 8}) {
        auto many = encode(path, planar, t);
        ASSERT_TRUE(many.has_value());
        EXPECT_EQ(0, std::memcmp(one->rows.data(), many->rows.data(), one->rows.size() * 4)) << t << " threads";
    }
}

TEST(VisionTower, BrokenTensors) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::function<void(TinyProjectorOptions&)> edit;
        EngineError want;
    };
    const std::vector<Case> cases = {
        // Looked up last, after every block has run.
        {"no projection", [](auto& o) { o.omit_tensors = {"mm.input_projection.weight"}; }, EngineError::MissingTensor},
        {"no block tensor", [](auto& o) { o.omit_tensors = {"v.blk.1.ffn_down.bias"}; }, EngineError::MissingTensor},
        {"no position", [](auto& o) { o.omit_tensors = {"v.position_embd.weight"}; }, EngineError::MissingTensor},
        {"position embedding for another grid", [](auto& o) {
             o.extra_metadata = [](test::GgufWriter& w) { w.u32("clip.vision.image_size", 280); };
         }, EngineError::BadTensorShape},
        {"ffn weights for another width", [](auto& o) {
             o.extra_metadata = [](test::GgufWriter& w) { w.u32("clip.vision.feed_forward_length", 96); };
         }, EngineError::BadTensorShape},
        {"a bias that must be f32", [](auto& o) { o.tensor_types["v.blk.0.attn_q.bias"] = GgufTensorType::F16; },
         EngineError::UnsupportedQuantType},
        {"final norm that must be f32", [](auto& o) { o.tensor_types["v.post_ln.weight"] = GgufTensorType::F16; },
         EngineError::UnsupportedQuantType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TinyProjectorOptions o;
        c.edit(o);
        const std::string path = write_projector(dir, o, std::string(c.name) + ".gguf");
        auto got = encode(path, random_planar(300, 1), 2);  // large enough for every image size here
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.want);
    }
}

// The projector's identity in cache file names: base name, size and contents.
TEST(VisionEncoder, EncoderKeyAndOwnPool) {
    test::TempDir dir;
    ::mkdir(dir.file("a").c_str(), 0755);
    ::mkdir(dir.file("b").c_str(), 0755);
    TinyProjectorOptions o;
    test::write_tiny_projector(o, dir.file("a/p-mmproj.gguf"));
    test::write_tiny_projector(o, dir.file("b/p-mmproj.gguf"));
    test::write_tiny_projector(o, dir.file("a/q-mmproj.gguf"));
    const auto key = [&](const std::string& name) { return test::projector_file_key(dir.file(name)); };
    const uint64_t a = key("a/p-mmproj.gguf");
    EXPECT_EQ(a, key("b/p-mmproj.gguf"));      // a copy: same name and bytes
    EXPECT_EQ(a, key("a//p-mmproj.gguf"));     // another path to it
    EXPECT_NE(a, key("a/q-mmproj.gguf"));      // renamed
    // Replaced under its name: by other weights of the same size, by another size, by the same
    // file with one metadata value changed.
    struct Case {
        const char* name;
        std::function<void(TinyProjectorOptions&)> edit;
        bool same_size;
    };
    const Case replaced[] = {
        {"other weights", [](TinyProjectorOptions& p) { p.seed = 2; }, true},
        {"another image mean", [](TinyProjectorOptions& p) { p.image_mean[0] = 0.25f; }, true},
        {"another size", [](TinyProjectorOptions& p) { p.blocks = 3; }, false},
    };
    for (const auto& c : replaced) {
        SCOPED_TRACE(c.name);
        TinyProjectorOptions other = o;
        c.edit(other);
        test::write_tiny_projector(other, dir.file("b/p-mmproj.gguf"));
        EXPECT_EQ(std::filesystem::file_size(dir.file("b/p-mmproj.gguf")) == std::filesystem::file_size(dir.file("a/p-mmproj.gguf")),
                  c.same_size);
        EXPECT_NE(a, key("b/p-mmproj.gguf"));
    }

    // Without a pool the encoder starts (and stops) its own; without a cache directory it
    // encodes every time. Its key is the file's.
    auto enc = vision_encoder_init(io, dir.file("a/p-mmproj.gguf"), nullptr);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(static_cast<CpuVisionEncoder&>(**enc).encoder_key(), a);
    EXPECT_EQ((*enc)->image_tokens(), 16u);
    EXPECT_EQ((*enc)->projection_width(), 64u);
    const auto rgb = test::test_picture(30, 20, false);
    const std::string jpg = test::make_jpeg(dir, "x.jpg", rgb, 30, 20, {});
    const std::string bytes = test::read_file_bytes(jpg);
    const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    auto rows = (*enc)->embed_image(span);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), 16u * 64u);
    EXPECT_FALSE((*enc)->last_from_cache());
    const uint64_t took = (*enc)->last_encode_ns();
    EXPECT_GT(took, 0u);
    auto bad = (*enc)->embed_image(std::span<const uint8_t>(span.data(), 10));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), EngineError::UnsupportedPlatform);
    EXPECT_EQ((*enc)->last_encode_ns(), took);  // a failed call keeps the last duration
    EXPECT_FALSE((*enc)->last_from_cache());
}

}  // namespace
}  // namespace orvo

namespace orvo {
namespace {

// Writes a projector of realistic widths (896-pixel images, 14-pixel patches, width 1152,
// 27 blocks of 16 heads, feed-forward 4304, projection 2560, F16 weights) for timing
// `vision-embed` by hand (one command line):
//   ORVO_BENCH_PROJECTOR=/tmp/p.gguf build/tests/orvo_tests_vision
//     --gtest_also_run_disabled_tests --gtest_filter='*MakeBenchProjector*'
TEST(VisionBench, DISABLED_MakeBenchProjector) {
    const char* path = std::getenv("ORVO_BENCH_PROJECTOR");
    ASSERT_NE(path, nullptr) << "set ORVO_BENCH_PROJECTOR to the file to write";
    TinyProjectorOptions o;
    o.image_size = 896;
    o.patch_size = 14;
    o.width = 1152;
    o.ffn_width = 4304;
    o.blocks = 27;
    o.heads = 16;
    o.projection_dim = 2560;
    o.weight_type = GgufTensorType::F16;
    o.keep_values = false;
    test::write_tiny_projector(o, path);
}

// The cost of a projector's cache key (the SHA-256 of the whole file), which an encoder pays
// once, at its first cache lookup: best of three over the file of ORVO_BENCH_PROJECTOR, read
// into the page cache first.
TEST(VisionBench, DISABLED_ProjectorKeyCost) {
    const char* path = std::getenv("ORVO_BENCH_PROJECTOR");
    ASSERT_NE(path, nullptr) << "set ORVO_BENCH_PROJECTOR to a projector file";
    auto mapped = IoContext{}.map_file(path);
    ASSERT_TRUE(mapped.has_value());
    uint64_t best = UINT64_MAX, key = 0;
    for (int i = 0; i < 4; ++i) {
        const uint64_t start = IoContext::monotonic_ns();
        key = projector_encoder_key(path, mapped->bytes());
        if (i > 0) best = std::min(best, IoContext::monotonic_ns() - start);  // the first one reads the file in
    }
    const double mib = static_cast<double>(mapped->size()) / (1 << 20);
    std::printf("projector %.1f MiB: key %016llx in %.1f ms, %.3f ms per MiB\n", mib, static_cast<unsigned long long>(key),
                best / 1e6, best / 1e6 / mib);
}

}  // namespace
}  // namespace orvo

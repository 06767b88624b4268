// `orvo vision-embed` through the real program: its lines, the output and dump files, the
// word rules after IMAGE, ORVO_VLAYERS, the same bytes on one CPU and on all of them, and
// its failures.
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/io.h"
#include "jpeg_fixtures.h"
#include "reference_tower.h"
#include "support/paths.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/tiny_projector.h"
#include "vision/image_file.h"
#include "vision/mmproj.h"
#include "vision/preprocess.h"

namespace orvo {
namespace {

using test::TinyProjectorOptions;

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

std::vector<float> floats_of(const std::string& bytes) {
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

class VisionEmbed : public ::testing::Test {
protected:
    void SetUp() override {
        projector = test::make_tiny_projector(options);
        mmproj = dir.file("mmproj.gguf");
        projector.writer.write(mmproj);
        image = test::make_jpeg(dir, "photo.jpg", test::test_picture(64, 48, false), 64, 48, {});
        ASSERT_FALSE(image.empty());
    }
    test::ProcessOutcome run(std::vector<std::string> args, std::vector<std::string> env = {},
                             std::vector<std::string> prefix = {}) {
        test::RunSpec spec;
        spec.argv = prefix;
        spec.argv.push_back(test::orvo_binary());
        spec.argv.push_back("vision-embed");
        for (auto& a : args) spec.argv.push_back(a);
        spec.cwd = dir.path();
        spec.env_set = env;
        spec.env_unset = {"ORVO_VLAYERS", "ORVO_DUMP_CHW"};
        return test::run_process(spec);
    }
    // The rows the reference computes for the test image with `blocks` blocks.
    std::vector<double> reference(uint64_t blocks) {
        IoContext io;
        auto img = load_image_file(io, image);
        EXPECT_TRUE(img.has_value());
        auto planar = vision_preprocess({options.image_size, {0.5f, 0.45f, 0.4f}, {0.5f, 0.55f, 0.6f}}, *img);
        EXPECT_TRUE(planar.has_value());
        return test::reference_vision_encode(options, projector.values, *planar, blocks);
    }

    TinyProjectorOptions options;
    test::TinyProjector projector;
    test::TempDir dir;
    std::string mmproj, image;
};

TEST_F(VisionEmbed, LinesAndOutputFile) {
    auto r = run({mmproj, image, "out.f32"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::regex lines(
        "image 64x48 -> 16 tokens x 64\n"
        "preprocess [0-9]+\\.[0-9] ms, encode [0-9]+ ms\n"
        "  patch: [0-9]+ ms\n  qkv: [0-9]+ ms\n  scores: [0-9]+ ms\n  softmax: 0 ms\n  attn\\.v: 0 ms\n"
        "  attn\\.out: [0-9]+ ms\n  ffn: [0-9]+ ms\n  post: [0-9]+ ms\n"
        "first: (-?[0-9]+\\.[0-9]{5}) (-?[0-9]+\\.[0-9]{5}) (-?[0-9]+\\.[0-9]{5}) (-?[0-9]+\\.[0-9]{5})\n"
        "last:  (-?[0-9]+\\.[0-9]{5}) (-?[0-9]+\\.[0-9]{5}) (-?[0-9]+\\.[0-9]{5}) (-?[0-9]+\\.[0-9]{5})\n"
        "sum (-?[0-9]+\\.[0-9]{4})  l2 ([0-9]+\\.[0-9]{4})  mean\\|x\\| ([0-9]+\\.[0-9]{5})\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, lines)) << r.out;

    const auto rows = floats_of(test::read_file_bytes(dir.file("out.f32")));
    ASSERT_EQ(rows.size(), 16u * 64u);  // no header: 16 tokens x 64 values
    const auto want = reference(options.blocks);
    double scale = 0;
    for (double v : want) scale = std::max(scale, std::fabs(v));
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_NEAR(rows[i], want[i], 2e-4 * scale) << i;

    // The printed values and statistics are those of the file's rows.
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(std::stod(m[1 + i]), rows[i], 6e-6);
        EXPECT_NEAR(std::stod(m[5 + i]), rows[rows.size() - 4 + i], 6e-6);
    }
    double sum = 0, sq = 0, ab = 0;
    for (float v : rows) sum += v, sq += double(v) * v, ab += std::fabs(v);
    EXPECT_NEAR(std::stod(m[9]), sum, 6e-5);
    EXPECT_NEAR(std::stod(m[10]), std::sqrt(sq), 6e-5);
    EXPECT_NEAR(std::stod(m[11]), ab / rows.size(), 6e-6);
}

TEST_F(VisionEmbed, WordsAfterTheImage) {
    // Usage with fewer than two words; status 0 and nothing created.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {mmproj}}) {
        auto u = run(args);
        EXPECT_EQ(u.status, 0);
        EXPECT_EQ(u.out, "usage: orvo vision-embed MMPROJ.gguf IMAGE [OUT.f32]\n");
    }
    // "--gpu" fails before the tower runs: no output file, no lines.
    auto gpu = run({mmproj, image, "a.f32", "--gpu"});
    EXPECT_EQ(gpu.status, 1);
    EXPECT_EQ(gpu.err, "error: Unsupported\n");
    EXPECT_EQ(gpu.out, "");
    EXPECT_FALSE(exists(dir.file("a.f32")));
    // Other "--" words are ignored; of two paths only the last is written; "-" is a path.
    auto two = run({mmproj, image, "b.f32", "--fast", "c.f32"});
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_FALSE(exists(dir.file("b.f32")));
    EXPECT_FALSE(exists(dir.file("--fast")));
    EXPECT_TRUE(exists(dir.file("c.f32")));
    auto dash = run({mmproj, image, "-"});
    ASSERT_EQ(dash.status, 0) << dash.err;
    EXPECT_TRUE(exists(dir.file("-")));
    // Without an output path nothing is written.
    auto none = run({mmproj, image, "--x"});
    ASSERT_EQ(none.status, 0) << none.err;
}

TEST_F(VisionEmbed, LayerLimitDumpAndThreads) {
    auto full = run({mmproj, image, "full.f32"});
    ASSERT_EQ(full.status, 0) << full.err;
    const std::string all = test::read_file_bytes(dir.file("full.f32"));

    // No blocks: the pooled, normalised and projected patch embedding.
    auto zero = run({mmproj, image, "zero.f32"}, {"ORVO_VLAYERS=0"});
    ASSERT_EQ(zero.status, 0) << zero.err;
    const auto rows = floats_of(test::read_file_bytes(dir.file("zero.f32")));
    const auto want = reference(0);
    ASSERT_EQ(rows.size(), want.size());
    double scale = 0;
    for (double v : want) scale = std::max(scale, std::fabs(v));
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_NEAR(rows[i], want[i], 2e-4 * scale) << i;
    // A limit above the block count, or a value that is no number, changes nothing.
    for (const char* v : {"ORVO_VLAYERS=100", "ORVO_VLAYERS=abc", "ORVO_VLAYERS=1_0"}) {
        auto r = run({mmproj, image, "lim.f32"}, {v});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(test::read_file_bytes(dir.file("lim.f32")), all) << v;
    }

    // The preprocessed image: 3 x 224 x 224 little-endian floats.
    auto dump = run({mmproj, image}, {"ORVO_DUMP_CHW=chw.f32"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(test::read_file_bytes(dir.file("chw.f32")).size(), 12u * 224u * 224u);

    // One CPU (the pool follows the affinity mask) gives the same bytes as all of them.
    auto one = run({mmproj, image, "one.f32"}, {}, {"/usr/bin/taskset", "-c", "0"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(test::read_file_bytes(dir.file("one.f32")), all);
}

TEST_F(VisionEmbed, Failures) {
    TinyProjectorOptions late = options;
    late.omit_tensors = {"mm.input_projection.weight"};
    test::write_tiny_projector(late, dir.file("late.gguf"));
    TinyProjectorOptions mlp = options;
    mlp.projector_type = "mlp";
    test::write_tiny_projector(mlp, dir.file("mlp.gguf"));
    const std::string png = test::write_test_file(dir, "x.png", std::string("\x89PNG\r\n\x1a\n", 8));

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{dir.file("late.gguf"), image, "o.f32"}, {}, "mmproj is missing tensor mm.input_projection.weight\nerror: MissingTensor\n"},
        {{dir.file("mlp.gguf"), image}, {}, "error: UnsupportedProjector\n"},
        {{dir.file("nope.gguf"), image}, {}, "error: FileNotFound\n"},
        {{mmproj, png}, {}, "error: UnsupportedPlatform\n"},
        {{mmproj, dir.file("nope.jpg")}, {}, "error: FileNotFound\n"},
        {{mmproj, image}, {"ORVO_DUMP_CHW=" + dir.file("no/such/dir/chw.f32")}, "error: FileNotFound\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        auto r = run(c.args, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(exists(dir.file("o.f32")));
    }
    // An output file that cannot be written fails after the lines were printed.
    auto out = run({mmproj, image, dir.file("no/such/dir/o.f32")});
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, "error: FileNotFound\n");
    EXPECT_NE(out.out.find("mean|x|"), std::string::npos);
}

}  // namespace
}  // namespace orvo

// The image paths of the model commands through the real program: `run --image` and `logits
// --image` on a tiny gemma3 model with its projector, the embedding cache they write and read
// under HOME, and what they do without a projector or with an image they cannot read.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_prompt_fixture.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> cache_files(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    return names;
}

unsigned mode_of(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

std::string image_name(const test::VisionModelFiles& f, const std::string& image) {
    return f.cache_name(test::read_file_bytes(image));
}

TEST(ImagePrompt, RunWritesThePrivateCacheFileAndReadsItBack) {
    test::VisionModelFiles f;
    const std::vector<std::string> run = {"run", f.model, "--image", f.image, "-p", "What is it?", "-n", "6", "--temp", "0"};
    auto first = f.orvo(run);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(first.err.starts_with("[image encoded in ")) << first.err;
    EXPECT_NE(first.err.find("[prompt "), std::string::npos);

    // One file named by the image's key and the projector's key: magic, 16 rows of 64 values.
    const auto names = cache_files(f.cache_dir());
    ASSERT_EQ(names, std::vector<std::string>{image_name(f, f.image)});
    const std::string file = f.cache_dir() + "/" + names[0];
    const std::string bytes = test::read_file_bytes(file);
    ASSERT_EQ(bytes.size(), 16u + 16u * 64u * 4u);
    EXPECT_EQ(bytes.substr(0, 8), "OREMB001");
    EXPECT_EQ(bytes.substr(8, 8), std::string("\x10\0\0\0\x40\0\0\0", 8));
    // Private: the folders the engine made are 0700, the file 0600.
    EXPECT_EQ(mode_of(file), 0600u);
    for (const std::string& d : {f.cache_dir(), f.home + "/.orvo/cache", f.home + "/.orvo"}) EXPECT_EQ(mode_of(d), 0700u) << d;
    // The rows are what vision-embed computes for the same projector and image.
    auto embed = f.orvo({"vision-embed", f.mmproj, f.image, "rows.f32"});
    ASSERT_EQ(embed.status, 0) << embed.err;
    EXPECT_EQ(bytes.substr(16), test::read_file_bytes(f.dir.file("rows.f32")));

    // The second run reads the file (same reply, file untouched) and -q hides the image line.
    struct stat before {};
    ::stat(file.c_str(), &before);
    auto again = f.orvo({"run", f.model, "--image", f.image, "-p", "What is it?", "-n", "6", "--temp", "0", "-q"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(again.err, "");
    struct stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(ImagePrompt, CacheContentsAreUsedDamagedFilesReplacedAndTheCacheCanBeOff) {
    test::VisionModelFiles f;
    const std::vector<std::string> logits = {"logits", f.model, "--image", f.image, "-p", "Describe."};
    auto fresh = f.orvo(logits);
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    const std::string file = f.cache_dir() + "/" + image_name(f, f.image);
    const std::string good = test::read_file_bytes(file);
    ASSERT_EQ(good.size(), 4112u);

    // A valid file with other rows is used as it is: the logits change.
    std::string zeros = good.substr(0, 16) + std::string(good.size() - 16, '\0');
    test::write_test_file(f.dir, "z", zeros);
    fs::copy_file(f.dir.file("z"), file, fs::copy_options::overwrite_existing);
    auto from_cache = f.orvo(logits);
    ASSERT_EQ(from_cache.status, 0) << from_cache.err;
    EXPECT_NE(from_cache.out, fresh.out);

    // Damaged files are misses: the image is encoded again and the file replaced.
    struct Damage {
        const char* name;
        std::string bytes;
    };
    std::string rows255 = good;
    rows255[8] = '\xFF';
    // Values that are not finite, at the first and the last place: as written by a damaged
    // disk or a foreign program, never by the encoder.
    auto with_value = [&](size_t index, uint32_t bits) {
        std::string b = good;
        std::memcpy(b.data() + 16 + 4 * index, &bits, 4);
        return b;
    };
    const size_t last = (good.size() - 16) / 4 - 1;
    std::string all_nan = good.substr(0, 16);
    for (size_t i = 0; i <= last; ++i) all_nan += std::string("\x00\x00\xC0\x7F", 4);
    const Damage damaged[] = {
        {"one byte short", good.substr(0, good.size() - 1)},
        {"one byte long", good + "x"},
        {"255 rows", rows255},
        {"other magic", "OREMB002" + good.substr(8)},
        {"all NaN", all_nan},
        {"a NaN first", with_value(0, 0x7FC00000u)},
        {"a negative NaN last", with_value(last, 0xFFC00001u)},
        {"an infinity", with_value(5, 0x7F800000u)},
        {"a negative infinity last", with_value(last, 0xFF800000u)},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.name);
        test::write_test_file(f.dir, "d", d.bytes);
        fs::copy_file(f.dir.file("d"), file, fs::copy_options::overwrite_existing);
        auto r = f.orvo(logits);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, fresh.out);
        EXPECT_TRUE(test::read_file_bytes(file) == good) << "the damaged file was not replaced";
    }

    // Off: --no-image-cache, or ORVO_NO_IMAGE_CACHE set (even empty): nothing written.
    fs::remove_all(f.home + "/.orvo");
    auto off = f.orvo({"logits", f.model, "--image", f.image, "-p", "Describe.", "--no-image-cache"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.out, fresh.out);
    auto env_off = f.orvo(logits, {"ORVO_NO_IMAGE_CACHE="});
    ASSERT_EQ(env_off.status, 0) << env_off.err;
    EXPECT_FALSE(fs::exists(f.home + "/.orvo"));
}

// Projectors of one family share their file name and size (a model and its fine-tune in two
// folders): each gives its own answers through the shared cache, never the other's rows.
TEST(ImagePrompt, ProjectorsOfOneNameAndSizeKeepTheirOwnCacheFiles) {
    test::VisionModelFiles f;
    const std::string other_dir = f.dir.file("tuned");
    fs::create_directory(other_dir);
    const std::string other_model = other_dir + "/m.gguf";
    fs::copy_file(f.model, other_model);
    test::TinyProjectorOptions p;
    p.weight_type = GgufTensorType::F16;
    p.seed = 2;  // other weights, the same layout
    const std::string other_mmproj = other_dir + "/m-mmproj-f16.gguf";
    test::write_tiny_projector(p, other_mmproj);
    ASSERT_EQ(fs::file_size(other_mmproj), fs::file_size(f.mmproj));

    auto logits = [&](const std::string& model, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"logits", model, "--image", f.image, "-p", "Describe."};
        args.insert(args.end(), more.begin(), more.end());
        auto r = f.orvo(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    const std::string own = logits(f.model, {"--no-image-cache"});
    const std::string tuned = logits(other_model, {"--no-image-cache"});
    ASSERT_NE(own, tuned);
    // The first fills the cache; the second finds no file of its own, encodes and stores one.
    EXPECT_EQ(logits(f.model), own);
    EXPECT_EQ(logits(other_model), tuned);
    EXPECT_EQ(cache_files(f.cache_dir()).size(), 2u);
    // Both are read back from their own files.
    EXPECT_EQ(logits(f.model), own);
    EXPECT_EQ(logits(other_model), tuned);
    EXPECT_EQ(cache_files(f.cache_dir()).size(), 2u);
}

TEST(ImagePrompt, WithoutProjectorOrReadableImage) {
    test::VisionModelFiles no_projector(false);
    auto run = no_projector.orvo({"run", no_projector.model, "--image", no_projector.image, "-p", "x"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "--image needs a Gemma 3 / MedGemma model and its mmproj file (--mmproj FILE, or next to the model)\n");
    auto logits = no_projector.orvo({"logits", no_projector.model, "--image", no_projector.image, "-p", "x"});
    EXPECT_EQ(logits.status, 0);
    EXPECT_EQ(logits.err, "--image needs a Gemma 3 / MedGemma model and its mmproj file\n");

    test::VisionModelFiles f;
    const std::string png = test::write_test_file(f.dir, "x.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    struct Case {
        std::string image;
        std::string err;
    };
    const Case cases[] = {
        {png, "error: UnsupportedPlatform\n"},
        {f.dir.file("missing.jpg"), "error: FileNotFound\n"},
        {f.dir.path(), "error: IsDir\n"},
    };
    for (const auto& c : cases) {
        for (const char* word : {"run", "logits"}) {
            SCOPED_TRACE(std::string(word) + " " + c.image);
            auto r = f.orvo({word, f.model, "--image", c.image, "-p", "x"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err);
        }
    }
    EXPECT_TRUE(cache_files(f.cache_dir()).empty());
}

// An image named by a FIFO that nobody writes to is refused at once by its kind, by every
// command that reads an image, instead of waiting forever for a writer. Each run is killed
// after 60 s, so that a command that waits fails the test instead of hanging it.
TEST(ImagePrompt, FifoImagesAreRefusedWithoutWaiting) {
    test::VisionModelFiles f;
    const std::string fifo = f.dir.file("pipe.jpg");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::vector<std::string>> commands = {
        {"image-rgb", fifo, "out.rgb"},
        {"vision-embed", f.mmproj, fifo, "out.f32"},
        {"run", f.model, "--image", fifo, "-p", "x"},
        {"logits", f.model, "--image", fifo, "-p", "x"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        test::RunSpec spec;
        spec.argv = {"/usr/bin/timeout", "-s", "KILL", "60", test::orvo_binary()};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.cwd = f.dir.path();
        spec.env_set = {"HOME=" + f.home};
        const test::ProcessOutcome r = test::run_process(spec);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: NotAFile\n");
    }
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("out.rgb")));
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("out.f32")));
}

// A full-size image (896 pixels, 256 tokens) goes through generation as one pass of its rows.
TEST(ImagePrompt, TwoHundredFiftySixTokenImage) {
    test::VisionModelFiles f;
    test::TinyProjectorOptions p;
    p.image_size = 896;
    p.blocks = 1;
    test::write_tiny_projector(p, f.mmproj);
    auto r = f.orvo({"run", f.model, "--image", f.image, "-p", "x", "-n", "2", "--temp", "0", "-t", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t at = r.err.find("[prompt ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_GT(std::stoul(r.err.substr(at + 8)), 256u + 2u) << r.err;  // 256 image rows, markers and text
    const std::string bytes = test::read_file_bytes(f.cache_dir() + "/" + image_name(f, f.image));
    EXPECT_EQ(bytes.size(), 16u + 256u * 64u * 4u);
}

}  // namespace
}  // namespace orvo

// The on-disk embedding cache: file names, what a read accepts, stores that fail cleanly, and
// pruning to the size cap (sparse files stand in for large ones).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jpeg_fixtures.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/tiny_projector.h"
#include "vision/encoder.h"
#include "vision/image_cache.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

ImageKey key_of(uint8_t last) {
    ImageKey k;
    k.bytes[15] = last;
    return k;
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> s;
    for (const auto& e : fs::directory_iterator(dir)) s.insert(e.path().filename().string());
    return s;
}

TEST(ImageCache, NamesAndPaths) {
    EXPECT_EQ(image_cache_dir("/home/u"), "/home/u/.orvo/cache/images");
    auto p = image_cache_path("/c", key_of(0x1f), 0xab);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, "/c/0000000000000000000000000000001f-00000000000000ab.emb");
    EXPECT_EQ(image_cache_path("/c/", key_of(1), 1)->substr(0, 4), "/c//");  // a "/" is always added
    EXPECT_FALSE(image_cache_path("", key_of(1), 1));                         // cache off
    EXPECT_TRUE(image_cache_path(std::string(512 - 54, 'd'), key_of(1), 1));  // 512 bytes in all
    EXPECT_FALSE(image_cache_path(std::string(512 - 53, 'd'), key_of(1), 1));
}

TEST(ImageCache, StoreThenReadAndWhatAReadRefuses) {
    test::TempDir dir;
    std::vector<float> rows(3 * 4);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i) * 0.5f - 1.0f;
    store_cached_embedding(dir.path(), key_of(1), 7, rows, 3, 4);
    const std::string path = *image_cache_path(dir.path(), key_of(1), 7);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{fs::path(path).filename().string()}));  // no temporary left
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 16 + 48);
    EXPECT_EQ(read_cached_embedding(path, 3, 4), rows);
    // Another shape, a missing file, a link, a FIFO (never blocks), a directory: misses.
    EXPECT_FALSE(read_cached_embedding(path, 4, 3));
    EXPECT_FALSE(read_cached_embedding(path, 3, 5));
    EXPECT_FALSE(read_cached_embedding(dir.file("none.emb"), 3, 4));
    ASSERT_EQ(::symlink(path.c_str(), dir.file("link.emb").c_str()), 0);
    EXPECT_FALSE(read_cached_embedding(dir.file("link.emb"), 3, 4));
    ASSERT_EQ(::mkfifo(dir.file("fifo.emb").c_str(), 0600), 0);
    EXPECT_FALSE(read_cached_embedding(dir.file("fifo.emb"), 3, 4));
    EXPECT_FALSE(read_cached_embedding(dir.path(), 3, 4));
}

TEST(ImageCache, FailedStoresLeaveNothingBehind) {
    test::TempDir dir;
    const std::vector<float> rows(8, 1.0f);
    // The final name is taken by a directory: the rename fails, the directory stays, no
    // temporary remains.
    const std::string path = *image_cache_path(dir.path(), key_of(2), 9);
    fs::create_directory(path);
    store_cached_embedding(dir.path(), key_of(2), 9, rows, 2, 4);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(names_in(dir.path()).size(), 1u);
    // Rows that are not finite would never be read back: they are not stored.
    std::vector<float> nan_rows = rows;
    nan_rows[7] = std::numeric_limits<float>::quiet_NaN();
    store_cached_embedding(dir.path(), key_of(4), 9, nan_rows, 2, 4);
    EXPECT_EQ(names_in(dir.path()).size(), 1u);
    // The cache folder is a file: nothing can be created, nothing happens.
    const std::string file = test::write_test_file(dir, "plain", "x");
    store_cached_embedding(file, key_of(3), 9, rows, 2, 4);
    EXPECT_EQ(test::read_file_bytes(file), "x");
}

// A sparse file of `size` bytes whose modification time is `age` seconds in the past.
void make_file(const std::string& path, off_t size, int age) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(ImageCache, PruneOldestFirstDownToTheCap) {
    constexpr off_t MiB = 1 << 20;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::pair<off_t, int>>> files;  // name, (size, age)
        std::set<std::string> left;
    };
    const std::vector<Case> cases = {
        // The store itself adds 32 bytes to a directory that was exactly at the cap.
        {"at the cap before the store", {{"a.emb", {128 * MiB, 30}}, {"b.emb", {128 * MiB - 32, 20}}}, {"a.emb", "b.emb"}},
        {"over the cap after the store", {{"a.emb", {128 * MiB, 30}}, {"b.emb", {128 * MiB - 31, 20}}}, {"b.emb"}},
        {"one byte over: the oldest goes",
         {{"new.emb", {128 * MiB, 10}}, {"old.emb", {128 * MiB + 1, 30}}, {"mid.emb", {1, 20}}},
         {"new.emb", "mid.emb"}},
        {"several old files go",
         {{"1.emb", {100 * MiB, 50}}, {"2.emb", {100 * MiB, 40}}, {"3.emb", {100 * MiB, 30}}, {"4.emb", {100 * MiB, 20}}},
         {"3.emb", "4.emb"}},
        // Temporaries, other extensions and long names are neither counted nor deleted.
        {"other entries stay",
         {{"x.emb.123.part", {300 * MiB, 90}}, {"x.bin", {300 * MiB, 90}}, {std::string(77, 'n') + ".emb", {300 * MiB, 90}},
          {"ok.emb", {1, 5}}},
         {"x.emb.123.part", "x.bin", std::string(77, 'n') + ".emb", "ok.emb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        for (const auto& [name, f] : c.files) make_file(dir.file(name), f.first, f.second);
        store_cached_embedding(dir.path(), key_of(9), 1, std::vector<float>(4, 0.0f), 1, 4);  // prunes after storing
        std::set<std::string> left = names_in(dir.path());
        left.erase(fs::path(*image_cache_path(dir.path(), key_of(9), 1)).filename().string());
        EXPECT_EQ(left, c.left);
    }
    // Called directly on exactly 256 MiB: nothing is deleted; a folder named *.emb and a link
    // are not counted.
    test::TempDir dir;
    make_file(dir.file("a.emb"), 200 * MiB, 30);
    make_file(dir.file("b.emb"), 56 * MiB, 20);
    fs::create_directory(dir.file("d.emb"));
    ASSERT_EQ(::symlink(dir.file("a.emb").c_str(), dir.file("l.emb").c_str()), 0);
    prune_image_cache(dir.path());
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.emb", "b.emb", "d.emb", "l.emb"}));
    make_file(dir.file("c.emb"), 1, 10);
    prune_image_cache(dir.path());
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"b.emb", "c.emb", "d.emb", "l.emb"}));
}

// A store killed between creating its temporary file and renaming it leaves the temporary
// behind. The folder's first listing (at the first store) deletes the stores' temporaries
// that have not changed for ten minutes; younger ones may belong to a store running now in
// another process, and other names are not the cache's.
TEST(ImageCache, StaleTemporariesGoAtTheFirstListing) {
    test::TempDir dir;
    const std::string emb = fs::path(*image_cache_path(dir.path(), key_of(5), 3)).filename().string();
    const int stale = static_cast<int>(kStaleTemporarySeconds);
    struct Case {
        std::string name;
        int age;  // seconds; -1: a directory of that name, -2: a link to an old file
        bool removed;
    };
    const std::vector<Case> cases = {
        {emb + ".0123456789abcdef.part", 3600, true},           // an hour old
        {emb + ".fedcba9876543210.part", stale + 60, true},      // just past the age
        {emb + ".00000000000000ff.part", 0, false},              // being written now
        {emb + ".1111111111111111.part", stale - 60, false},     // not old enough
        {emb + ".2222222222222222.part", -1, false},             // a directory
        {emb + ".3333333333333333.part", -2, false},             // a link: neither it nor its target goes
        {emb + ".0123456789ABCDEF.part", 3600, false},           // not a name the cache writes
        {emb + ".123.part", 3600, false},
        {"x.bin.0123456789abcdef.part", 3600, false},
        {"notes.part", 3600, false},
    };
    make_file(dir.file("target"), 10, 3600);
    for (const auto& c : cases) {
        if (c.age == -1) fs::create_directory(dir.file(c.name));
        else if (c.age == -2) ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file(c.name).c_str()), 0);
        else make_file(dir.file(c.name), 0, c.age);
    }
    ImageCacheTotal total;
    store_cached_embedding(dir.path(), key_of(6), 3, std::vector<float>(4, 0.5f), 1, 4, total);
    ASSERT_TRUE(total.bytes.has_value());  // listed
    EXPECT_EQ(*total.bytes, 32u);          // temporaries are not counted
    const std::set<std::string> left = names_in(dir.path());
    for (const auto& c : cases) EXPECT_EQ(left.count(c.name), c.removed ? 0u : 1u) << c.name;
    EXPECT_EQ(left.count("target"), 1u);
}

// An encoder keeps the size of its cache folder: it lists the folder at its first store, then
// adds each store's size, and lists (and prunes, oldest first) only once that total passes the
// cap. Files another process adds meanwhile are counted from that listing on.
TEST(ImageCache, EncoderKeepsTheFolderSizeBetweenStores) {
    constexpr off_t kFile = 16 + 16 * 64 * 4;  // one image of the tiny projector
    constexpr off_t kCap = 256 << 20;
    test::TempDir dir;
    const std::string cache = dir.file("cache");
    ::mkdir(cache.c_str(), 0700);
    test::write_tiny_projector(test::TinyProjectorOptions{}, dir.file("p-mmproj.gguf"));
    auto enc = vision_encoder_init(IoContext{}, dir.file("p-mmproj.gguf"), nullptr);
    ASSERT_TRUE(enc.has_value());
    (*enc)->set_cache_dir(cache);
    const std::string jpeg = test::read_file_bytes(test::make_jpeg(dir, "x.jpg", test::test_picture(30, 20, false), 30, 20, {}));
    std::set<std::string> stored;
    auto store = [&](int n) {
        // The same picture with other bytes: a comment segment after the start of image.
        const std::string text = "copy " + std::to_string(n);
        const std::string bytes = jpeg.substr(0, 2) + test::jpeg_marker(0xFE, text) + jpeg.substr(2);
        const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ASSERT_TRUE((*enc)->embed_image(span).has_value());
        stored.insert(fs::path(*image_cache_path(cache, image_key(span), test::projector_file_key(dir.file("p-mmproj.gguf"))))
                          .filename()
                          .string());
    };
    auto expect_left = [&](std::set<std::string> others) {
        for (const auto& n : stored) others.insert(n);
        EXPECT_EQ(names_in(cache), others);
    };

    // A large folder three images below the cap; the first store lists it: room for two more.
    make_file(cache + "/old.emb", kCap - 3 * kFile, 100);
    store(1);
    expect_left({"old.emb"});
    // Another process adds an older file. The kept total does not see it: no listing, nothing
    // deleted while the total stays within the cap, also exactly at it.
    make_file(cache + "/other.emb", 10 * kFile, 200);
    store(2);
    store(3);
    expect_left({"old.emb", "other.emb"});
    // One image past the cap: the folder is listed and the oldest files go until it fits.
    store(4);
    expect_left({});
    EXPECT_EQ(stored.size(), 4u);
}

}  // namespace
}  // namespace orvo

// Whole-file reads of pack members.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "radiograph/pack_files.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace orvo {
namespace {

// The limit is inclusive; the length comes from the file system before anything is read.
TEST(PackFiles, LimitIsInclusive) {
    test::TempDir dir;
    const std::string path = test::write_test_file(dir, "f", "abcdef");
    auto whole = read_pack_file(path, 6);
    ASSERT_TRUE(whole);
    EXPECT_EQ(as_text(*whole), "abcdef");
    EXPECT_EQ(read_pack_file(path, 5).error(), EngineError::InputTooLarge);
    EXPECT_EQ(read_pack_file(dir.file("missing"), 6).error(), EngineError::FileNotFound);
    EXPECT_EQ(read_pack_file(dir.file("f/x"), 6).error(), EngineError::NotDir);
}

// A file that holds fewer bytes than its length says (sysfs files report 4096 bytes and hold a
// line) is UnexpectedEof, never a short buffer handed on as the whole file.
TEST(PackFiles, ShorterThanItsLengthIsUnexpectedEof) {
    const std::string path = "/sys/kernel/mm/transparent_hugepage/enabled";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size != 4096) GTEST_SKIP() << "no sysfs file of length 4096";
    EXPECT_EQ(read_pack_file(path, 65536).error(), EngineError::UnexpectedEof);
}

// Existence is asked without opening: a FIFO with no writer answers at once. Reading it is
// refused by its kind, without waiting for a writer; a NUL in a path is refused, never cut.
TEST(PackFiles, ExistenceOfAFifo) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("p").c_str(), 0644), 0);
    EXPECT_EQ(path_exists(dir.file("p")), true);
    EXPECT_EQ(path_exists(dir.file("q")), false);
    EXPECT_EQ(path_exists(dir.file("p/x")).error(), EngineError::NotDir);
    EXPECT_EQ(read_pack_file(dir.file("p"), 10).error(), EngineError::NotAFile);
    const std::string cut = dir.file("p") + std::string("\0x", 2);
    EXPECT_EQ(path_exists(cut).error(), EngineError::BadPathName);
    EXPECT_EQ(read_pack_file(test::write_test_file(dir, "f", "abc") + std::string("\0", 1), 10).error(),
              EngineError::BadPathName);
}

}  // namespace
}  // namespace orvo

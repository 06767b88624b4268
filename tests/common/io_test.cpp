// The I/O layer's rules for paths and files named from outside: a NUL byte in a path is
// refused by every file operation (never cut), and the bounded reader takes only regular
// files below the caller's cap, refusing the rest before reading.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/io.h"
#include "support/file_bytes.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// "victim.txt" followed by a NUL and more: cut at the NUL it would name victim.txt, which
// holds "precious" and must come out of every call unchanged (and nothing else appears).
TEST(IoPaths, NulBytesAreRefusedByEveryFileOperation) {
    test::TempDir dir;
    const std::string victim = test::write_test_file(dir, "victim.txt", "precious", 0755);
    const std::string nul = victim + "\0/x"s;
    const std::string nul_end = victim + "\0"s;
    ASSERT_EQ(nul.size(), victim.size() + 3);
    IoContext io;

    struct Case {
        const char* what;
        std::function<Status()> call;
    };
    auto status_of = [](auto r) -> Status {
        if (r) return {};
        return fail(r.error());
    };
    const Case cases[] = {
        {"read_file", [&] { return status_of(io.read_file(nul_end)); }},
        {"read_regular_file", [&] { return status_of(io.read_regular_file(nul_end, 100)); }},
        {"map_file", [&] { return status_of(io.map_file(nul_end)); }},
        {"write_whole_file", [&] { return io.write_whole_file(nul_end, "overwritten"); }},
        {"write_whole_file below", [&] { return io.write_whole_file(nul, "overwritten"); }},
        {"write_file_atomic", [&] { return io.write_file_atomic(nul_end, "overwritten"); }},
        {"make_dirs", [&] { return io.make_dirs(dir.file("made\0/x"s)); }},
        {"list_dir", [&] { return status_of(io.list_dir(dir.path() + "\0/x"s)); }},
        {"remove_file", [&] { return io.remove_file(nul_end); }},
        {"spawn", [&] { return status_of(io.spawn({"/bin/rm", nul_end})); }},
        {"spawn_detached", [&] { return status_of(io.spawn_detached({"/bin/rm", nul_end})); }},
    };
    for (const Case& c : cases) {
        Status s = c.call();
        ASSERT_FALSE(s.has_value()) << c.what;
        EXPECT_EQ(s.error(), EngineError::BadPathName) << c.what;
    }
    // The predicates answer no, though the cut path names an executable file.
    EXPECT_FALSE(io.file_exists(nul_end));
    EXPECT_FALSE(io.is_executable(nul_end));
    EXPECT_TRUE(io.file_exists(victim));
    EXPECT_TRUE(check_path(victim).has_value());
    EXPECT_EQ(check_path(nul).error(), EngineError::BadPathName);

    EXPECT_EQ(test::read_all(victim), "precious");
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);  // no "made", no temporary file left beside the victim
}

// What the bounded reader accepts and what it refuses, by kind and by size.
TEST(IoPaths, BoundedReaderTakesRegularFilesUpToTheCap) {
    test::TempDir dir;
    const std::string six = test::write_test_file(dir, "six", "abcdef");
    const std::string empty = test::write_test_file(dir, "empty", "");
    // Sparse: 1 GiB of length costs no disk and, refused by its size, no memory.
    const std::string huge = dir.file("huge");
    test::write_test_file(dir, "huge", "x");
    fs::resize_file(huge, 1ull << 30);
    IoContext io;

    struct Case {
        const char* what;
        std::string path;
        uint64_t limit;
        std::string bytes;  // expected content when `error` is none
        std::optional<EngineError> error;
    };
    const Case cases[] = {
        {"below the cap", six, 7, "abcdef", {}},
        {"at the cap (inclusive)", six, 6, "abcdef", {}},
        {"one byte above", six, 5, "", EngineError::InputFileTooLarge},
        {"empty file", empty, 0, "", {}},
        {"sparse 1 GiB above 16 MiB", huge, 16u << 20, "", EngineError::InputFileTooLarge},
        {"missing", dir.file("missing"), 10, "", EngineError::FileNotFound},
        {"under a file", six + "/x", 10, "", EngineError::NotDir},
        {"directory", dir.path(), 10, "", EngineError::IsDir},
        {"character device", "/dev/null", 10, "", EngineError::NotAFile},
    };
    for (const Case& c : cases) {
        auto r = io.read_regular_file(c.path, c.limit);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.what;
            EXPECT_EQ(r.error(), *c.error) << c.what;
        } else {
            ASSERT_TRUE(r.has_value()) << c.what << ": " << error_name(r.error());
            EXPECT_EQ(as_text(*r), c.bytes) << c.what;
        }
    }
}

// A file holding fewer bytes than its length says (sysfs files report 4096 bytes and hold a
// line): handed on short, or UnexpectedEof, as the caller asks.
TEST(IoPaths, BoundedReaderOnAFileShorterThanItsLength) {
    const std::string path = "/sys/kernel/mm/transparent_hugepage/enabled";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size != 4096) GTEST_SKIP() << "no sysfs file of length 4096";
    IoContext io;
    auto kept = io.read_regular_file(path, 65536, ShortFile::Keep);
    ASSERT_TRUE(kept.has_value());
    EXPECT_GT(kept->size(), 0u);
    EXPECT_LT(kept->size(), 4096u);
    EXPECT_EQ(io.read_regular_file(path, 65536, ShortFile::Fail).error(), EngineError::UnexpectedEof);
}

}  // namespace
}  // namespace orvo

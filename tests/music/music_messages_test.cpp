// The command's own message texts: the load-error line, the error line and the usage text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "common/writer.h"
#include "music/music_command.h"

namespace orvo {
namespace {

TEST(MusicMessages, LoadErrorLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "cannot load : FileNotFound\n"},
        {"a:b\nc.gguf", "cannot load a:b\nc.gguf: FileNotFound\n"},
    };
    for (const auto& [path, want] : cases) {
        std::string sink;
        Writer w(&sink);
        ASSERT_TRUE(print_load_error(w, path, "FileNotFound").has_value());
        EXPECT_EQ(sink, want);
    }
}

TEST(MusicMessages, LoadErrorStopsAtTheFirstFailedWrite) {
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        Writer w(fd, 16);  // "cannot load " fits the buffer; the path forces a write that fails
        auto s = print_load_error(w, std::string(40, 'p'), "BadMagic");
        EXPECT_FALSE(s.has_value());  // the writer's error (no space left on /dev/full)
    }
    ::close(fd);
}

TEST(MusicMessages, ErrorLineAndUsage) {
    std::string sink;
    Writer w(&sink);
    ASSERT_TRUE(print_music_error(w, "--tokens needs a whole number").has_value());
    EXPECT_EQ(sink, "error: --tokens needs a whole number\n");
    EXPECT_EQ(kMusicUsage.size(), 603u);
    EXPECT_NE(kMusicUsage.find("[--cpu]        one JSON request"), std::string_view::npos);
}

}  // namespace
}  // namespace orvo

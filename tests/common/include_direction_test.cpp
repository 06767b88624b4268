// The engine's folders include downwards only: common includes nothing else of the engine, and
// the command line, the top of the stack, is included by nobody below it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace orvo {
namespace {

namespace fs = std::filesystem;

TEST(IncludeDirection, CommonIncludesOnlyCommonAndNothingIncludesCli) {
    const fs::path src = fs::path(ORVO_SOURCE_DIR) / "src";
    const std::regex include_line("^\\s*#\\s*include\\s*\"([a-z_]+)/");
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        if (!e.is_regular_file()) continue;
        const std::string ext = e.path().extension().string();
        if (ext != ".h" && ext != ".cpp") continue;
        const std::string folder = fs::relative(e.path(), src).begin()->string();
        std::ifstream in(e.path());
        ++files;
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (!std::regex_search(line, m, include_line)) continue;
            const std::string target = m[1].str();
            if (folder == "common") {
                EXPECT_EQ(target, "common") << e.path() << ": " << line;
            }
            if (target == "cli") {
                EXPECT_EQ(folder, "cli") << e.path() << ": " << line;
            }
        }
    }
    EXPECT_GT(files, 50u);
}

}  // namespace
}  // namespace orvo

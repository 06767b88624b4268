#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "support/paths.h"

namespace orvo {
namespace {

// The engine is built for baseline x86-64: no VEX/EVEX-encoded instruction (AVX and later)
// may appear anywhere in its code (the engine library beside the built program).
TEST(BaselineIsa, EngineHasNoAvxInstructions) {
    if (std::system("command -v objdump >/dev/null 2>&1") != 0) GTEST_SKIP() << "objdump not installed";
    const std::string bin = test::orvo_binary();
    const std::string lib = bin.substr(0, bin.rfind('/') + 1) + "liborvo_engine.a";
    const std::string cmd = "objdump -d --no-show-raw-insn '" + lib + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // mnemonic column after the address: "  4011d0:\tvpxor  %xmm0,..."
    const std::regex vex(R"(:\s+(v[a-z0-9]+)\s)");
    char line[4096];
    uint64_t lines = 0, bad = 0;
    std::string first;
    while (std::fgets(line, sizeof line, p)) {
        ++lines;
        const std::string s(line);
        std::smatch m;
        const bool wide = s.find("%ymm") != std::string::npos || s.find("%zmm") != std::string::npos;
        const bool v = std::regex_search(s, m, vex) && m[1] != "verr" && m[1] != "verw";
        if (wide || v) {
            if (bad++ == 0) first = s;
        }
    }
    pclose(p);
    EXPECT_GT(lines, 10000u);
    EXPECT_EQ(bad, 0u) << "first: " << first;
}

}  // namespace
}  // namespace orvo

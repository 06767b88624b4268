// Every fuzz target over its seeds and over the inputs kept from earlier findings
// (tests/fuzz/regressions/<target>/): each must come back normally. Under the sanitizer build
// this replays the findings with the checks that caught them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "seeds.h"
#include "support/temp_dir.h"
#include "targets.h"

namespace orvo::fuzz {
namespace {

struct Target {
    const char* name;
    FuzzFunction run;
};

constexpr Target kTargets[] = {
    {"gguf_model", gguf_model},       {"jpeg_image", jpeg_image}, {"http_request", http_request},
    {"chat_body", chat_body},         {"app_body", app_body},     {"midi_file", midi_file},
    {"link_frames", link_frames},     {"link_session", link_session}, {"maths_request", maths_request},
    {"pack_manifest", pack_manifest},
};

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    if (!std::filesystem::is_directory(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

void run_file(const Target& t, const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(path.string());
    EXPECT_EQ(t.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
}

TEST(FuzzReplay, SeedsAndFindings) {
    test::TempDir dir;
    ASSERT_TRUE(write_seeds(dir.path()));
    // The link session's worker serves the model written with the seeds.
    ::setenv("ORVO_FUZZ_LINK_MODEL", (dir.path() + "/link-worker-model.gguf").c_str(), 1);
    const std::filesystem::path findings = std::filesystem::path(ORVO_SOURCE_DIR) / "tests/fuzz/regressions";
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.name);
        const auto seeds = files_in(std::filesystem::path(dir.path()) / t.name);
        EXPECT_FALSE(seeds.empty());
        for (const auto& f : seeds) run_file(t, f);
        for (const auto& f : files_in(findings / t.name)) run_file(t, f);
        // The empty input and single bytes.
        EXPECT_EQ(t.run(nullptr, 0), 0);
        for (uint8_t b : {0, 1, 2, 0xFF}) EXPECT_EQ(t.run(&b, 1), 0);
    }
}

}  // namespace
}  // namespace orvo::fuzz

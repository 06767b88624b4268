// The embedded page in headless Chromium (driven by tests/app/page/page_test.mjs) against an
// in-process app server with scripted models and a stub download client. Skipped when
// Chromium, node or the driver library is missing. Leaves screenshots under the build tree
// (artifacts/app-page.png, artifacts/app-page-dark.png).
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app_fixture.h"
#include "support/gguf_writer.h"
#include "support/paths.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

// Half-finishes a_model.gguf until the go file exists; fails b.gguf; finishes anything else.
constexpr const char* kStubCurl = R"sh(#!/bin/sh
d="${0%/*}/.."
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    -o) out="$2"; shift 2;;
    *) shift;;
  esac
done
case "$out" in
  */b.gguf.part) exit 22;;
  */a_model.gguf.part)
    head -c 500000 /dev/zero > "$out"
    while [ ! -e "$d/go" ]; do sleep 0.05; done
    head -c 1000000 /dev/zero > "$out";;
  *) printf 'GGUF' > "$out";;
esac
)sh";

TEST(AppPage, InChromium) {
    const std::string driver_dir = std::string(ORVO_SOURCE_DIR) + "/tests/app/page";
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    if (!fs::exists(driver_dir + "/node_modules/playwright-core")) GTEST_SKIP() << "playwright-core is not installed";

    TempDir home;
    const std::string models = home.file("models");
    fs::create_directories(models);
    GgufWriter().str("general.architecture", "llama").write(models + "/tiny.gguf");
    GgufWriter().str("general.architecture", "clip").write(models + "/vision-mmproj.gguf");
    write_test_file(home, "bin/curl", kStubCurl, 0755);
    // The download children find the stub first (and never the network).
    const char* old_path = std::getenv("PATH");
    std::string saved = old_path ? old_path : "/usr/bin:/bin";
    ::setenv("PATH", (home.file("bin") + ":" + saved).c_str(), 1);

    LoaderScript script;
    script.reply_pieces = {"<think>", "\n\n", "</think>", "\n\n", "Hello", " world", ".\n", "```py\n", "print(1)\n", "```"};
    {
        AppServer server(models, home.path(), script);
        const std::string out_dir = fs::path(orvo_binary()).parent_path().string() + "/artifacts";
        auto r = run_process({.argv = {"/usr/bin/node", driver_dir + "/page_test.mjs", std::to_string(server.port()),
                                       out_dir, home.file("go")}});
        EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
        EXPECT_TRUE(fs::exists(out_dir + "/app-page.png"));
    }
    ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace orvo::test

// The model library's rules: display names, the state reply, importing a file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "library.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace orvo::desktop {
namespace {

namespace fs = std::filesystem;
using orvo::test::read_all;
using orvo::test::TempDir;

// One row: a file name and the name shown for it.
struct NameCase {
    const char* file;
    const char* shown;
};

// As the rows show, a final ".gguf" is removed, then one last "-" or "_" suffix of a quantization
// form, and the remaining separators become spaces.
TEST(ModelDisplayName, Table) {
    const NameCase cases[] = {
        {"Llama-3.2-3B-Instruct-Q4_K_M.gguf", "Llama 3.2 3B Instruct"},
        {"Qwen3-8B-IQ4_XS.gguf", "Qwen3 8B"},
        {"gemma-3-4b-it-bf16.GGUF", "gemma 3 4b it"},      // both endings case-insensitive
        {"mistral-7b-q8_0-f16.gguf", "mistral 7b q8 0"},   // only the last suffix goes
        {"No model loaded", "No model loaded"},
        {"tiny-qwen2-q8_0.gguf", "tiny qwen2"},
        {"phi_2_F32.gguf", "phi 2"},                       // "_" before the suffix counts too
        {"model.gguf.bak", "model.gguf.bak"},              // ".gguf" only at the end
        {"Q4_0.gguf", "Q4 0"},                             // a suffix needs its separator
        {"a-Q4.gguf", "a"},
        {"a-Qx.gguf", "a Qx"},
        {"", ""},
    };
    for (const NameCase& c : cases) EXPECT_EQ(model_display_name(c.file), c.shown) << c.file;
}

// Only objects whose name is a string become entries, and only a projector flag of exactly true
// hides one.
TEST(LibraryEntries, ProjectorsAndOddEntriesAreLeftOut) {
    json state = json::parse(R"({"models":[
        {"name":"a.gguf","projector":false},
        {"name":"mmproj-a.gguf","projector":true},
        {"name":"b-Q8_0.gguf"},
        {"name":7},
        "c.gguf",
        {"projector":false},
        {"name":"d.gguf","projector":"yes"}
    ]})");
    // Each entry keeps the file name as id and its display name as text, in the order of the list.
    auto entries = library_entries(state);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].id, "a.gguf");
    EXPECT_EQ(entries[0].text, "a");
    EXPECT_EQ(entries[1].id, "b-Q8_0.gguf");
    EXPECT_EQ(entries[1].text, "b");
    EXPECT_EQ(entries[2].id, "d.gguf");  // a projector flag that is not true does not hide it
    // A state without a models list gives no entries, not an exception.
    for (const char* odd : {R"({})", R"({"models":{}})", R"([])", R"({"models":null})"})
        EXPECT_TRUE(library_entries(json::parse(odd)).empty()) << odd;
}

TEST(LoadedModelText, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"loaded":"Qwen3-8B-IQ4_XS.gguf"})", "Qwen3 8B"},
        {R"({"loaded":""})", "No model loaded"},  // the engine's word for none
        {R"({"loaded":null})", "No model loaded"},
        {R"({})", "No model loaded"},
        {R"({"loaded":3})", "No model loaded"},
        {R"([1])", "No model loaded"},
    };
    // Only a non-empty string counts as a loaded model; every other value shows the engine's text
    // for none.
    for (auto [state, shown] : cases) EXPECT_EQ(loaded_model_text(json::parse(state)), shown) << state;
}

// Binary mode writes the bytes unchanged; parent folders are created first.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Names in the folder other than `keep`.
std::vector<std::string> names_in(const fs::path& dir) {
    // Sorted, so that comparisons against expected vectors do not depend on the order the
    // directory yields.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Each test gets its own TempDir, with models as the library and outside as the place where chosen
// files live.
class Import : public ::testing::Test {
protected:
    TempDir dir;
    fs::path models = fs::path(dir.path()) / "models";
    fs::path outside = fs::path(dir.path()) / "outside";
    void SetUp() override {
        fs::create_directories(models);
        fs::create_directories(outside);
    }
    // Returns "" when the import succeeds, or else the exception's text.
    std::string failure(const fs::path& chosen) {
        try {
            import_model_file(chosen, models);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(Import, CopiesANewModelWithoutLeavingATemporaryFile) {
    write(outside / "m.gguf", "GGUF model bytes");
    fs::create_directories(outside / "sub");
    ::chmod((outside / "m.gguf").c_str(), 0640);
    // A path with "sub/.." still lands in the library under its plain file name.
    EXPECT_EQ(failure(outside / "sub/../m.gguf"), "");
    EXPECT_EQ(read_all(models / "m.gguf"), "GGUF model bytes");
    // Only the final file is present, so no temporary name was left behind.
    EXPECT_EQ(names_in(models), std::vector<std::string>{"m.gguf"});
    struct stat st{};
    ASSERT_EQ(::stat((models / "m.gguf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // a plain copy keeps the source's mode
}

TEST_F(Import, Refusals) {
    write(outside / "model.GGUF", "x");
    write(outside / "notes.txt", "x");
    write(outside / "b.gguf", "new");
    write(models / "b.gguf", "old");
    // The import check is case-sensitive, unlike display names, which also accept ".GGUF".
    EXPECT_EQ(failure(outside / "model.GGUF"), "Choose a compatible model file");  // case matters
    EXPECT_EQ(failure(outside / "notes.txt"), "Choose a compatible model file");
    EXPECT_EQ(failure(outside / "b.gguf"), "A model with that filename already exists");
    // For a missing file, the message carries the system's error text.
    EXPECT_NE(failure(outside / "missing.gguf").find("No such file or directory"), std::string::npos);
    // Nothing was touched.
    EXPECT_EQ(read_all(outside / "b.gguf"), "new");
    EXPECT_EQ(read_all(models / "b.gguf"), "old");
    EXPECT_EQ(names_in(models), std::vector<std::string>{"b.gguf"});
}

TEST_F(Import, AFileAlreadyInTheLibraryIsKept) {
    write(models / "here.gguf", "same");
    // A file that already sits in models imports without error and is not copied again.
    EXPECT_EQ(failure(models / "here.gguf"), "");
    // Also through a symbolic link elsewhere: the same file, not a second copy.
    fs::create_symlink(models / "here.gguf", outside / "here.gguf");
    EXPECT_EQ(failure(outside / "here.gguf"), "");
    EXPECT_EQ(names_in(models), std::vector<std::string>{"here.gguf"});
}

TEST_F(Import, AFailedCopyLeavesNothingBehind) {
    // The name passes the checks, but a folder cannot be copied, and the library stays empty.
    fs::create_directories(outside / "folder.gguf");  // canonical, ends in .gguf, cannot be copied
    EXPECT_NE(failure(outside / "folder.gguf"), "");
    EXPECT_TRUE(names_in(models).empty());
}

}  // namespace
}  // namespace orvo::desktop

// The embedded Python backend: it compiles, and with stand-ins for the outside music packages
// it serves JSON lines (progress, replies, failures) and checks its arguments as documented.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "midi_bytes.h"
#include "music/backend_script.h"
#include "support/paths.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

// Minimal stand-ins for the calls the backend makes. The model loader prints to standard
// output, which the backend must keep off its JSON lines.
void write_fake_packages(const test::TempDir& dir) {
    test::write_test_file(dir, "py/aria/__init__.py", "");
    test::write_test_file(dir, "py/aria/run.py", R"(
def _load_inference_model_mlx(path, config, strict=True):
    print("loading", path, config, strict)
    return {"config": config, "strict": strict}

def _get_prompt(path, prompt_duration_s):
    return list(range(prompt_duration_s * 10))
)");
    test::write_test_file(dir, "py/aria/inference/__init__.py", "");
    test::write_test_file(dir, "py/aria/inference/sample_mlx.py", R"(
def tqdm(iterable, **kwargs):
    return iterable

def sample_batch(model, tokenizer, prompt, n, tokens, temp, min_p):
    assert n == 1 and min_p == 0.035 and not model["strict"]
    out = list(prompt)
    for i in tqdm(range(tokens)):
        out.append(i)
    return [out]
)");
    test::write_test_file(dir, "py/ariautils/__init__.py", "");
    test::write_test_file(dir, "py/ariautils/tokenizer.py", R"(
class _Midi:
    def __init__(self, ids):
        self.ids = ids
    def save(self, filename=None, file=None):
        data = str(len(self.ids)).encode()
        if file is not None:
            file.write(data)
            return
        with open(filename, "wb") as f:
            f.write(data)

class _Seq:
    def __init__(self, ids):
        self.ids = ids
    def to_midi(self):
        return _Midi(self.ids)

class AbsTokenizer:
    def detokenize(self, ids):
        return _Seq(ids)
)");
    test::write_test_file(dir, "py/mido/__init__.py", R"(
class MidiFile:
    def __init__(self, path):
        with open(path) as f:
            self.length = float(f.read())
)");
}

class PythonBackend : public ::testing::Test {
protected:
    void SetUp() override {
        // The backend runs under a real interpreter, so when python3 is not on the path every test
        // here is skipped instead of failing.
        if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
        write_fake_packages(dir);
        test::write_test_file(dir, "in.mid", "2.5");  // the stand-in MidiFile reads its length
        test::write_test_file(dir, "ck.safetensors", "");
    }
    test::ProcessOutcome run(std::vector<std::string> args, const std::string& input = "") {
        test::RunSpec spec;
        // Every run goes through the orvo binary's music command with python3 as the interpreter,
        // and each test's own arguments are appended after these.
        spec.argv = {test::orvo_binary(), "music", "--python", "python3"};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.env_set = {"PYTHONPATH=" + dir.file("py"), "PYTHONDONTWRITEBYTECODE=1"};
        // Relative paths such as in.mid, out and ck.safetensors resolve against the temporary
        // directory.
        spec.cwd = dir.path();
        spec.input = input;
        return test::run_process(spec);
    }
    test::TempDir dir;
};

TEST_F(PythonBackend, ScriptCompiles) {
    const std::string script = test::write_test_file(dir, "backend.py", std::string(kMusicBackendScript));
    test::RunSpec spec;
    // The script path reaches the shell as $0, so it is never spliced into the command text.
    spec.argv = {"/bin/sh", "-c", "python3 -m py_compile \"$0\"", script};
    // PYTHONPYCACHEPREFIX sends the compiled file into a cache folder inside the temporary
    // directory.
    spec.env_set = {"PYTHONPYCACHEPREFIX=" + dir.file("cache")};
    auto r = test::run_process(spec);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(kMusicBackendScript.starts_with(
        "\"\"\"Orvo Aria MIDI backend. JSON-lines mode retains model and tokenizer in memory.\"\"\"\n"));
}

TEST_F(PythonBackend, ServesJsonLines) {
    // There are four request lines: a valid one asking for 16 tokens, one with a temperature of
    // 0.05 that the backend refuses, an empty line, and one naming an input that does not exist.
    const std::string input = std::string(R"({"input": "in.mid", "output": "out", "tokens": 16})") + "\n" +
                              R"({"input": "in.mid", "output": "o2", "temperature": 0.05})" + "\n" + "\n" +
                              R"({"input": "missing.mid", "output": "made"})" + "\n";
    auto r = run({"--checkpoint", "ck.safetensors", "--serve"}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 16u + 4u) << r.out;
    // Each line is compared as text, so the spacing after colons and commas and the key order are
    // pinned, not just the values.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(lines[i], "{\"progress\": " + std::to_string(i + 1) + ", \"total\": 16}");
    auto ok = nlohmann::json::parse(lines[16]);
    EXPECT_EQ(ok["ok"], true);
    EXPECT_EQ(ok["output"], "out/full.mid");
    EXPECT_EQ(ok["tokens"], 16);
    EXPECT_EQ(ok["prompt_tokens"], 30);  // (2 + 1) s of prompt
    EXPECT_EQ(ok["context_limit"], 8192);
    EXPECT_FALSE(ok.contains("generated"));
    // Parsed JSON loses key order, so the raw line is searched to pin ok as the first key with
    // output right after it.
    EXPECT_NE(lines[16].find("\"ok\": true, \"output\": "), std::string::npos);
    // No progress lines come before this reply, so the request is refused before any sampling
    // starts.
    EXPECT_EQ(lines[17], R"({"ok": false, "error": "Invalid tokens or temperature"})");
    EXPECT_EQ(nlohmann::json::parse(lines[18])["ok"], false);  // the empty line's parse error
    EXPECT_EQ(lines[19], R"({"ok": false, "error": "Input MIDI does not exist"})");
    EXPECT_TRUE(fs::is_directory(dir.file("made")));  // made before the input was checked
    EXPECT_NE(r.err.find("loading ck.safetensors medium False"), std::string::npos);
    std::ifstream full(dir.file("out/full.mid"));
    std::string written;
    std::getline(full, written);
    EXPECT_EQ(written, "46");  // the prompt's 30 ids and 16 sampled ones
}

// Links planted in the output folder where the files go are replaced, never written through.
TEST_F(PythonBackend, LinksInTheOutputFolderAreReplaced) {
    // A file outside the output folder that a planted link points at; its content must come
    // through unchanged.
    test::write_test_file(dir, "kept.txt", "precious\n");
    fs::create_directories(dir.file("out"));
    // full.mid is planted as a symlink to kept.txt, so writing through it would overwrite that
    // file.
    fs::create_symlink(dir.file("kept.txt"), dir.file("out/full.mid"));
    fs::create_symlink(dir.file("made-through-link"), dir.file("out/prompt.mid"));  // dangling
    auto r = run({"--checkpoint", "ck.safetensors", "--input", "in.mid", "--output", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::slurp(dir.file("kept.txt")), "precious\n");
    // Writing through the dangling prompt.mid link would have created this target.
    EXPECT_FALSE(fs::exists(dir.file("made-through-link")));
    for (const char* name : {"full.mid", "prompt.mid"}) {
        EXPECT_FALSE(fs::is_symlink(dir.file("out/") + name)) << name;
        EXPECT_TRUE(fs::is_regular_file(dir.file("out/") + name)) << name;
    }
    EXPECT_EQ(test::slurp(dir.file("out/full.mid")), "222");  // the prompt's 30 ids and 192 sampled ones
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.file("out"))) ++entries;
    EXPECT_EQ(entries, 2);  // no temporary file left behind
}

TEST_F(PythonBackend, ArgumentsAndOneShot) {
    // One-shot mode prints a single JSON reply, which is parsed whole from standard output.
    auto one = run({"--checkpoint", "ck.safetensors", "--input", "in.mid", "--output", "one"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(nlohmann::json::parse(one.out)["output"], "one/full.mid");
    auto missing = run({"--checkpoint", "ck.safetensors", "--input", "in.mid"});
    // Argument errors exit with status 2 and name the missing options on standard error.
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("--input and --output are required without --serve"), std::string::npos);
    // --seed is refused together with --serve, and --checkpoint is required even in serve mode.
    EXPECT_EQ(run({"--checkpoint", "ck.safetensors", "--serve", "--seed", "1"}).status, 2);
    EXPECT_EQ(run({"--serve"}).status, 2);
    // The checkpoint must be a file: a missing one and a directory are refused alike, before
    // the outside packages are imported.
    fs::create_directory(dir.file("ck.dir"));
    for (const char* checkpoint : {"none.safetensors", "ck.dir"}) {
        // In serve mode the checkpoint failure comes back as a JSON reply to the first request,
        // not as an exit status.
        auto no_checkpoint = run({"--checkpoint", checkpoint, "--serve"}, R"({"input": "in.mid", "output": "x"})" "\n");
        EXPECT_EQ(no_checkpoint.out, "{\"ok\": false, \"error\": \"Checkpoint does not exist\"}\n") << checkpoint;
        EXPECT_EQ(no_checkpoint.err.find("loading"), std::string::npos) << checkpoint;
    }
    // A one-shot failure is not caught: the traceback and status 1.
    auto failed = run({"--checkpoint", "ck.safetensors", "--input", "nope.mid", "--output", "x"});
    // Unlike serve mode, a one-shot failure exits with status 1, and its message reaches standard
    // error.
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("Input MIDI does not exist"), std::string::npos);
}

}  // namespace
}  // namespace orvo

// The model-command flow through the real engine: tokenize and logits outputs, the load-failure
// lines of broken files, the GPU fall-back, the link set-up messages, and the set-up's own
// messages.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/paths.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/tiny_arch.h"

namespace orvo::test {
namespace {

// Byte-level ids of the tiny BPE vocabulary: bytes are their own ids; "Hello" is one merged
// token; the chat markers are the last three tokens.
constexpr uint32_t kHello = 256 + 14;
// The first of the three markers is 256 + 20, so these are the next two ids. The chat expectation
// below opens each turn with 277 and closes it with 278.
constexpr uint32_t kImStart = 256 + 20 + 1;
constexpr uint32_t kImEnd = 256 + 20 + 2;

// Writes the tiny model for one architecture into dir and returns its path; the name lets one
// TempDir hold several models.
std::string write_model(const TempDir& dir, const std::string& arch, const std::string& name = "m.gguf") {
    write_tiny_model(tiny_arch_options(arch), dir.file(name));
    return dir.file(name);
}

TEST(TokenizeCommand, ChatFormattedRawAndSpecial) {
    TempDir dir;
    const std::string m = write_model(dir, "qwen3");
    // --raw skips the chat template, so "Hello" alone becomes the single merged token, printed as
    // "{ id }".
    auto raw = run_orvo({"tokenize", m, "-p", "Hello", "--raw"});
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out, "{ " + std::to_string(kHello) + " }\n");

    auto special = run_orvo({"tokenize", m, "-p", "<|im_start|>Hello<|im_end|>", "--parse-special"});
    EXPECT_EQ(special.status, 0) << special.err;
    EXPECT_EQ(special.out, "{ " + std::to_string(kImStart) + ", " + std::to_string(kHello) + ", " +
                               std::to_string(kImEnd) + " }\n");
    // Without --parse-special the markers are plain text.
    auto plain = run_orvo({"tokenize", m, "-p", "<|im_start|>", "--raw"});
    // Without --parse-special the marker text is split into ordinary byte and merge tokens, so 277
    // does not appear.
    EXPECT_EQ(plain.out.find(std::to_string(kImStart)), std::string::npos) << plain.out;

    // Chat format: "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
    // "Hello<|im_end|>\n<|im_start|>assistant\n", byte-level with the vocabulary's merges
    // ("er" 260, "Hello" 270, "ss" 259 ...).
    auto chat = run_orvo({"tokenize", m, "-p", "Hello"});
    EXPECT_EQ(chat.status, 0) << chat.err;
    EXPECT_EQ(chat.out,
              "{ 277, 115, 121, 115, 116, 101, 109, 10, 89, 111, 117, 259, 263, 259, 32, 257, 108, 112, 102, 117, 108, "
              "259, 115, 115, 274, 116, 264, 116, 46, 278, 10, 277, 117, 115, 260, 10, 270, 278, 10, 277, 97, 115, "
              "115, 274, 116, 264, 116, 10 }\n");
    // --system replaces the default system text.
    auto sys = run_orvo({"tokenize", m, "-p", "Hello", "--system", "He"});
    // The only change from the default is the system body. "He" becomes the single id 268, placed
    // between "system\n" (ending in 10) and the end marker 278.
    EXPECT_EQ(sys.out, "{ 277, 115, 121, 115, 116, 101, 109, 10, 268, 278, 10, 277, 117, 115, 260, 10, 270, 278, 10, 277, "
                       "97, 115, 115, 274, 116, 264, 116, 10 }\n");

    // A prompt file replaces -p; no prompt prints nothing.
    const std::string pf = write_test_file(dir, "p.txt", "Hello");
    EXPECT_EQ(run_orvo({"tokenize", m, "--prompt-file", pf, "--raw"}).out, raw.out);
    auto none = run_orvo({"tokenize", m});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
}

TEST(LogitsCommand, EightCandidatesIdenticalForAnyThreadCount) {
    TempDir dir;
    // For each architecture, the -t 1 and -t 3 runs must print byte-identical lists. The prompt's
    // own text says it is longer than one batch of thirty-two tokens.
    for (const char* arch : {"llama", "qwen35", "gemma4"}) {
        const std::string m = write_model(dir, arch, std::string(arch) + ".gguf");
        auto one = run_orvo({"logits", m, "-p", "Hello world, this is a longer prompt than one batch of thirty-two", "-t", "1"});
        auto three = run_orvo({"logits", m, "-p", "Hello world, this is a longer prompt than one batch of thirty-two", "-t", "3"});
        ASSERT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(one.out, three.out) << arch;
        std::istringstream lines(one.out);
        std::string line;
        int rank = 0;
        // Starts far above any logit so that the first line passes the ordering check.
        double last = 1e30;
        // Each line must start with two spaces, its 1-based rank and two more spaces before "id=".
        // The logit after "logit=" is read with stod, which stops at the first character that is
        // not part of the number, and it must not rise from one line to the next.
        while (std::getline(lines, line)) {
            ++rank;
            EXPECT_EQ(line.rfind("  " + std::to_string(rank) + "  id=", 0), 0u) << line;
            const double logit = std::stod(line.substr(line.find("logit=") + 6));
            EXPECT_LE(logit, last) << line;
            last = logit;
        }
        EXPECT_EQ(rank, 8) << arch;
    }
    // Without -p the command prints its message on standard error and still exits with status 0.
    auto no_prompt = run_orvo({"logits", write_model(dir, "llama")});
    EXPECT_EQ(no_prompt.status, 0);
    EXPECT_EQ(no_prompt.err, "logits needs -p <prompt>\n");
}

TEST(ModelCommand, BrokenFilesPrintTheLogLineAndCannotLoad) {
    // change edits the llama options into one kind of broken file. log is the extra line printed
    // before the common "cannot load" line, and name is the error name that ends that line.
    struct Case {
        const char* what;
        std::function<void(TinyModelOptions&)> change;
        std::string log;  // "" when the failure has no line of its own
        const char* name;
    } cases[] = {
        {"missing", [](TinyModelOptions& o) { o.omit_tensors.insert("blk.1.ffn_up.weight"); },
         "error: missing tensor: blk.1.ffn_up.weight\n", "MissingTensor"},
        {"norm", [](TinyModelOptions& o) { o.tensor_types["blk.0.attn_norm.weight"] = GgufTensorType::F16; }, "",
         "BadNormTensor"},
        {"quant",
         [](TinyModelOptions& o) {
             o.omit_tensors.insert("blk.0.attn_q.weight");
             o.extra_tensors = [](GgufWriter& w) {
                 // The removed tensor is added back under the same name with type Q2_K, so loading
                 // reaches it and rejects the type.
                 w.tensor("blk.0.attn_q.weight", GgufTensorType::Q2_K, {256, 64}, std::string(84 * 64, '\0'));
             };
         },
         "error: tensor blk.0.attn_q.weight: type Q2_K unsupported (UnsupportedQuantType)\n", "UnsupportedQuantType"},
        {"shape",
         [](TinyModelOptions& o) {
             o.omit_tensors.insert("blk.1.ffn_down.weight");
             o.extra_tensors = [](GgufWriter& w) {
                 // A 128 x 60 F32 tensor replaces the original under the same name. Its log line
                 // uses the same "type ... unsupported" wording as the quant case; only the error
                 // name in parentheses tells the two apart.
                 std::vector<float> v(128 * 60, 0.0f);
                 w.tensor_f32("blk.1.ffn_down.weight", {128, 60}, v);
             };
         },
         "error: tensor blk.1.ffn_down.weight: type F32 unsupported (BadTensorShape)\n", "BadTensorShape"},
        {"vocab",
         [](TinyModelOptions& o) {
             // The model carries no vocabulary, and loading fails with MissingVocab without a log
             // line of its own.
             o.vocab = TinyVocab::None;
             o.vocab_size = 300;
         },
         "", "MissingVocab"},
        {"arch", [](TinyModelOptions& o) { o.arch = "falcon"; }, "", "UnsupportedArchitecture"},
    };
    // Each case gets its own TempDir, so all of them can use the name m.gguf. tokenize loads the
    // model, so the load failure surfaces through it.
    for (const Case& c : cases) {
        TempDir dir;
        TinyModelOptions o = tiny_arch_options("llama");
        c.change(o);
        write_tiny_model(o, dir.file("m.gguf"));
        auto r = run_orvo({"tokenize", dir.file("m.gguf"), "-p", "Hello"});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        // Standard error holds the case's own line, if any, and then "error: cannot load PATH:
        // Name".
        EXPECT_EQ(r.err, c.log + "error: cannot load " + dir.file("m.gguf") + ": " + c.name + "\n") << c.what;
    }
    auto absent = run_orvo({"tokenize", "/nonexistent/m.gguf", "-p", "x"});
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.err, "error: cannot load /nonexistent/m.gguf: FileNotFound\n");
}

// A model path that is no regular file is refused at once: a FIFO must not block the engine
// until some writer comes along.
TEST(ModelCommand, NonRegularModelFilesAreRefusedAtOnce) {
    TempDir dir;
    const std::string fifo = dir.file("pipe.gguf");
    // Opening a FIFO for reading blocks until a writer opens it; the releaser thread below guards
    // against that.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::mkdir(dir.file("folder.gguf").c_str(), 0700);
    struct Case {
        std::string path;
        const char* name;
    } cases[] = {{fifo, "NotAFile"}, {"/dev/null", "NotAFile"}, {dir.file("folder.gguf"), "IsDir"}};
    for (const Case& c : cases) {
        // Should the engine wait on the FIFO after all, a writer that comes and goes after 20 s
        // releases it, so the test ends (and fails) instead of hanging.
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        // The lambda captures the locals by reference, so the thread must be joined before the
        // case's scope ends.
        std::thread releaser([&] {
            std::unique_lock lock(m);
            // The predicate makes wait_for return at once if done was set before the wait started,
            // and it ignores spurious wake-ups.
            if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) return;
            // A non-blocking write-only open fails when no reader has the FIFO open, so this open
            // can only reach a blocked engine. Closing it gives that reader end of file.
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        });
        auto r = run_orvo({"tokenize", c.path, "-p", "x"});
        {
            // done is set under the mutex so that the releaser cannot check the predicate and
            // start waiting in between, which would make it miss the notification.
            std::lock_guard lock(m);
            done = true;
        }
        cv.notify_all();
        releaser.join();
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.err, "error: cannot load " + c.path + ": " + c.name + "\n");
    }
}

TEST(ModelCommand, GpuFallsBackToTheCpuWithAWarning) {
    TempDir dir;
    const std::string m = write_model(dir, "llama");
    auto cpu = run_orvo({"logits", m, "-p", "Hello"});
    // With --gpu the run still exits with status 0 and prints the same candidates as the CPU run;
    // the fall-back shows up only on standard error.
    auto gpu = run_orvo({"logits", m, "-p", "Hello", "--gpu"});
    EXPECT_EQ(gpu.status, 0);
    // Its head size of 16 is refused before any driver is looked for (tests/cuda covers the
    // fall-back without a driver).
    EXPECT_EQ(gpu.err, "warning: GPU engine unavailable (UnsupportedOnGpu); using the CPU engine\n");
    EXPECT_EQ(gpu.out, cpu.out);
}

TEST(ModelCommand, LinkSetUpMessages) {
    TempDir dir;
    const std::string key = write_test_file(dir, "k", "ABCDEF-GHIJK-LMNOP-QRSTU-VWXYZ\n");
    const std::string qwen35 = write_model(dir, "qwen35", "q.gguf");
    const std::string llama = write_model(dir, "llama", "l.gguf");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"tokenize", qwen35, "-p", "x", "--link", "127.0.0.1:9", "--link-key-file", key}, 1,
         "error: Orvo Link: this model family cannot be split across machines yet\nerror: cannot load " + qwen35 +
             ": BadSplit\n"},
        {{"tokenize", llama, "-p", "x", "--link", "127.0.0.1:9", "--link-key-file", key}, 1,
         "error: Orvo Link: cannot reach 127.0.0.1:9: CannotConnect\nerror: cannot load " + llama +
             ": CannotConnect\n"},
        {{"tokenize", llama, "-p", "x", "--link", "127.0.0.1:9,127.0.0.1:10", "--link-layers", "1", "--link-key-file", key},
         1,
         "error: Orvo Link: --link-layers needs 2 boundary value(s) for 2 peer(s)\nerror: cannot load " + llama +
             ": BadSplit\n"},
        {{"tokenize", llama, "-p", "x", "--link", "127.0.0.1:9", "--link-layers", "2", "--link-key-file", key}, 1,
         "error: Orvo Link: bad layer split: boundaries must increase and stay inside 1..1\nerror: cannot load " +
             llama + ": BadSplit\n"},
        {{"tokenize", llama, "-p", "x", "--link", "nowhere", "--link-key-file", key}, 1,
         "error: Orvo Link: cannot reach nowhere: BadAddress\nerror: cannot load " + llama + ": BadAddress\n"},
        {{"tokenize", llama, "-p", "x", "--link", "127.0.0.1:9"}, 0,
         "error: --link needs the pairing key: --link-key CODE, --link-key-file FILE or ORVO_LINK_KEY\n"},
        {{"tokenize", llama, "-p", "x", "--link", "127.0.0.1:9", "--link-key", "not-a-code"}, 0,
         "error: the pairing key is not valid (26 letters and digits from `orvo link pair`)\n"},
        {{"tokenize", llama, "-p", "x", "--link", "127.0.0.1:9", "--link-key-file", key, "--link-layers", "1,x"}, 2,
         "error: bad value for --link-layers: \"1,x\"\n"},
    };
    for (const Case& c : cases) {
        RunSpec spec;
        spec.argv = c.args;
        spec.argv.insert(spec.argv.begin(), orvo_binary());
        // Unsetting ORVO_LINK_KEY keeps a key in the test's own environment from satisfying the
        // missing-key case.
        spec.env_unset = {"ORVO_LINK_KEY"};
        auto r = run_process(spec);
        // args[5] is the --link value in every case, so failures are labelled with the peer
        // address.
        EXPECT_EQ(r.status, c.status) << c.args[5];
        EXPECT_EQ(r.err, c.err) << c.args[5];
    }
}

TEST(ModelCommand, SetUpMessagesAndUnknownWords) {
    TempDir dir;
    const std::string m = write_model(dir, "llama");
    // An unknown word prints its message on standard error and the usage on standard output, and
    // exits with status 0.
    auto unknown = run_orvo({"frobnicate", m});
    EXPECT_EQ(unknown.status, 0);
    EXPECT_EQ(unknown.err, "unknown command: frobnicate\n");
    EXPECT_NE(unknown.out.find("Usage: orvo COMMAND"), std::string::npos);
    auto prof = run_orvo({"gpuprof", m});
    EXPECT_EQ(prof.status, 0);
    EXPECT_EQ(prof.err, "gpuprof is not available on this platform\n");
    const std::string big = dir.file("big.txt");
    {
        FILE* f = std::fopen(big.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // 64 << 20 is 67,108,864. Writing one byte there makes the file 67,108,865 bytes long and
        // leaves the bytes before it unwritten.
        std::fseek(f, (64l << 20), SEEK_SET);  // 64 MiB + 1 byte
        std::fputc('x', f);
        std::fclose(f);
    }
    auto too_big = run_orvo({"tokenize", m, "--prompt-file", big});
    EXPECT_EQ(too_big.status, 1);
    // The oversized prompt file is reported on a line of its own, without the "cannot load" prefix
    // that model failures carry.
    EXPECT_EQ(too_big.err, "error: InputFileTooLarge\n");
}

}  // namespace
}  // namespace orvo::test

// Tokenization speed on the shared real vocabularies. Disabled by default (it asserts nothing
// about time); run with:
//   build/tests/orvo_tests_model --gtest_also_run_disabled_tests --gtest_filter='*TokenizerSpeed*'

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "model/tokenizer_gguf.h"
#include "support/paths.h"

namespace orvo {
namespace {

// Real English prose from the system's documentation (license texts first), cut to `bytes`;
// empty when there is not enough of it.
std::string documentation_text(size_t bytes) {
    std::vector<std::filesystem::path> files;
    for (const char* dir : {"/usr/share/common-licenses", "/usr/share/doc"}) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const auto& p = it->path();
            // The directory test uses `dir`, not `p`, so every file found below common-licenses is
            // taken whatever its name.
            if (it->is_regular_file() && (std::string_view(dir).ends_with("licenses") || p.filename() == "copyright")) {
                files.push_back(p);
            }
        }
    }
    // Sorting by full path makes the text independent of directory iteration order, and
    // "/usr/share/common-licenses" sorts before "/usr/share/doc", so license texts come first.
    std::sort(files.begin(), files.end());
    std::string s;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        s.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Reading stops at the first file that brings the total to `bytes`; the overshoot is cut
        // below.
        if (s.size() >= bytes) break;
    }
    // Too little documentation gives an empty string, which the test skips as an input rather than
    // failing.
    if (s.size() < bytes) return {};
    s.resize(bytes);
    return s;
}

// Synthetic English-like text: 30,000 distinct pseudo-words drawn with a Zipf distribution,
// capitals, punctuation and paragraphs.
std::string zipf_text(size_t bytes) {
    // A fixed seed gives the same text on every run, so timings compare across builds.
    std::mt19937 rng(1);
    std::vector<std::string> words(30000);
    for (auto& w : words) {
        const size_t n = 2 + rng() % 9;
        // Taking the smaller of two uniform draws favours the front of the letter string, so early
        // letters appear more often than later ones.
        for (size_t i = 0; i < n; ++i) w.push_back("etaoinshrdlucmfwypvbgkjqxz"[std::min<size_t>(rng() % 26, rng() % 26)]);
    }
    std::vector<double> weights(words.size());
    // Weight 1/(i+1) is Zipf's law: word 0 is drawn twice as often as word 1 and three times as
    // often as word 2.
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / double(i + 1);
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    std::string s;
    size_t sentence = 0;
    while (s.size() < bytes) {
        std::string w = words[pick(rng)];
        if (sentence == 0) w[0] = char(std::toupper(uint8_t(w[0])));
        s += w;
        // The limit is redrawn after every word (8 to 19), so a sentence ends after at least 9 and
        // at most 20 words.
        if (++sentence > 8 + rng() % 12) {
            // One sentence end in five starts a new paragraph.
            s += rng() % 5 == 0 ? ".\n\n" : ". ";
            sentence = 0;
        } else {
            s += rng() % 12 == 0 ? ", " : " ";
        }
    }
    // The last word and separator may overshoot; the cut keeps the size exact, possibly mid-word.
    s.resize(bytes);
    return s;
}

// Random code points from U+4E00 to U+6DFF, each three UTF-8 bytes; the result can fall up to 2
// bytes short of `bytes` so no character is cut.
std::string cjk_text(size_t bytes) {
    std::mt19937 rng(2);
    std::string s;
    while (s.size() + 3 <= bytes) {
        const uint32_t cp = 0x4E00 + rng() % 0x2000;
        s.push_back(char(0xE0 | (cp >> 12)));
        s.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(char(0x80 | (cp & 0x3F)));
    }
    return s;
}

// Letters with no spaces or punctuation, so the whole text is one long pre-split piece.
std::string one_word(size_t bytes) {
    std::mt19937 rng(3);
    std::string s(bytes, 'a');
    for (char& c : s) c = char('a' + rng() % 26);
    return s;
}

TEST(TokenizerSpeed, DISABLED_RealVocabularies) {
    const std::string prose = documentation_text(1 << 20);
    const std::string zipf = zipf_text(1 << 20);
    const std::string cjk = cjk_text(100 * 1024);
    const std::string word = one_word(100 * 1024);
    for (const char* name : {"ggml-vocab-gpt-2", "ggml-vocab-deepseek-llm", "vocab-llama3", "vocab-qwen3",
                             "ggml-vocab-llama-spm", "ggml-vocab-phi-3"}) {
        const std::string path = test::fixtures_dir() + "/vocab/" + std::string(name) + ".gguf";
        // GTEST_SKIP leaves the whole test, so vocabularies after a missing one are not timed
        // either.
        if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shared fixtures";
        IoContext io;
        auto f = open_gguf(io, path);
        ASSERT_TRUE(f);
        // Build time is measured apart from tokenization and printed once per vocabulary.
        const auto b0 = std::chrono::steady_clock::now();
        auto t = build_tokenizer(*f);
        const double build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - b0).count();
        ASSERT_TRUE(t);
        std::printf("%-23s %6zu tokens, built in %.1f ms\n", name, t->size(), build_ms);
        const std::pair<const char*, const std::string*> inputs[] = {
            {"1 MB doc prose", &prose}, {"1 MB zipf words", &zipf}, {"100 KB CJK", &cjk}, {"100 KB one word", &word}};
        for (const auto& [label, text] : inputs) {
            if (text->empty()) continue;
            std::vector<uint32_t> ids;
            // The best of three runs is reported, which damps noise from other load on the
            // machine.
            double best = 1e9;
            for (int rep = 0; rep < 3; ++rep) {
                TokenizeScratch scratch;  // fresh: no piece remembered from the previous run
                ids.clear();
                const auto t0 = std::chrono::steady_clock::now();
                ASSERT_TRUE(tokenize(*t, *text, false, ids, scratch));
                best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            }
            std::printf("  %-16s %8zu ids in %7.1f ms: %6.2f M tokens/s, %6.1f MB/s\n", label, ids.size(), best * 1e3,
                        double(ids.size()) / best / 1e6, double(text->size()) / best / 1e6);
        }
    }
}

}  // namespace
}  // namespace orvo

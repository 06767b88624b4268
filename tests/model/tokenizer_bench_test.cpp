// Tokenization speed on the shared real vocabularies. Disabled by default (it asserts nothing
// about time); run with:
//   build/tests/orvo_tests_model --gtest_also_run_disabled_tests --gtest_filter='*TokenizerSpeed*'

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "model/tokenizer_gguf.h"
#include "support/paths.h"

namespace orvo {
namespace {

std::string english_text(size_t bytes) {
    static const char* words[] = {
        "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with", "be", "by", "on",
        "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have", "an", "had", "they",
        "you", "were", "their", "one", "all", "we", "can", "her", "has", "there", "been", "if", "more", "when",
        "will", "would", "who", "so", "no", "model", "language", "running", "computer", "tokenizer", "quickly",
        "understanding", "information", "government", "development", "international", "2024", "3.14", "don't",
        "it's", "(see", "below)", "e.g.,", "Mr.", "Smith", "London", "January", "however,", "therefore;",
    };
    std::mt19937 rng(1);
    std::string s;
    s.reserve(bytes + 64);
    size_t sentence = 0;
    while (s.size() < bytes) {
        std::string w = words[rng() % (sizeof(words) / sizeof(words[0]))];
        if (sentence == 0) w[0] = char(std::toupper(uint8_t(w[0])));
        s += w;
        if (++sentence > 8 + rng() % 12) {
            s += rng() % 5 == 0 ? ".\n\n" : ". ";
            sentence = 0;
        } else {
            s += ' ';
        }
    }
    s.resize(bytes);
    return s;
}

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

std::string one_word(size_t bytes) {
    std::mt19937 rng(3);
    std::string s(bytes, 'a');
    for (char& c : s) c = char('a' + rng() % 26);
    return s;
}

TEST(TokenizerSpeed, DISABLED_RealVocabularies) {
    const std::string english = english_text(1 << 20);
    const std::string cjk = cjk_text(100 * 1024);
    const std::string word = one_word(100 * 1024);
    for (const char* name : {"gpt-2", "deepseek-llm", "llama-spm", "phi-3"}) {
        const std::string path = test::fixtures_dir() + "/vocab/ggml-vocab-" + std::string(name) + ".gguf";
        if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shared fixtures";
        IoContext io;
        auto f = open_gguf(io, path);
        ASSERT_TRUE(f);
        const auto b0 = std::chrono::steady_clock::now();
        auto t = build_tokenizer(*f);
        const double build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - b0).count();
        ASSERT_TRUE(t);
        std::printf("%-13s %6zu tokens, built in %.1f ms\n", name, t->size(), build_ms);
        const std::pair<const char*, const std::string*> inputs[] = {
            {"1 MB English", &english}, {"100 KB CJK", &cjk}, {"100 KB one word", &word}};
        for (const auto& [label, text] : inputs) {
            TokenizeScratch scratch;
            std::vector<uint32_t> ids;
            double best = 1e9;
            for (int rep = 0; rep < 3; ++rep) {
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

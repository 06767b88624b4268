// The README says only what the engine does: every command line of its "Using the engine"
// block runs on a generated model, every command word of its "does not do yet" list ends with
// an error, and the capabilities document agrees with that list.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/net.h"
#include "support/background_process.h"
#include "support/paths.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"

namespace orvo::test {
namespace {

std::string readme() {
    std::ifstream f(std::string(ORVO_SOURCE_DIR) + "/README.md", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The text of the section whose heading starts with `heading`, up to the next heading.
std::string section(const std::string& text, const std::string& heading) {
    size_t at = text.find("\n## " + heading);
    if (at == std::string::npos) return {};
    size_t end = text.find("\n## ", at + 4);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Every `backticked` text of `text`.
std::vector<std::string> backticked(const std::string& text) {
    std::vector<std::string> out;
    std::regex code("`([^`]+)`");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), code); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

// A shell-like split of one README command line: words, double-quoted words, a "#" comment.
std::vector<std::string> split_command(const std::string& line) {
    std::vector<std::string> words;
    std::string cur;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && c == '#') {
            break;
        } else if (!quoted && c == ' ') {
            if (any) words.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
            any = true;
        }
    }
    if (any) words.push_back(cur);
    return words;
}

// The command lines ("build/orvo ...") of the "Using the engine" block.
std::vector<std::vector<std::string>> usage_lines(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(section(text, "Using the engine"));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("build/orvo ")) lines.push_back(split_command(line));
    return lines;
}

// Answers GET /health on `port` with 200.
bool health_answers(uint16_t port) {
    auto addr = parse_ip_address("127.0.0.1", port);
    auto s = addr ? connect_tcp(*addr) : fail(EngineError::ConnectionRefused);
    if (!s) return false;
    (void)set_socket_timeouts(s->fd(), 5000, 5000);
    std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    char buf[64];
    if (!send_all(s->fd(), req.data(), req.size())) return false;
    auto n = receive_some(s->fd(), buf, sizeof buf);
    return n && *n > 12 && std::string_view(buf, 12) == "HTTP/1.1 200";
}

// The music line's model (the music vocabulary, small random weights) and phrase (one note).
void write_music_files(const TempDir& dir) {
    TinyModelOptions o;
    o.arch = "aria";
    o.vocab = TinyVocab::Music;
    write_tiny_model(o, dir.file("ARIA.gguf"));
    const std::string midi("MThd\0\0\0\x06\0\0\0\x01\x01\xE0MTrk\0\0\0\x0D\0\x90\x3C\x50\x83\x60\x80\x3C\0\0\xFF\x2F\0", 35);
    write_test_file(dir, "phrase.mid", midi);
}

TEST(Readme, EveryUsageLineRuns) {
    const std::string text = readme();
    ASSERT_FALSE(text.empty());
    const auto lines = usage_lines(text);
    ASSERT_GE(lines.size(), 5u);
    // Every command word the README says the engine has is shown there.
    std::set<std::string> shown;
    for (const auto& l : lines) shown.insert(l.at(1));
    const std::string does = text.substr(0, text.find("\n## "));
    for (const std::string& w : backticked(does.substr(does.find("What the engine does"))))
        EXPECT_TRUE(shown.count(w)) << "no usage line for `" << w << "`";

    TempDir dir;
    TinyModelOptions o;
    o.context_length = 1024;
    write_tiny_model(o, dir.file("MODEL.gguf"));
    std::string corpus;
    for (int i = 0; i < 300; ++i) corpus += "the quick brown fox jumps over the lazy dog. ";
    write_test_file(dir, "corpus.txt", corpus);
    for (auto words : lines) {
        std::string shown_line;
        for (const auto& w : words) shown_line += w + " ";
        SCOPED_TRACE(shown_line);
        RunSpec spec;
        spec.cwd = dir.path();
        spec.env_set = {"HOME=" + dir.path()};
        words[0] = orvo_binary();
        bool server = words[1] == "serve" || words[1] == "app";
        for (size_t i = 1; i < words.size(); ++i) {
            if (words[i] == "COMMAND") words[i] = "run";
            if (words[i].starts_with("~/")) words[i] = dir.path() + words[i].substr(1);
            if (words[i] == "--port" && i + 1 < words.size()) words[++i] = "0";
        }
        if (words[1] == "bench") words.insert(words.end(), {"--reps", "1"});
        if (words[1] == "app") words.push_back("--no-open");
        spec.argv = words;
        if (words[1] == "chat") spec.input = "Hello\n/quit\n";
        if (words[1] == "music") {
            write_music_files(dir);
            spec.env_set.push_back("ORVO_SPIN=0");  // tiny steps: spinning workers cost more than they save
        }
        if (!server) {
            auto r = run_process(spec);
            EXPECT_TRUE(r.exited);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(r.out.empty()) << r.err;
            continue;
        }
        if (std::find(words.begin(), words.end(), "--port") == words.end()) words.insert(words.end(), {"--port", "0"});
        spec.argv = words;
        BackgroundProcess p(spec);
        ASSERT_TRUE(p.wait_for_output("http://")) << p.err();
        uint16_t port = port_in_url(p.out());
        EXPECT_NE(port, 0) << p.out();
        EXPECT_TRUE(health_answers(port)) << p.out() << p.err();
    }
}

// The model types of the capabilities document, by the README word that stands for them.
struct TypeWord {
    const char* id;
    const char* word;
};
constexpr TypeWord kTypeWords[] = {
    {"vision", "run --image"},
    {"midi", "music"},
    {"speech-recognition", "transcribe"},
    {"speech-synthesis", "speak"},
};

TEST(Readme, NotYetListMatchesTheEngine) {
    const std::string text = readme();
    const std::string list = section(text, "What orvo does not do yet");
    ASSERT_FALSE(list.empty());
    std::set<std::string> items;
    for (const auto& b : backticked(list)) items.insert(b);

    // Each command word of the list ends with an error and prints nothing on standard output.
    TempDir dir;
    for (const std::string& w : items) {
        if (w.starts_with("-") || w.find(' ') != std::string::npos || w.starts_with("orvo")) continue;
        SCOPED_TRACE(w);
        RunSpec spec;
        spec.argv = {orvo_binary(), w};
        spec.cwd = dir.path();
        spec.env_set = {"HOME=" + dir.path()};
        auto r = run_process(spec);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_EQ(r.out, "");
    }

    // The capabilities document calls a model type executable exactly when the README does
    // not list it.
    auto caps = run_orvo({"capabilities"});
    ASSERT_EQ(caps.status, 0);
    auto doc = nlohmann::json::parse(caps.out);
    for (const TypeWord& t : kTypeWords) {
        bool executable = false;
        for (const auto& m : doc["model_types"])
            if (m["id"] == t.id) executable = m["executable"];
        EXPECT_EQ(executable, !items.count(t.word)) << t.id << " / `" << t.word << "`";
    }
    EXPECT_EQ(doc["maths_engine"]["available"].get<bool>(), !items.count("calculate"));
}

}  // namespace
}  // namespace orvo::test

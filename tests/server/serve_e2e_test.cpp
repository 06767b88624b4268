// `orvo serve` as a real process on a generated tiny model: the banner, the routes, whole and
// streamed chats that agree at temperature 0, the official OpenAI client, start-up errors,
// and back-off when the process runs out of descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "openai_client.h"
#include "serve_process.h"
#include "model/gguf.h"
#include "support/file_bytes.h"
#include "support/run_process.h"
#include "support/tiny_model.h"

namespace orvo {
namespace {

using test::post_chat;
using test::request_once;
using test::ServeProcess;

class ServeE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        test::TinyModelOptions o;
        o.arch = "qwen3";
        o.vocab = test::TinyVocab::Bpe;  // with <|im_start|> / <|im_end|>: the chatml format
        o.weight_type = GgufTensorType::Q8_0;
        o.context_length = 512;
        o.seed = 11;
        test::write_tiny_model(o, model());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string model() { return dir_->file("tiny-chat.gguf"); }
    static test::TempDir* dir_;
};
test::TempDir* ServeE2E::dir_ = nullptr;

// The streamed text, the finish reason and the usage object of an event-stream body.
struct StreamResult {
    std::string text, finish;
    nlohmann::json usage;
    bool done = false;
};
StreamResult parse_stream(const std::string& body) {
    StreamResult r;
    for (size_t pos = 0; pos < body.size();) {
        size_t end = body.find("\n\n", pos);
        if (end == std::string::npos) break;
        std::string ev = body.substr(pos, end - pos);
        pos = end + 2;
        if (ev == "data: [DONE]") {
            r.done = true;
            continue;
        }
        auto j = nlohmann::json::parse(ev.substr(6));
        const auto& c = j["choices"][0];
        if (c["delta"]["content"].is_string()) r.text += c["delta"]["content"].get<std::string>();
        if (c["finish_reason"].is_string()) r.finish = c["finish_reason"];
        if (j.contains("usage")) r.usage = j["usage"];
    }
    return r;
}

TEST_F(ServeE2E, BannerRoutesAndChatsThatAgree) {
    ServeProcess server(model(), {"-t", "2"});
    ASSERT_TRUE(server.ready()) << server.err();
    EXPECT_EQ(server.out(), "orvo serving tiny-chat.gguf on http://127.0.0.1:" + std::to_string(server.port()) +
                                "  (OpenAI-compatible: /v1/chat/completions)\n");
    auto models = request_once(server.port(), "GET /v1/models HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(models);
    EXPECT_EQ(models->body, "{\"object\":\"list\",\"data\":[{\"id\":\"tiny-chat.gguf\",\"object\":\"model\",\"owned_by\":\"orvo\"}]}");

    const std::string body = R"({"messages":[{"role":"user","content":"Hello there"}],"max_tokens":24,"temperature":0)";
    auto whole = request_once(server.port(), post_chat(body + "}"));
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200) << whole->body;
    auto w = nlohmann::json::parse(whole->body);
    EXPECT_EQ(w["model"], "tiny-chat.gguf");
    std::string text = w["choices"][0]["message"]["content"];

    auto streamed = request_once(server.port(), post_chat(body + R"(,"stream":true})"));
    ASSERT_TRUE(streamed);
    ASSERT_EQ(streamed->status, 200);
    StreamResult s = parse_stream(streamed->body);
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.text, text);
    EXPECT_EQ(s.finish, w["choices"][0]["finish_reason"]);
    EXPECT_EQ(s.usage, w["usage"]);
    EXPECT_EQ(w["usage"]["completion_tokens"].get<int>() == 24, w["choices"][0]["finish_reason"] == "length");

    // A prompt longer than the context gets a JSON error instead of a closed connection.
    std::string long_text(6000, 'x');
    auto too_long = request_once(server.port(), post_chat(R"({"messages":[{"role":"user","content":")" + long_text + "\"}]}"));
    ASSERT_TRUE(too_long);
    EXPECT_EQ(too_long->status, 400);
    EXPECT_EQ(too_long->body, "{\"error\":{\"message\":\"the prompt is too long for the model's context\"}}");
    auto health = request_once(server.port(), "GET /health HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// A line "NAME:   N kB" of /proc/PID/status, in bytes; 0 when absent.
uint64_t process_status_bytes(pid_t pid, const std::string& name) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1)) * 1024;
    return 0;
}

TEST_F(ServeE2E, PromptFarPastTheContextIsRefusedWithoutBeingTokenized) {
    // A SentencePiece model, where a run of spaces is one word three times its length once
    // marked: tokenized whole, 16 MB of them cost some 500 MB.
    test::TinyModelOptions o;
    o.vocab = test::TinyVocab::Spm;
    o.context_length = 512;
    const std::string model = dir_->file("tiny-spm.gguf");
    test::write_tiny_model(o, model);
    ServeProcess server(model, {"-t", "2"});
    ASSERT_TRUE(server.ready()) << server.err();
    const uint64_t before = process_status_bytes(server.pid(), "VmHWM");

    const std::string body = R"({"messages":[{"role":"user","content":")" + std::string(16 << 20, ' ') + R"("}]})";
    auto r = request_once(server.port(), post_chat(body), false, 60'000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "{\"error\":{\"message\":\"the prompt is too long for the model's context\"}}");
    // What the request must hold (its body, the parsed text, the message) is a few times 16 MB;
    // tokenizing it whole took tens of times that.
    const uint64_t growth = process_status_bytes(server.pid(), "VmHWM") - before;
#ifndef __SANITIZE_ADDRESS__  // a sanitized engine's memory is no measure of the engine's
    EXPECT_LT(growth, uint64_t(192) << 20);
#else
    (void)growth;
#endif

    // The server goes on serving ordinary requests.
    auto ok = request_once(server.port(), post_chat(R"({"messages":[{"role":"user","content":"hello there"}],"max_tokens":2})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << ok->body;
}

TEST_F(ServeE2E, OfficialOpenAiClient) {
    if (auto why = test::openai_client_missing()) {
        if (std::getenv("CI")) FAIL() << *why;
        GTEST_SKIP() << *why;
    }
    ServeProcess server(model(), {"-t", "2"});
    ASSERT_TRUE(server.ready()) << server.err();
    auto r = test::run_openai_client(server.port(), "Tell me a story", 20);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.result["streamed"], r.result["whole"]) << r.result.dump();
    EXPECT_EQ(r.result["stream_finish"], r.result["whole_finish"]);
    EXPECT_EQ(r.result["stream_usage"], r.result["whole_usage"]);
    EXPECT_EQ(r.result["model"], "tiny-chat.gguf");
    EXPECT_EQ(r.result["models"], nlohmann::json::array({"tiny-chat.gguf"}));
}

TEST_F(ServeE2E, StartUpErrors) {
    ServeProcess first(model(), {"-t", "2"});
    ASSERT_TRUE(first.ready()) << first.err();
    // The port is taken: no silent sharing.
    auto busy = test::run_orvo({"serve", model(), "--port", std::to_string(first.port())});
    EXPECT_TRUE(busy.exited);
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("error: AddressInUse"), std::string::npos) << busy.err;

    auto named = test::run_orvo({"serve", model(), "--host", "localhost", "--port", "1"});
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.out, "");  // nothing was served
    EXPECT_NE(named.err.find("error: ParseFailed"), std::string::npos) << named.err;
}

TEST_F(ServeE2E, ConcurrentMixedAndMisbehavingClients) {
    ServeProcess server(model(), {"-t", "2"});
    ASSERT_TRUE(server.ready()) << server.err();
    const std::string chat = R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":16,"temperature":0)";

    // A client that never reads its stream, and one that leaves in the middle of one.
    test::RawClient stalled(server.port());
    int small = 1024;
    ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(stalled.send(post_chat(R"({"messages":[{"role":"user","content":"Go"}],"max_tokens":200,"stream":true})")));
    {
        test::RawClient leaving(server.port());
        ASSERT_TRUE(leaving.send(post_chat(R"({"messages":[{"role":"user","content":"Go"}],"max_tokens":200,"stream":true})")));
    }

    // Chats queue behind each other on the generation lock: on a busy machine the last one
    // waits for many generations, so the chat clients wait longer than the default 10 s.
    constexpr uint64_t kChatWaitMs = 120'000;
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i) {
        clients.emplace_back([&, i] {
            switch (i % 4) {
                case 0:
                    if (auto r = request_once(server.port(), post_chat(chat + "}"), false, kChatWaitMs); r && r->status == 200)
                        ++ok;
                    break;
                case 1:
                    if (auto r = request_once(server.port(), post_chat(chat + R"(,"stream":true})"), false, kChatWaitMs);
                        r && r->status == 200 && r->body.ends_with("data: [DONE]\n\n"))
                        ++ok;
                    break;
                case 2:
                    if (auto r = request_once(server.port(), "GET /health HTTP/1.1\r\n\r\n"); r && r->status == 200) ++ok;
                    break;
                default: {
                    test::RawClient c(server.port());
                    c.send(std::string("\x16\x03\x01 garbage ") + std::to_string(i) + "\r\n\r\n");
                    if (!c.read_reply()) ++ok;
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), 50);

    // Still healthy. (How fast it answers is no test's business on a loaded machine: that /health
    // never waits for a generation is shown with a held generation in the robustness tests.)
    auto health = request_once(server.port(), "GET /health HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto after = request_once(server.port(), post_chat(chat + "}"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

// A model file rewritten in place while it is served (cp other.gguf loaded.gguf truncates it,
// then writes the new bytes) takes the mapped weights away: the server says so, once, and ends
// with status 1 instead of dying of SIGBUS. With several compute threads the lost weights are
// touched by all of them at once, and each must reach the handler (the handler used to be
// reset by its first delivery, and the next thread's fault ended the server by the signal,
// mostly without the message).
TEST_F(ServeE2E, ModelFileRewrittenWhileServedEndsWithAMessage) {
    test::TempDir dir;
    // Wide enough layers that every thread of eight gets rows of each product.
    test::TinyModelOptions wide;
    wide.arch = "qwen3";
    wide.vocab = test::TinyVocab::Bpe;
    wide.n_embd = 256;
    wide.n_ff = 1024;
    wide.context_length = 512;
    wide.seed = 12;
    const std::string wide_model = dir.file("wide.gguf");
    test::write_tiny_model(wide, wide_model);
    // Where its layers' weights begin: the embeddings and the output head before them stay.
    uint64_t layers_at = UINT64_MAX;
    {
        auto f = open_gguf(IoContext{}, wide_model);
        ASSERT_TRUE(f.has_value());
        for (const auto& [name, t] : f->tensors)
            if (name.starts_with("blk.")) layers_at = std::min<uint64_t>(layers_at, t.data.data() - f->base());
    }
    ASSERT_LT(layers_at, std::filesystem::file_size(wide_model));

    struct Case {
        const char* name;
        std::string model;
        std::string threads;
        uint64_t keep;  // bytes of the file written back after truncating it
        int rounds;
    };
    const Case cases[] = {
        {"truncated to one page, one thread", model(), "1", 4096, 1},
        {"rewritten without its layers, eight threads", wide_model, "8", layers_at, 3},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            const std::string copy = dir.file("served.gguf");
            std::filesystem::copy_file(c.model, copy, std::filesystem::copy_options::overwrite_existing);
            const std::string head = test::read_all(copy).substr(0, c.keep);
            ServeProcess server(copy, {"-t", c.threads});
            ASSERT_TRUE(server.ready()) << server.err();
            {
                std::ofstream rewrite(copy, std::ios::binary | std::ios::trunc);  // as cp does
                rewrite << head;
            }
            ASSERT_EQ(std::filesystem::file_size(copy), c.keep);
            auto reply = request_once(server.port(),
                                      post_chat(R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":4})"), false,
                                      60'000);
            auto status = server.wait_end(std::chrono::seconds(60));
            ASSERT_TRUE(status.has_value()) << "the server still runs; reply: " << (reply ? reply->body : "none");
            EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "; " << server.err();
            EXPECT_EQ(WEXITSTATUS(*status), 1);
            EXPECT_EQ(server.err(), "error: model file changed on disk\n");
        }
    }
}

// Requests whose clients leave right after sending them cost the request behind them next to
// nothing: the server looks at the connection before it generates and while it generates a
// whole reply. (Generated, each would make the small request wait one more long reply.)
TEST_F(ServeE2E, AbandonedWholeRequestsDoNotDelayTheNextOne) {
    test::TempDir dir;
    test::TinyModelOptions o;  // llama, a context long enough for long replies
    o.context_length = 4096;
    o.seed = 5;
    const std::string model_path = dir.file("long.gguf");
    test::write_tiny_model(o, model_path);
    ServeProcess server(model_path, {"-t", "2"});
    ASSERT_TRUE(server.ready()) << server.err();
    const std::string long_chat =
        post_chat(R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":4000,"temperature":0})");
    using Clock = std::chrono::steady_clock;

    // One long reply to a client that stays, for scale.
    auto t0 = Clock::now();
    auto one = request_once(server.port(), long_chat, false, 120'000);
    const auto one_reply = Clock::now() - t0;
    ASSERT_TRUE(one);
    ASSERT_EQ(one->status, 200) << one->body;
    ASSERT_GE(nlohmann::json::parse(one->body)["usage"]["completion_tokens"].get<int>(), 2000) << "a long reply";

    constexpr int kAbandoned = 16;
    for (int i = 0; i < kAbandoned; ++i) {
        test::RawClient c(server.port());
        ASSERT_TRUE(c.send(long_chat));
    }  // each client closes right after sending
    t0 = Clock::now();
    auto small = request_once(server.port(), post_chat(R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":4})"),
                              false, 300'000);
    const auto waited = Clock::now() - t0;
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200);
    // Before: many of the sixteen replies in turn (the lock is no queue: the small request may
    // overtake some). Now: a few tokens of the one that had started.
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_LT(waited, 2 * one_reply) << "waited " << ms(waited) << " ms; one long reply takes " << ms(one_reply) << " ms";
}

// The numbers in the departure warnings: each line stands for itself and for the count it says
// was left out ("(N more departed clients not shown)"), or is only such a count.
struct DepartureLog {
    size_t lines = 0;
    size_t clients = 0;
};
DepartureLog read_departures(const std::string& err) {
    static const std::regex shown(R"(^warning: request failed: (EndOfStream|ConnectionResetByPeer|WriteFailed)(?: \((\d+) more departed clients not shown\))?$)");
    static const std::regex count_only(R"(^warning: (\d+) more departed clients not shown$)");
    DepartureLog log;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, shown)) {
            ++log.lines;
            log.clients += 1 + (m[2].matched ? std::stoul(m[2].str()) : 0);
        } else if (std::regex_match(line, m, count_only)) {
            ++log.lines;
            log.clients += std::stoul(m[1].str());
        }
    }
    return log;
}

// A client leaving is normal: hundreds of them make a line a second with the count of those
// left out, not a line each; and every one of them is counted. (These leave in the middle of
// their request body, which the server always notices.)
TEST_F(ServeE2E, DepartingClientsAreLoggedAtMostOnceASecond) {
    ServeProcess server(model(), {"-t", "2"});
    ASSERT_TRUE(server.ready()) << server.err();
    constexpr size_t kClients = 300;
    const std::string chat = post_chat(R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":200})");
    const std::string cut_short = chat.substr(0, chat.size() - 10);
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kClients; ++i) {
        test::RawClient c(server.port());
        ASSERT_TRUE(c.send(cut_short));
    }  // each one closes before its body is whole
    DepartureLog log;
    for (int i = 0; i < 200 && (log = read_departures(server.err())).clients < kClients; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(log.clients, kClients) << server.err();
    EXPECT_LE(log.lines, static_cast<size_t>(seconds) + 2) << server.err();
    auto health = request_once(server.port(), "GET /health HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

TEST_F(ServeE2E, OutOfDescriptorsBacksOffAndRecovers) {
    if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
    ServeProcess server(model(), {"-t", "2"}, {"/usr/bin/prlimit", "--nofile=48:48"});
    ASSERT_TRUE(server.ready()) << server.err();
    std::vector<std::unique_ptr<test::RawClient>> clients;
    for (int i = 0; i < 80; ++i) clients.push_back(std::make_unique<test::RawClient>(server.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::string err = server.err();
    size_t failures = 0;
    for (size_t p = err.find("accept failed: "); p != std::string::npos; p = err.find("accept failed: ", p + 1)) ++failures;
    EXPECT_GT(failures, 0u) << "the descriptor limit was reached";
    EXPECT_LT(failures, 40u) << "accept errors back off instead of spinning";
    EXPECT_NE(err.find("accept failed: ProcessFdQuotaExceeded"), std::string::npos);
    clients.clear();
    // Every queued connection is served (and closed by its client) once descriptors free up.
    bool ok = false;
    for (int i = 0; i < 100 && !ok; ++i) {
        auto h = request_once(server.port(), "GET /health HTTP/1.1\r\n\r\n");
        ok = h && h->status == 200;
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace orvo

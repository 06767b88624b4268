#pragma once

// Test scaffolding for the server: a raw-socket HTTP client, a scripted chat backend and an
// in-process server on an ephemeral loopback port.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/net.h"
#include "server/server.h"

namespace orvo::test {

struct HttpReply {
    std::string head;  // status line and headers, through the empty line
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;                                          // chunked coding removed
    std::string raw_body;                                      // as sent
    std::vector<std::string> chunk_size_lines;                 // chunked replies only

    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
};

// A blocking client on one connection with a receive time-out (so a broken server fails the
// test instead of hanging it).
class RawClient {
public:
    explicit RawClient(uint16_t port, std::string host = "127.0.0.1", uint64_t timeout_ms = 10'000) {
        auto addr = parse_ip_address(host, port);
        EXPECT_TRUE(addr.has_value());
        if (!addr) return;
        auto s = connect_tcp(*addr);
        EXPECT_TRUE(s.has_value());
        if (!s) return;
        socket_ = std::move(*s);
        (void)set_socket_timeouts(socket_.fd(), timeout_ms, timeout_ms);
    }
    bool connected() const { return socket_.valid(); }
    int fd() const { return socket_.fd(); }

    bool send(std::string_view bytes) { return send_all(socket_.fd(), bytes.data(), bytes.size()).has_value(); }

    // Reads one reply (whole or chunked). None when the connection closed (or timed out)
    // before a whole reply arrived.
    std::optional<HttpReply> read_reply(bool head_request = false) {
        HttpReply r;
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!more()) return std::nullopt;
        r.head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        std::string_view rest = r.head;
        auto line = [&] {
            size_t nl = rest.find("\r\n");
            std::string l(rest.substr(0, nl));
            rest.remove_prefix(nl + 2);
            return l;
        };
        std::string status_line = line();
        if (status_line.size() < 12) return std::nullopt;
        r.status = std::stoi(status_line.substr(9, 3));
        for (std::string l = line(); !l.empty(); l = line()) {
            size_t c = l.find(": ");
            r.headers.emplace_back(l.substr(0, c), l.substr(c + 2));
        }
        if (r.status == 100 || head_request) return r;
        if (auto cl = r.header("content-length")) {
            size_t n = std::stoull(*cl);
            while (buf_.size() < n)
                if (!more()) return std::nullopt;
            r.body = r.raw_body = buf_.substr(0, n);
            buf_.erase(0, n);
            return r;
        }
        if (r.header("transfer-encoding") == "chunked") {
            for (;;) {
                size_t nl;
                while ((nl = buf_.find("\r\n")) == std::string::npos)
                    if (!more()) return std::nullopt;
                std::string size_line = buf_.substr(0, nl);
                r.chunk_size_lines.push_back(size_line);
                size_t n = std::stoull(size_line, nullptr, 16);
                while (buf_.size() < nl + 2 + n + 2)
                    if (!more()) return std::nullopt;
                r.raw_body += buf_.substr(0, nl + 2 + n + 2);
                r.body += buf_.substr(nl + 2, n);
                buf_.erase(0, nl + 2 + n + 2);
                if (n == 0) return r;
            }
        }
        return r;  // no body framing: nothing more
    }

    // True when the server closes the connection (reads until EOF; false on time-out or if
    // more bytes arrive).
    bool closed_by_server() {
        char c;
        auto n = receive_some(socket_.fd(), &c, 1);
        return n.has_value() && *n == 0 && buf_.empty();
    }

    const std::string& pending() const { return buf_; }
    void close() { socket_.close(); }

private:
    bool more() {
        char tmp[65536];
        auto n = receive_some(socket_.fd(), tmp, sizeof tmp);
        if (!n || *n == 0) return false;
        buf_.append(tmp, *n);
        return true;
    }
    Socket socket_;
    std::string buf_;
};

// Scripted backend: the prompt is the bytes of "role:text\n" per turn (system text first when
// no system turn leads); the reply is `reply_pieces`, one piece per token, cut at max_tokens.
class FakeBackend : public ChatBackend {
public:
    std::vector<std::string> reply_pieces{"Hello", ",", " world"};
    uint64_t context = 4096;
    std::optional<EngineError> render_error;
    std::optional<EngineError> generate_error;     // returned before any text
    std::optional<EngineError> error_after_text;   // returned after the pieces
    std::chrono::milliseconds piece_delay{0};
    uint64_t pieces_limit = 0;                     // 0: the script as is; else repeat up to this many
    std::atomic<bool> hold{false};                 // generations wait here (after counting) while set

    std::atomic<int> generations{0};
    std::atomic<uint64_t> tokens{0};               // generated by every generation together
    std::atomic<int> active{0};
    std::atomic<int> max_active{0};
    std::atomic<bool> last_ended_by_sink_error{false};
    std::string last_prompt_text;
    SamplerConfig last_sampling;
    uint64_t last_max_tokens = 0;

    Status render_prompt(std::span<const ChatTurn> turns, std::string_view system_text,
                         std::vector<uint32_t>& prompt) override {
        if (render_error) return fail(*render_error);
        // Written straight into `prompt`, sized first: a 64 MiB turn costs one pass, not a text
        // that doubles its way up and a copy of it.
        auto append = [&](std::string_view piece) { prompt.insert(prompt.end(), piece.begin(), piece.end()); };
        const bool system_first = turns.empty() || turns[0].role != 0;
        size_t size = system_first ? system_text.size() + 3 : 0;
        for (const ChatTurn& t : turns) size += t.text.size() + 3 + std::to_string(t.role).size();
        prompt.clear();
        prompt.reserve(size);
        if (system_first) {
            append("0:");
            append(system_text);
            append("\n");
        }
        for (const ChatTurn& t : turns) {
            append(std::to_string(t.role));
            append(":");
            append(t.text);
            append("\n");
        }
        return {};
    }
    uint64_t context_length() const override { return context; }
    Result<ChatGenerationStats> generate(std::span<const uint32_t> prompt, uint64_t max_tokens, const SamplerConfig& sampling,
                                         ChatTextSink& sink) override {
        int now = ++active;
        int prev = max_active.load();
        while (now > prev && !max_active.compare_exchange_weak(prev, now)) {}
        ++generations;
        last_prompt_text.assign(prompt.begin(), prompt.end());
        last_sampling = sampling;
        last_max_tokens = max_tokens;
        last_ended_by_sink_error = false;
        struct Leave {
            std::atomic<int>& a;
            ~Leave() { --a; }
        } leave{active};
        while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (generate_error) return fail(*generate_error);
        ChatGenerationStats st;
        st.prompt_tokens = prompt.size();
        st.prefill_ns = 1000;
        uint64_t total = pieces_limit ? pieces_limit : reply_pieces.size();
        for (uint64_t i = 0; i < total; ++i) {
            if (st.generated_tokens == max_tokens) {
                st.finish_length = true;
                break;
            }
            if (piece_delay.count()) std::this_thread::sleep_for(piece_delay);
            ++st.generated_tokens;
            ++tokens;
            // As the real backend does: the sink hears of each token, then gets its text.
            auto s = sink.token_generated();
            if (s) s = sink.write_text(reply_pieces[i % reply_pieces.size()]);
            if (!s) {
                last_ended_by_sink_error = true;
                return fail(s.error());
            }
        }
        if (error_after_text) return fail(*error_after_text);
        st.decode_ns = 2000;
        return st;
    }
};

// A server on 127.0.0.1 with an ephemeral port, serving on its own thread; stopped (and
// every connection thread joined) when destroyed.
class TestServer {
public:
    explicit TestServer(ChatBackend* backend, ServerOptions options = {}, std::string model_name = "tiny.gguf",
                        RouteHook hook = {})
        : server_(state_, hook, "You are a helpful assistant.", options) {
        state_.backend = backend;
        state_.model_name = std::move(model_name);
        auto s = server_.bind("127.0.0.1", 0);
        EXPECT_TRUE(s.has_value());
        thread_ = std::thread([this] { server_.serve(); });
    }
    ~TestServer() {
        server_.stop();
        thread_.join();
    }
    uint16_t port() const { return server_.port(); }
    ServerState& state() { return state_; }
    HttpServer& server() { return server_; }

private:
    ServerState state_;
    HttpServer server_;
    std::thread thread_;
};

// A client that sends one request slowly on its own thread: the head and the first `fast` body
// bytes at once, then `step` bytes every `every`, until the whole request is out, the server
// answers or closes, or `give_up` has passed; then it reads the answer.
class TricklingClient {
public:
    struct Pace {
        size_t fast = 0;  // body bytes sent with the head
        size_t step = 1;
        std::chrono::milliseconds every{100};
        std::chrono::milliseconds give_up{10'000};
    };

    TricklingClient(uint16_t port, std::string request, Pace pace)
        : client_(port, "127.0.0.1", 5'000), thread_([this, r = std::move(request), pace] { run(r, pace); }) {}
    ~TricklingClient() { join(); }
    TricklingClient(const TricklingClient&) = delete;
    TricklingClient& operator=(const TricklingClient&) = delete;

    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool ended() const { return ended_.load(); }
    // After join(): the answer (none when the connection closed or stayed silent), and whether
    // it said "connection: close" and the server then closed the connection.
    const std::optional<HttpReply>& answer() const { return answer_; }
    bool closed_after_answer() const { return closed_; }

private:
    void run(const std::string& request, const Pace& pace) {
        const size_t head = request.find("\r\n\r\n") + 4;
        size_t sent = std::min(request.size(), head + pace.fast);
        bool ok = client_.send(std::string_view(request).substr(0, sent));
        const auto give_up = std::chrono::steady_clock::now() + pace.give_up;
        while (ok && sent < request.size() && std::chrono::steady_clock::now() < give_up) {
            if (wait_readable(client_.fd(), static_cast<uint64_t>(pace.every.count()))) break;  // answered or closed
            const size_t n = std::min(pace.step, request.size() - sent);
            ok = client_.send(std::string_view(request).substr(sent, n));
            sent += n;
        }
        answer_ = client_.read_reply();
        closed_ = answer_.has_value() && answer_->header("connection") == "close" && client_.closed_by_server();
        ended_ = true;
    }

    RawClient client_;
    std::optional<HttpReply> answer_;
    bool closed_ = false;
    std::atomic<bool> ended_{false};
    std::thread thread_;  // last: starts once the rest is built
};

// Polls `done` for up to `limit`; true when it became true.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// One request on a fresh connection; the reply (or none).
inline std::optional<HttpReply> request_once(uint16_t port, const std::string& bytes, bool head_request = false,
                                            uint64_t timeout_ms = 10'000) {
    RawClient c(port, "127.0.0.1", timeout_ms);
    if (!c.send(bytes)) return std::nullopt;
    return c.read_reply(head_request);
}

inline std::string post_chat(std::string_view body, std::string_view extra_headers = "") {
    std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\n" +
                       std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::string request;
    request.reserve(head.size() + body.size());  // bodies of tens of MiB are copied once
    request += head;
    request += body;
    return request;
}

}  // namespace orvo::test

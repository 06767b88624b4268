// The engine's HTTP client against a canned server on a loopback socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "engine_client.h"
#include "processes.h"

namespace orvo::desktop {
namespace {

// Runs curl's global setup once during static initialization, before any test starts;
// RepliesAndTheirTexts asserts that it succeeded.
const bool curl_ready = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;

// Answers every request with one status and body; keeps what it received. With `hold` set it
// answers only once released.
class CannedServer {
public:
    // The address keeps port 0, so bind lets the kernel pick a free loopback port, which
    // getsockname then reads back. The serving thread starts last, once fd_ and held_ are set,
    // because serve reads both.
    CannedServer(int status, std::string body, bool hold = false) : status_(status), body_(std::move(body)), held_(hold) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // release comes first so that a held serve() wakes up. shutdown then makes the blocked accept
    // return an error, which ends serve's loop so that join can return. fd_ is closed only after
    // join, so the thread never touches a closed descriptor.
    ~CannedServer() {
        release();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Copied under the lock because serve writes last_ on its own thread. It stays empty until a
    // first request has been read.
    std::string last_request() {
        std::lock_guard lock(mutex_);
        return last_;
    }
    // Also called by the destructor, so a server that is still held cannot block its own thread's
    // join.
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        cv_.notify_all();
    }

private:
    // Handles one connection at a time: it reads the request, records it, waits while held,
    // replies once and closes the connection.
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string in;
            char buf[4096];
            size_t head_end = std::string::npos;
            size_t length = 0;
            // Reads until the blank line has arrived and the body is complete. For example,
            // head_end 100 and length 40 need 144 bytes: 100, plus 4 for "\r\n\r\n", plus 40. A
            // read that fails or hits end of stream stops early with whatever has arrived.
            while (head_end == std::string::npos || in.size() < head_end + 4 + length) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
                // The header is scanned once, when the blank line first appears. Content-Length
                // only counts if it lies inside the header, and the match is case-sensitive.
                // Without a match no body is awaited.
                if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
                    size_t at = in.find("Content-Length: ");
                    if (at != std::string::npos && at < head_end) length = std::stoul(in.substr(at + 16));
                }
            }
            {
                std::unique_lock lock(mutex_);
                last_ = in;
                // last_ is stored before the wait, so a test polling last_request can see the
                // request while the reply is still held back.
                cv_.wait(lock, [this] { return !held_; });
            }
            std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
            (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);  // the client may be gone
            ::close(c);
        }
    }

    int status_;
    std::string body_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string last_;
    bool held_;
};

// Returns the exception's text, or "" when engine_request returns normally; the reply itself is
// dropped.
std::string failure(const EngineEndpoint& endpoint, const std::string& path, const json& body) {
    try {
        engine_request(endpoint, path, body);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

struct ReplyCase {
    int status;
    const char* body;
    const char* shown;  // "" = success; a text ending in "*" is a prefix
};

TEST(EngineRequest, RepliesAndTheirTexts) {
    ASSERT_TRUE(curl_ready);
    const ReplyCase cases[] = {
        {200, R"({"ok":true})", ""},
        {400, R"({"error":"invalid model name"})", "invalid model name"},
        {422, R"({"error":"Model file not found."})", "Model file not found."},
        // The chat route's error object shows its message, not a JSON type error.
        {503, R"({"error":{"message":"no model is loaded"}})", "no model is loaded"},
        {404, R"({})", "Engine request failed"},
        {500, R"({"error":42})", "Engine request failed"},
        {500, R"({"error":{"code":1}})", "Engine request failed"},
        {500, R"(["error"])", "Engine request failed"},
        // The body is parsed before the status is looked at.
        {500, "<html>oops</html>", "[json.exception.parse_error.101]*"},
        {200, "", "[json.exception.parse_error.101]*"},
    };
    for (const ReplyCase& c : cases) {
        // Each case gets a fresh server, so one case's reply or recorded request cannot carry over
        // into the next.
        CannedServer server(c.status, c.body);
        std::string shown = failure({server.url()}, "/api/state", nullptr);
        std::string want = c.shown;
        // A trailing "*" limits the comparison to the text before it, because the parse error's
        // message goes on past that prefix.
        if (!want.empty() && want.back() == '*')
            EXPECT_EQ(shown.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << c.body;
        else
            EXPECT_EQ(shown, want) << c.status << " " << c.body;
    }
}

TEST(EngineRequest, GetAndPostCarryTheAppHeader) {
    CannedServer server(200, R"({"ok":true})");
    EXPECT_EQ(engine_request({server.url()}, "/api/state", nullptr), json::parse(R"({"ok":true})"));
    std::string get = server.last_request();
    // A null body produces a GET; the JSON object below produces a POST.
    EXPECT_EQ(get.substr(0, 20), "GET /api/state HTTP/");
    EXPECT_NE(get.find("\r\nX-Orvo-App: 1\r\n"), std::string::npos) << get;
    EXPECT_NE(get.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << get;
    EXPECT_NE(get.find("\r\nHost: 127.0.0.1:"), std::string::npos) << get;

    engine_request({server.url()}, "/api/load", {{"name", "é.gguf"}, {"gpu", false}, {"ctx", 4096}});
    std::string post = server.last_request();
    EXPECT_EQ(post.substr(0, 20), "POST /api/load HTTP/");
    EXPECT_NE(post.find("\r\nX-Orvo-App: 1\r\n"), std::string::npos) << post;
    // The body goes out as compact JSON with its keys in sorted order, and the non-ASCII name is
    // sent as raw UTF-8.
    EXPECT_EQ(post.substr(post.find("\r\n\r\n") + 4), R"({"ctx":4096,"gpu":false,"name":"é.gguf"})");
}

TEST(EngineRequest, ProxyVariablesAreNotUsed) {
    CannedServer server(200, R"({"ok":true})");
    // A proxy that would refuse every connection.
    const uint16_t dead = reserve_local_port();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(dead);
    const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    // Both spellings of every variable are set, and the no_proxy variables are cleared so that no
    // exclusion can explain a success. A success therefore means the proxy settings were ignored.
    for (const char* n : names) ::setenv(n, proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    std::string shown = failure({server.url()}, "/api/state", nullptr);
    // The variables are removed before any expectation runs, so a failing check cannot leave them
    // set for later tests.
    for (const char* n : names) ::unsetenv(n);
    EXPECT_EQ(shown, "");
}

TEST(EngineRequest, NoEngineListening) {
    const uint16_t port = reserve_local_port();
    EXPECT_EQ(failure({"http://127.0.0.1:" + std::to_string(port)}, "/api/state", nullptr),
              curl_easy_strerror(CURLE_COULDNT_CONNECT));
}

TEST(EngineRequest, ClosingAbortsATransferInProgress) {
    CannedServer server(200, R"({"ok":true})", /*hold=*/true);
    std::atomic<bool> closing{false};
    std::string shown;
    // The endpoint's second member points at the closing flag. The request runs on its own thread
    // because the held server keeps it blocked.
    std::thread request([&] { shown = failure({server.url(), &closing}, "/v1/chat/completions", json::object()); });
    while (server.last_request().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    closing = true;  // the window goes away while the engine is still working
    request.join();
    // The abort comes from curl's callback, not from the server, which is still holding its reply.
    // The server's destructor then releases it, and MSG_NOSIGNAL covers the closed client.
    EXPECT_EQ(shown, curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
}

}  // namespace
}  // namespace orvo::desktop

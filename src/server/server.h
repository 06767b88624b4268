#pragma once

// The engine's HTTP/1.1 server: one listening socket, one detached thread (16 MiB stack) per
// accepted connection with a keep-alive request loop, an optional route hook tried before
// the built-in routes (POST /v1/chat/completions, GET /health, GET /v1/models).
//
// Threads: the caller of `serve()` runs the accept loop; each connection runs on its own
// thread. The number of connection threads is bounded (`max_connections`): at the bound the
// accept loop closes the connection that has waited longest for a request head (at least a
// second, with nothing unread on its socket), or, when no connection is idle like that, waits
// until one ends or becomes so (clients queue in the listen backlog). A connection gets `idle_timeout_ms` for the first byte of each request and
// `head_timeout_ms` for the whole head, however slowly it trickles in; a body must keep its
// `body_pace` (and each read has a time-out), replies a send time-out, so a stalled or vanished
// client can hold neither its thread, nor body memory, nor the generation lock for long; a chat
// request whose client has gone is not generated for, or stops soon (chat.h). Requests failed
// by clients that left are logged at most once a second (`HttpServer::departures`).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "common/log.h"
#include "common/net.h"
#include "common/writer.h"
#include "server/body_budget.h"
#include "server/chat_backend.h"
#include "server/http.h"

namespace orvo {

class VisionEncoder;  // the session's image encoder (vision subsystem); null = no image input

// The chat-template family code of the Gemma-turns format, the only one that takes images.
inline constexpr uint8_t kGemmaTurnsFamily = 6;

// State shared by every connection thread; owned by the command that runs the server and
// alive as long as it serves. `generation_lock` is held by a chat request for its whole
// generation; `state_mutex` guards the last-request figures and `model_name`. When both are
// held, `generation_lock` is taken first. Neither is ever held while waiting on a socket,
// except the generation lock during a streamed reply (bounded by the send time-out).
struct ServerState {
    ChatBackend* backend = nullptr;  // null = no model loaded (only the app can be so)
    std::string model_name;          // shown in replies; empty = no model
    const VisionEncoder* vision = nullptr;
    uint8_t template_family = 0;

    double last_decode_tps = 0;
    double last_prefill_tps = 0;
    uint64_t last_prompt_tokens = 0;
    uint64_t last_completion_tokens = 0;

    std::mutex generation_lock;
    std::mutex state_mutex;

    // Request-body bytes held in memory by all connections together (chat and image bodies,
    // from their first byte until their request ends). Tests may lower its limit.
    BodyBudget body_budget;

    // The prompt ids of the chat request being served; used only under generation_lock and
    // kept between requests so that rendering a prompt does not allocate once it has grown.
    std::vector<uint32_t> prompt_ids;
};

struct RouteResult {
    EngineError error{};   // 0 = none; otherwise the request failed (logged, connection closed)
    bool handled = false;  // true: the handler wrote its reply
};

// A route hook tried before the built-in routes. `path` is the target cut at its first '?'.
struct RouteHook {
    void* context = nullptr;
    RouteResult (*handler)(void* context, HttpRequest& request, std::string_view path) = nullptr;
    bool present = false;
};

struct ServerOptions {
    uint64_t receive_timeout_ms = 60'000;  // each read of a request body
    uint64_t send_timeout_ms = 30'000;     // a client that stops reading
    uint32_t max_connections = 256;        // live connection threads
    uint64_t idle_timeout_ms = 10'000;     // a connection without a request (new or kept alive)
    uint64_t head_timeout_ms = 30'000;     // a whole request head, from its first byte
    BodyPace body_pace{};                  // how fast a request body must keep arriving
};

// What the accept loop knows of a live connection: whether it is waiting for a request head
// (then it may be shed to make room for a new client when every slot is taken) and since when.
// Guarded by the server's mutex.
struct ConnectionSlot {
    int fd = -1;
    bool waiting = true;   // before or inside a request head
    bool shed = false;     // closed by the server to make room
    std::chrono::steady_clock::time_point since;
};

class HttpServer;

// One accepted connection, owned by its thread.
struct HttpConnection {
    ServerState* server_state = nullptr;
    std::string_view system_prompt;
    RouteHook hook;
    Socket socket;
    // The text of a whole (non-streamed) chat reply; reused by the connection's requests.
    std::string reply_text;
    // The server's record of this connection (null for a connection run outside a server).
    HttpServer* server = nullptr;
    ConnectionSlot* slot = nullptr;
};

class HttpServer {
public:
    HttpServer(ServerState& state, RouteHook hook, std::string system_prompt, ServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Parses `host` (numeric only) and listens on it. ParseFailed, UnresolvedScope,
    // AddressInUse, or another socket error.
    Status bind(std::string_view host, uint16_t port);
    // The bound port (useful after binding port 0).
    uint16_t port() const;
    // Accepts connections until `stop()`. Accept errors are logged ("accept failed: Name");
    // descriptor or memory exhaustion backs off for a moment instead of spinning.
    void serve();
    // Callable from any thread: ends `serve()`, shuts down every live connection and waits
    // until all connection threads have ended.
    void stop();

    // Number of live connection threads.
    uint32_t active_connections() const;

    // The warnings of requests whose client went away ("request failed: EndOfStream",
    // "ConnectionResetByPeer", "WriteFailed"): at most one line a second, with the count of
    // those left out ("(N more departed clients not shown)"); the accept loop writes a count
    // left over on its own once it is due ("N more departed clients not shown").
    RateLimitedLog& departures() { return departures_; }

    // The connection starts or ends waiting for a request head. Leaving the wait fails when
    // the server has shed the connection meanwhile (it is to close).
    void enter_wait(ConnectionSlot& slot);
    bool leave_wait(ConnectionSlot& slot);

private:
    friend void* connection_thread_main(void*);
    void connection_ended(int fd);
    // With every slot taken: closes the connection that has waited longest for a request head,
    // if it has waited a second on an empty socket. Caller holds mutex_. False when none has.
    bool shed_one_waiting();

    ServerState& state_;
    RouteHook hook_;
    std::string system_prompt_;
    ServerOptions options_;
    Socket listener_;
    RateLimitedLog departures_{"", "departed clients"};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, ConnectionSlot*> live_;  // live connections by socket
    uint32_t active_ = 0;
    bool serving_ = false;
};

// Binds and serves forever; returns only when the address cannot be parsed or the socket
// cannot be bound or listened on, with that error.
Status run_http_server(ServerState& state, const RouteHook& hook, std::string_view host, uint16_t port,
                       std::string_view system_prompt, const ServerOptions& options = {});

// The body of a connection thread: the keep-alive request loop. When the server ends the
// connection it shuts down its sending side and drains briefly; the caller closes the socket.
void handle_connection(HttpConnection& connection, const ServerOptions& options);

struct ServeArgs {
    std::string_view host = "127.0.0.1";
    uint16_t port = 11436;
    std::string_view system_prompt = "You are a helpful assistant.";
    std::string_view model_name;
    const VisionEncoder* vision = nullptr;
    uint8_t template_family = 0;
};

// `orvo serve`: writes the banner to `out`, then serves the chat API over `backend` until
// the process ends. Returns only an error: a failed banner write, or the bind error.
Status serve_command(ChatBackend& backend, const ServeArgs& args, Writer& out);

// The last component of a model path, trailing '/' ignored ("/m/llama.gguf" -> "llama.gguf").
std::string_view model_name_from_path(std::string_view path);

}  // namespace orvo

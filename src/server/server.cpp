#include "server/server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <sys/ioctl.h>
#include <thread>

#include "common/log.h"
#include "server/chat.h"
#include "server/json_text.h"

namespace orvo {

namespace {

constexpr size_t kThreadStack = 16u << 20;     // 16 MiB: sized for the generation code
constexpr size_t kThreadGuard = 4096;
constexpr size_t kAltSignalStack = 256u << 10;  // 256 KiB
// How long a connection must have waited for a request before it may be closed to make room.
constexpr auto kIdleBeforeShed = std::chrono::seconds(1);

// A connection and the server it belongs to, handed to the thread.
struct ConnectionTask {
    HttpServer* server;
    HttpConnection connection;
    ServerOptions options;
    ConnectionSlot slot;
};

std::string error_text(EngineError e) { return std::string(error_name(e)); }

// The errors of a request whose client went away (closed or reset its connection before or
// while it was answered): a normal event, logged at most once a second.
bool is_departure(EngineError e) {
    return e == EngineError::EndOfStream || e == EngineError::ConnectionResetByPeer || e == EngineError::WriteFailed;
}

// After the server decides to close (also when a client ran out of time): stop sending, so the
// client sees the end of the stream first, then read and drop what it still sends for a moment,
// so that closing does not reset the connection before the client has read the reply. The
// drain is bounded in bytes and in time: a client that trickles on cannot hold it.
void lingering_close(Socket& socket) {
    using Clock = std::chrono::steady_clock;
    ::shutdown(socket.fd(), SHUT_WR);
    const auto end = Clock::now() + std::chrono::seconds(1);
    char scratch[4096];
    for (size_t total = 0; total < (256u << 10);) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0 || !wait_readable(socket.fd(), static_cast<uint64_t>(std::min<int64_t>(left, 500)))) break;
        auto n = receive_some(socket.fd(), scratch, sizeof scratch);
        if (!n || *n == 0) break;
        total += *n;
    }
}

Status send_models(HttpConnection& conn, HttpRequest& req) {
    std::string name;
    {
        std::lock_guard lock(conn.server_state->state_mutex);
        name = conn.server_state->model_name;
    }
    std::string body;
    if (name.empty()) {
        body = "{\"object\":\"list\",\"data\":[]}";
    } else {
        body = "{\"object\":\"list\",\"data\":[{\"id\":";
        append_json_string(body, name);
        body += ",\"object\":\"model\",\"owned_by\":\"orvo\"}]}";
    }
    return send_response(req, body);
}

// Runs the routes for one request; returns the handler's error.
Status route_request(HttpConnection& conn, HttpRequest& req) {
    std::string_view path = req.path();
    // Any web page can make the user's browser POST here: one sent from a page of another
    // origin is refused before any route sees it (same-origin pages, and clients that send
    // no Origin, are served).
    if (req.method == HttpMethod::Post) {
        if (auto origin = req.header("origin"); origin && !is_loopback_origin(*origin, local_port(conn.socket))) {
            refuse_body(req);
            return send_json_error(req, 403, "cross-origin request refused");
        }
    }
    if (conn.hook.present) {
        RouteResult r = conn.hook.handler(conn.hook.context, req, path);
        if (r.error != EngineError{}) return fail(r.error);
        if (r.handled) return {};
    }
    if (req.method == HttpMethod::Post && path == "/v1/chat/completions") return handle_chat_completions(conn, req);
    if (req.method == HttpMethod::Get && path == "/health") return send_response(req, "{\"status\":\"ok\"}");
    if (req.method == HttpMethod::Get && path == "/v1/models") return send_models(conn, req);
    return send_response(req, "{\"error\":{\"message\":\"not found\"}}", {.status = 404});
}

// Per-thread alternate signal stack, removed when the thread ends.
struct AltSignalStack {
    void* memory = nullptr;
    AltSignalStack() {
        memory = std::malloc(kAltSignalStack);
        if (!memory) return;
        stack_t ss{};
        ss.ss_sp = memory;
        ss.ss_size = kAltSignalStack;
        if (::sigaltstack(&ss, nullptr) != 0) {
            std::free(memory);
            memory = nullptr;
        }
    }
    ~AltSignalStack() {
        if (!memory) return;
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        (void)::sigaltstack(&ss, nullptr);
        std::free(memory);
    }
};

}  // namespace

void handle_connection(HttpConnection& conn, const ServerOptions& options) {
    AltSignalStack alt_stack;
    (void)set_socket_timeouts(conn.socket.fd(), options.receive_timeout_ms, options.send_timeout_ms);
    HttpStream stream(conn.socket.fd());
    HttpRequest req;
    req.body_pace = options.body_pace;
    bool peer_closed = false;
    const HeadTimeouts head_timeouts{options.idle_timeout_ms, options.head_timeout_ms};
    for (;;) {
        if (conn.slot) conn.server->enter_wait(*conn.slot);
        HeadStatus hs = read_request_head(stream, req, head_timeouts);
        if (hs != HeadStatus::Ok) {
            peer_closed = hs == HeadStatus::Closed;
            break;
        }
        if (conn.slot && !conn.server->leave_wait(*conn.slot)) break;  // shed meanwhile
        Status result = route_request(conn, req);
        if (!result) {
            const std::string line = "request failed: " + error_text(result.error());
            if (conn.server && is_departure(result.error())) conn.server->departures().warn(line);
            else log_warning(line);
            break;
        }
        // A handler that answered nothing leaves the client waiting: close instead.
        if (!req.replied || !req.keep_alive) break;
    }
    if (!peer_closed) lingering_close(conn.socket);
}

// ---------------------------------------------------------------- HttpServer

HttpServer::HttpServer(ServerState& state, RouteHook hook, std::string system_prompt, ServerOptions options)
    : state_(state), hook_(hook), system_prompt_(std::move(system_prompt)), options_(options) {}

HttpServer::~HttpServer() { stop(); }

Status HttpServer::bind(std::string_view host, uint16_t port) {
    auto address = parse_ip_address(host, port);
    if (!address) return fail(address.error());
    auto listener = listen_tcp(*address, 128);
    if (!listener) return fail(listener.error());
    listener_ = std::move(*listener);
    return {};
}

uint16_t HttpServer::port() const { return local_port(listener_); }

uint32_t HttpServer::active_connections() const {
    std::lock_guard lock(mutex_);
    return active_;
}

void* connection_thread_main(void* arg) {
    auto* task = static_cast<ConnectionTask*>(arg);
    int fd = task->connection.socket.fd();
    handle_connection(task->connection, task->options);
    HttpServer* server = task->server;
    {
        std::lock_guard lock(server->mutex_);
        server->live_.erase(fd);  // before the descriptor can be reused
    }
    delete task;  // closes the socket
    server->connection_ended(fd);
    return nullptr;
}

void HttpServer::connection_ended(int fd) {
    std::lock_guard lock(mutex_);
    live_.erase(fd);
    --active_;
    changed_.notify_all();
}

void HttpServer::enter_wait(ConnectionSlot& slot) {
    std::lock_guard lock(mutex_);
    if (slot.waiting) return;  // a new connection waits since it was accepted
    slot.waiting = true;
    slot.since = std::chrono::steady_clock::now();
}

bool HttpServer::leave_wait(ConnectionSlot& slot) {
    std::lock_guard lock(mutex_);
    slot.waiting = false;
    return !slot.shed;
}

bool HttpServer::shed_one_waiting() {
    // Only a connection that has waited a while on an empty socket is idle: one just accepted,
    // or one whose request bytes have arrived but are not read yet, is a client being served.
    const auto now = std::chrono::steady_clock::now();
    ConnectionSlot* oldest = nullptr;
    for (auto& [fd, slot] : live_) {
        if (!slot->waiting || slot->shed || now - slot->since < kIdleBeforeShed) continue;
        if (oldest && slot->since >= oldest->since) continue;
        int pending = 0;
        if (::ioctl(fd, FIONREAD, &pending) != 0 || pending > 0) continue;
        oldest = slot;
    }
    if (!oldest) return false;
    oldest->shed = true;
    shutdown_socket(oldest->fd);  // its read ends at once; the thread then leaves
    return true;
}

void HttpServer::serve() {
    {
        std::lock_guard lock(mutex_);
        serving_ = true;
    }
    while (!stopping_.load()) {
        {
            // Bounded threads. At the bound, make room by closing the connection that has waited
            // longest for a request (a slow or idle client), so a new client is served at once;
            // when every connection is busy with a request, wait for one to end (clients queue in
            // the backlog meanwhile).
            for (;;) {
                (void)departures_.flush();
                const bool client_waiting = wait_readable(listener_.fd(), 0);
                std::unique_lock lock(mutex_);
                if (active_ < options_.max_connections || stopping_.load()) break;
                size_t shedding = 0;
                for (auto& [fd, slot] : live_) shedding += slot->shed;
                if (client_waiting && shedding == 0) (void)shed_one_waiting();
                changed_.wait_for(lock, std::chrono::milliseconds(50));
            }
        }
        if (stopping_.load()) break;
        // Left-out departure warnings are written once due, also when no client comes: while
        // lines may be left out (an interval of the log runs), the wait for a client ends with it.
        (void)departures_.flush();
        if (auto end = departures_.interval_end()) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*end - std::chrono::steady_clock::now()).count();
            if (!wait_readable(listener_.fd(), static_cast<uint64_t>(std::clamp<int64_t>(ms, 1, 1000)))) continue;
        }
        auto accepted = accept_tcp(listener_);
        if (!accepted) {
            if (stopping_.load()) break;
            EngineError e = accepted.error();
            log_warning("accept failed: " + error_text(e));
            // Out of descriptors or memory: accepting again at once would fail again at once.
            if (e == EngineError::ProcessFdQuotaExceeded || e == EngineError::SystemFdQuotaExceeded ||
                e == EngineError::SystemResources || e == EngineError::OutOfMemory)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        auto* task = new (std::nothrow) ConnectionTask{this, {}, options_, {}};
        if (!task) continue;  // the socket closes with `accepted`
        task->connection.server_state = &state_;
        task->connection.system_prompt = system_prompt_;
        task->connection.hook = hook_;
        int fd = accepted->fd();
        task->connection.socket = std::move(*accepted);
        task->slot.fd = fd;
        task->slot.since = std::chrono::steady_clock::now();
        task->connection.server = this;
        task->connection.slot = &task->slot;

        pthread_attr_t attr;
        bool started = false;
        if (pthread_attr_init(&attr) == 0) {
            if (pthread_attr_setstacksize(&attr, kThreadStack) == 0 && pthread_attr_setguardsize(&attr, kThreadGuard) == 0 &&
                pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0) {
                std::lock_guard lock(mutex_);
                ++active_;
                live_[fd] = &task->slot;
                pthread_t thread;
                started = pthread_create(&thread, &attr, connection_thread_main, task) == 0;
                if (!started) {
                    --active_;
                    live_.erase(fd);
                }
            }
            pthread_attr_destroy(&attr);
        }
        if (!started) delete task;  // closes the socket; the client sees it closed
    }
    std::lock_guard lock(mutex_);
    serving_ = false;
    changed_.notify_all();
}

void HttpServer::stop() {
    stopping_.store(true);
    std::unique_lock lock(mutex_);
    changed_.notify_all();
    if (listener_.valid()) shutdown_socket(listener_.fd());
    changed_.wait(lock, [&] { return !serving_; });
    for (auto& [fd, slot] : live_) shutdown_socket(fd);
    changed_.wait(lock, [&] { return active_ == 0; });
    listener_.close();
}

Status run_http_server(ServerState& state, const RouteHook& hook, std::string_view host, uint16_t port,
                       std::string_view system_prompt, const ServerOptions& options) {
    // Lives for the process: serve() never returns without stop().
    auto* server = new HttpServer(state, hook, std::string(system_prompt), options);
    if (auto s = server->bind(host, port); !s) {
        delete server;
        return s;
    }
    server->serve();
    return {};
}

// ---------------------------------------------------------------- serve

std::string_view model_name_from_path(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Status serve_command(ChatBackend& backend, const ServeArgs& args, Writer& out) {
    ServerState state;
    state.backend = &backend;
    state.model_name = std::string(args.model_name);
    state.vision = args.vision;
    state.template_family = args.template_family;
    // Lives for the process: serve() never returns without stop().
    auto* server = new HttpServer(state, RouteHook{}, std::string(args.system_prompt));
    if (auto s = server->bind(args.host, args.port); !s) {
        delete server;
        return s;
    }
    // The banner comes once the port is ours and names the port actually bound (--port 0).
    // An IPv6 literal is put in brackets so that the address reads as a URL.
    const bool v6 = args.host.find(':') != std::string_view::npos;
    std::string banner = "orvo serving " + std::string(args.model_name) + " on http://";
    banner += v6 ? "[" + std::string(args.host) + "]" : std::string(args.host);
    banner += ":" + std::to_string(server->port()) + "  (OpenAI-compatible: /v1/chat/completions)\n";
    Status written = out.write(banner);
    if (written) written = out.flush();
    if (!written) {
        delete server;
        return written;
    }
    server->serve();
    return {};
}

}  // namespace orvo

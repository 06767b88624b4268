// The worker's accept loop and the start of every session: the responder handshake, the
// first authenticated message, the session lock and the status reply. What a coordinator's
// session does after its set-up is in worker_session.cpp.

#include "link/worker.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/log.h"
#include "link/channel.h"
#include "link/worker_internal.h"
#include "model/model_config.h"
#include "model/session.h"

namespace orvo {

namespace {

constexpr size_t kSessionStack = size_t(16) << 20;
constexpr size_t kSessionGuard = 4096;
constexpr size_t kAltSignalStack = size_t(256) << 10;

// The largest first message a peer may send before it has authenticated: a set-up (57 bytes);
// the end message and a status query are empty.
constexpr uint32_t kFirstFrameMax = kLinkFrameMin + kLinkSetupSize;

// Per-thread alternate signal stack, removed when the thread ends.
struct AltSignalStack {
    void* memory = nullptr;
    AltSignalStack() {
        memory = std::malloc(kAltSignalStack);
        if (memory == nullptr) return;
        stack_t ss{};
        ss.ss_sp = memory;
        ss.ss_size = kAltSignalStack;
        if (::sigaltstack(&ss, nullptr) != 0) {
            std::free(memory);
            memory = nullptr;
        }
    }
    ~AltSignalStack() {
        if (memory == nullptr) return;
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        (void)::sigaltstack(&ss, nullptr);
        std::free(memory);
    }
};

// Accepted connections kept while they wait for a handshake place; later ones wait in the
// listen backlog.
constexpr size_t kWaitingMax = 16;
// How often the accept loop looks again for a place while connections wait (a place also
// frees when a session leaves the handshake, which the loop does not hear of).
constexpr int kWaitingRecheckMs = 50;

struct SessionTask {
    LinkWorker* worker;
    Socket socket;
    std::string peer;
    uint64_t ticket;
};

void* session_thread_main(void* arg) {
    std::unique_ptr<SessionTask> task(static_cast<SessionTask*>(arg));
    LinkWorker& w = *task->worker;
    link_worker_session(w, std::move(task->socket), std::move(task->peer), task->ticket);
    task.reset();
    w.live_sessions.fetch_sub(1);
    return nullptr;
}

std::string peer_text(const Socket& s) {
    sockaddr_storage st{};
    socklen_t len = sizeof st;
    char host[64] = "?";
    uint16_t port = 0;
    if (::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&st), &len) == 0) {
        if (st.ss_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&st);
            ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
            port = ntohs(a->sin_port);
            return std::string(host) + ":" + std::to_string(port);
        }
        if (st.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&st);
            ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
            port = ntohs(a->sin6_port);
            return "[" + std::string(host) + "]:" + std::to_string(port);
        }
    }
    return host;
}

uint32_t total_ram_mib() {
    struct sysinfo si{};
    if (::sysinfo(&si) != 0) return 0;
    const unsigned __int128 bytes = static_cast<unsigned __int128>(si.totalram) * si.mem_unit;
    return static_cast<uint32_t>(static_cast<uint64_t>(bytes >> 20));
}

}  // namespace

LinkWorker::~LinkWorker() {
    model.reset();  // before the pool and the file it borrows
    pool.reset();
    wipe_secret(key);
}

Result<std::unique_ptr<LinkWorker>> link_worker_open(IoContext& io, const std::string& model_path,
                                                     const PairingKey& key, uint64_t delay_ns, uint64_t threads,
                                                     Writer* out) {
    std::unique_ptr<LinkWorker> w(new (std::nothrow) LinkWorker());
    if (!w) return fail(EngineError::OutOfMemory);
    auto file = open_gguf(io, model_path);
    if (!file) return fail(file.error());
    w->io = &io;
    w->file = std::move(*file);
    w->key = key;
    w->delay_ns = delay_ns;
    w->out = out;
    w->model_id = link_model_id(w->file);
    auto pool = worker_pool_init(io, threads != 0 ? threads : session_default_threads());
    if (!pool) return fail(pool.error());
    w->pool = std::move(*pool);
    return w;
}

Result<Socket> link_worker_listen(const std::string& address) {
    // The listen address takes an IPv6 host only in brackets.
    const size_t colon = address.rfind(':');
    if (colon != std::string::npos && address.find(':') != colon && address.front() != '[')
        return fail(EngineError::BadAddress);
    auto addr = parse_link_address(address);
    if (!addr) return fail(addr.error());
    return listen_tcp(*addr, 128);
}

namespace {

// An accepted connection waiting for a handshake place.
struct WaitingConnection {
    Socket socket;
    Socket wake;  // a duplicate of `socket` through which the gate can close it to make room
    std::string source;
    std::string peer;
};

// Starts the session thread of a connection that has its place. On failure the place ends and
// the connection closes.
void start_session(LinkWorker& w, WaitingConnection& c, uint64_t ticket) {
    w.live_sessions.fetch_add(1);
    auto* task = new (std::nothrow) SessionTask{&w, std::move(c.socket), std::move(c.peer), ticket};
    bool started = false;
    if (task != nullptr) {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) == 0) {
            pthread_t thread;
            started = pthread_attr_setstacksize(&attr, kSessionStack) == 0 &&
                      pthread_attr_setguardsize(&attr, kSessionGuard) == 0 &&
                      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                      pthread_create(&thread, &attr, session_thread_main, task) == 0;
            pthread_attr_destroy(&attr);
        }
    }
    if (!started) {
        w.handshakes.release(ticket);
        delete task;  // closes the socket
        w.live_sessions.fetch_sub(1);
    }
}

}  // namespace

void link_worker_accept_loop(LinkWorker& w, const Socket& listener, const std::atomic<bool>* stop) {
    using Clock = std::chrono::steady_clock;
    std::deque<WaitingConnection> waiting;
    for (;;) {
        if (stop != nullptr && stop->load()) return;
        // Places in arrival order; one whose source holds its share lets later ones pass.
        const auto now = Clock::now();
        for (auto it = waiting.begin(); it != waiting.end();) {
            auto ticket = w.handshakes.admit(it->source, it->wake, now, w.limits.handshake);
            if (!ticket) {
                ++it;
                continue;
            }
            start_session(w, *it, *ticket);
            it = waiting.erase(it);
        }
        // Sleep until a connection arrives, a waiting one may get a place, or left-out warnings
        // are due; a loop that can be stopped looks at its flag now and then.
        int timeout_ms = stop != nullptr ? 200 : -1;
        auto sooner = [&](Clock::time_point at) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
            const int t = static_cast<int>(std::clamp<int64_t>(ms, 1, 60000));
            timeout_ms = timeout_ms < 0 ? t : std::min(timeout_ms, t);
        };
        if (!waiting.empty()) {
            sooner(Clock::now() + std::chrono::milliseconds(kWaitingRecheckMs));
            if (auto at = w.handshakes.oldest_closable_at(w.limits.handshake)) sooner(*at);
        }
        if (auto at = w.rejections.flush()) sooner(*at);
        const bool can_take = waiting.size() < kWaitingMax;
        pollfd p{listener.fd(), static_cast<short>(can_take ? POLLIN : 0), 0};
        const int ready = ::poll(&p, 1, timeout_ms);
        if (stop != nullptr && stop->load()) return;
        if (ready <= 0 || !can_take || p.revents == 0) continue;
        auto accepted = accept_tcp(listener);
        if (stop != nullptr && stop->load()) return;
        if (!accepted) {
            const EngineError e = accepted.error();
            log_warning("link: accept failed: " + std::string(error_name(e)));
            // Out of descriptors or memory: accepting again at once would fail again at once.
            if (e == EngineError::ProcessFdQuotaExceeded || e == EngineError::SystemFdQuotaExceeded ||
                e == EngineError::SystemResources || e == EngineError::OutOfMemory)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        WaitingConnection c;
        c.wake = Socket(::fcntl(accepted->fd(), F_DUPFD_CLOEXEC, 0));
        if (!c.wake.valid()) {
            // Without a way to close it to make room it cannot hold a place; out of
            // descriptors, as above.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;  // closed with `accepted`
        }
        c.source = handshake_source(*accepted);
        c.peer = peer_text(*accepted);
        c.socket = std::move(*accepted);
        waiting.push_back(std::move(c));
    }
}

std::string link_worker_status_text(LinkWorker& w) {
    auto cfg = read_model_config(w.file);
    if (!cfg) return "model not supported";
    std::string t = "layers " + std::to_string(cfg->block_count) + ", width " + std::to_string(cfg->n_embd) +
                    ", threads " + std::to_string(w.pool->thread_count()) + ", ram " +
                    std::to_string(total_ram_mib()) + " MiB, serving layers " + std::to_string(w.loaded_first) +
                    ".." + std::to_string(w.loaded_end);
    if (t.size() > kLinkStatusTextMax) t.clear();
    return t;
}

void link_worker_session(LinkWorker& w, Socket socket, std::string peer, uint64_t ticket) {
    AltSignalStack alt_stack;
    // Ends the handshake place (the gate keeps a duplicate of the socket until then, through
    // which it may close the connection to make room).
    auto release_slot = [&] { w.handshakes.release(ticket); };
    auto made = LinkConnection::create(std::move(socket), std::move(peer));
    if (!made) {
        release_slot();
        return;
    }
    LinkConnection& c = **made;
    c.delay_ns = w.delay_ns;
    // Until the first frame authenticates: a deadline for the whole exchange and frames no
    // larger than the largest valid first message.
    c.deadline_ns = w.limits.first_message_ms != 0 ? IoContext::monotonic_ns() + w.limits.first_message_ms * 1000000ull : 0;
    c.max_frame = kFirstFrameMax;
    if (w.limits.send_ms != 0) (void)c.set_send_timeout(w.limits.send_ms);
    if (auto s = c.respond_handshake(w.key); !s) {
        w.rejections.warn("link: handshake from a peer failed (" + std::string(error_name(s.error())) + "); dropped");
        release_slot();
        return;
    }
    auto first = c.recv();
    if (!first) {
        w.rejections.warn("link: a peer without the right pairing code was rejected");
        release_slot();
        return;
    }
    release_slot();
    c.deadline_ns = 0;
    c.max_frame = kLinkFrameMax;
    c.transfer_timeout_ms = w.limits.frame_ms;

    std::lock_guard lock(w.session_lock);
    LinkMessage msg = *first;
    for (;;) {
        switch (msg.type) {
            case LinkMessageType::status_query: {
                const std::string text = link_worker_status_text(w);
                uint8_t head[8];
                put_u32(head, static_cast<uint32_t>(w.pool->thread_count()));
                put_u32(head + 4, total_ram_mib());
                if (auto s = c.send(LinkMessageType::status_reply, head,
                                    {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
                    !s) {
                    log_warning("link: session ended: " + std::string(error_name(s.error())));
                    return;
                }
                auto next = c.recv();
                if (!next) {
                    log_warning("link: session ended: " + std::string(error_name(next.error())));
                    return;
                }
                msg = *next;
                continue;
            }
            case LinkMessageType::end:
                return;
            case LinkMessageType::setup:
                if (msg.payload.size() == kLinkSetupSize) {
                    serve_coordinator(w, c, *decode_link_setup(msg.payload));
                    return;
                }
                [[fallthrough]];
            default:
                log_warning("link: session ended: BadFrame");
                return;
        }
    }
}

}  // namespace orvo

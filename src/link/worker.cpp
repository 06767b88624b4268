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

// How often the accept loop looks again for a place while connections wait (a place also
// frees when a session leaves the handshake, which the loop does not hear of).
constexpr int kWaitingRecheckMs = 50;
// Connections taken from the listen backlog at a time before places are handed out again.
constexpr int kAcceptBatch = 64;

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

// Starts the session thread of a connection that has its place. On failure the place ends and
// the connection closes.
void start_session(LinkWorker& w, Socket socket, uint64_t ticket) {
    w.live_sessions.fetch_add(1);
    std::string peer = peer_text(socket);
    auto* task = new (std::nothrow) SessionTask{&w, std::move(socket), std::move(peer), ticket};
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

// Gives waiting connections the places that can be made now, one source after another.
// Returns false when it had to stop because descriptors ran out.
bool hand_out_places(LinkWorker& w, WaitingLine& waiting) {
    const auto now = std::chrono::steady_clock::now();
    const HandshakeGateLimits& limits = w.limits.handshake;
    auto admissible = [&](std::string_view source) { return w.handshakes.can_admit(source, now, limits); };
    while (auto c = waiting.next(admissible)) {
        // The gate keeps a duplicate through which it can close the connection to make room.
        Socket wake(::fcntl(c->socket.fd(), F_DUPFD_CLOEXEC, 0));
        if (!wake.valid()) return false;  // out of descriptors: the connection closes
        auto ticket = w.handshakes.admit(c->source, wake, now, limits);
        if (!ticket) continue;  // cannot happen (only this thread takes places); it closes
        start_session(w, std::move(c->socket), *ticket);
    }
    return true;
}

}  // namespace

void link_worker_accept_loop(LinkWorker& w, const Socket& listener, const std::atomic<bool>* stop) {
    using Clock = std::chrono::steady_clock;
    WaitingLine waiting;
    for (;;) {
        if (stop != nullptr && stop->load()) return;
        if (!hand_out_places(w, waiting)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Sleep until a connection arrives, a waiting one may get a place, or left-out warnings
        // are due; a loop that can be stopped looks at its flag now and then.
        int timeout_ms = stop != nullptr ? 200 : -1;
        auto sooner = [&](Clock::time_point at) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
            const int t = static_cast<int>(std::clamp<int64_t>(ms, 1, 60000));
            timeout_ms = timeout_ms < 0 ? t : std::min(timeout_ms, t);
        };
        if (waiting.size() != 0) {
            sooner(Clock::now() + std::chrono::milliseconds(kWaitingRecheckMs));
            if (auto at = w.handshakes.oldest_closable_at(w.limits.handshake)) sooner(*at);
        }
        if (auto at = w.rejections.flush()) sooner(*at);
        pollfd p{listener.fd(), POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout_ms);
        if (stop != nullptr && stop->load()) return;
        if (ready <= 0 || p.revents == 0) continue;
        // Keep accepting: whatever the line cannot hold is closed at once, so no client is left
        // in the listen backlog behind a flood.
        for (int i = 0; i < kAcceptBatch; ++i) {
            if (i != 0) {
                pollfd more{listener.fd(), POLLIN, 0};
                if (::poll(&more, 1, 0) <= 0 || more.revents == 0) break;
            }
            auto accepted = accept_tcp(listener);
            if (stop != nullptr && stop->load()) return;
            if (!accepted) {
                const EngineError e = accepted.error();
                log_warning("link: accept failed: " + std::string(error_name(e)));
                // Out of descriptors or memory: accepting again at once would fail again at once.
                if (e == EngineError::ProcessFdQuotaExceeded || e == EngineError::SystemFdQuotaExceeded ||
                    e == EngineError::SystemResources || e == EngineError::OutOfMemory)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                break;
            }
            std::string source = handshake_source(*accepted);
            // A connection turned away closes here.
            (void)waiting.add({std::move(*accepted), std::move(source)}, w.limits.handshake);
        }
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

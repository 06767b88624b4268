#include "link/handshake_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>


namespace orvo {

std::optional<uint64_t> HandshakeGate::admit(std::string_view source, Socket& wake, Clock::time_point now,
                                             const HandshakeGateLimits& limits) {
    const auto min_age = std::chrono::milliseconds(limits.min_age_ms);
    std::lock_guard lock(mutex_);
    uint32_t from_source = 0;
    for (const Place& p : places_) from_source += p.source == source;
    const bool source_full = from_source >= limits.per_source;
    if (source_full || places_.size() >= limits.places) {
        // The first match is the longest waiting: places are kept in admission order.
        auto victim = places_.end();
        for (auto it = places_.begin(); it != places_.end(); ++it) {
            if (source_full && it->source != source) continue;
            victim = it;
            break;
        }
        if (victim == places_.end() || now - victim->since < min_age) return std::nullopt;
        shutdown_socket(victim->wake.fd());
        places_.erase(victim);  // closes the duplicate; the session closes its own descriptor
        ++closed_;
    }
    const uint64_t ticket = next_ticket_++;
    places_.push_back({ticket, std::string(source), now, std::move(wake)});
    return ticket;
}

void HandshakeGate::release(uint64_t ticket) {
    std::lock_guard lock(mutex_);
    for (auto it = places_.begin(); it != places_.end(); ++it) {
        if (it->ticket != ticket) continue;
        places_.erase(it);
        return;
    }
}

uint32_t HandshakeGate::count() const {
    std::lock_guard lock(mutex_);
    return static_cast<uint32_t>(places_.size());
}

uint64_t HandshakeGate::closed_to_make_room() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::optional<HandshakeGate::Clock::time_point> HandshakeGate::oldest_closable_at(const HandshakeGateLimits& limits) const {
    std::lock_guard lock(mutex_);
    if (places_.empty()) return std::nullopt;
    return places_.front().since + std::chrono::milliseconds(limits.min_age_ms);
}

std::string handshake_source(const Socket& socket) {
    sockaddr_storage st{};
    socklen_t len = sizeof st;
    if (::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&st), &len) != 0) return "?";
    char text[INET6_ADDRSTRLEN] = "?";
    if (st.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&st);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        return text;
    }
    if (st.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&st);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            in_addr v4{};
            std::memcpy(&v4, a->sin6_addr.s6_addr + 12, 4);
            ::inet_ntop(AF_INET, &v4, text, sizeof text);
            return text;
        }
        in6_addr prefix{};
        std::memcpy(prefix.s6_addr, a->sin6_addr.s6_addr, 8);
        ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
        return std::string(text) + "/64";
    }
    return "?";
}

}  // namespace orvo

/*
 * Holds the handshake places and the line of connections waiting for one. `HandshakeGate` keeps
 * its places in a vector in admission order under one mutex. `find_room` reads that order to
 * decide whether a source may have a place and which oldest place to close, and `admit` and
 * `can_admit` both use it. `WaitingLine` groups waiting sockets by source in a map whose entries
 * live only while they hold connections. It numbers arrivals and turns so `add` can choose what to
 * turn away and `next` can choose whose turn comes. `handshake_source` yields the key that both
 * count shares by.
 */
#include "link/handshake_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>


namespace orvo {

bool HandshakeGate::find_room(std::string_view source, Clock::time_point now, const HandshakeGateLimits& limits,
                              std::vector<Place>::const_iterator& victim) const {
    victim = places_.end();
    uint32_t from_source = 0;
    for (const Place& p : places_) from_source += p.source == source;
    // With per_source 0 every source counts as full and, holding no place, finds no victim, so no
    // place is ever given.
    const bool source_full = from_source >= limits.per_source;
    if (!source_full && places_.size() < limits.places) return true;
    // The first match is the longest waiting: places are kept in admission order.
    for (auto it = places_.begin(); it != places_.end(); ++it) {
        // When the source is full only its own places are candidates; closing one of them also
        // frees a place overall, so one victim always suffices.
        if (source_full && it->source != source) continue;
        // Places further on are no older, so a too-young first candidate means none qualifies:
        // with min_age_ms 1000, one admitted 600 ms ago refuses the newcomer; at 1000 ms it is
        // closed.
        if (now - it->since < std::chrono::milliseconds(limits.min_age_ms)) return false;
        victim = it;
        return true;
    }
    return false;
}

std::optional<uint64_t> HandshakeGate::admit(std::string_view source, Socket& wake, Clock::time_point now,
                                             const HandshakeGateLimits& limits) {
    std::lock_guard lock(mutex_);
    std::vector<Place>::const_iterator victim;
    if (!find_room(source, now, limits, victim)) return std::nullopt;
    if (victim != places_.end()) {
        // Shut down before the erase, since erasing destroys the Socket holding the duplicate; the
        // shutdown reaches the connection the session still reads from.
        shutdown_socket(victim->wake.fd());
        places_.erase(victim);  // closes the duplicate; the session closes its own descriptor
        ++closed_;
    }
    // Tickets start at 1 and are never reused, so a stale ticket given to `release` matches
    // nothing.
    const uint64_t ticket = next_ticket_++;
    places_.push_back({ticket, std::string(source), now, std::move(wake)});
    return ticket;
}

bool HandshakeGate::can_admit(std::string_view source, Clock::time_point now, const HandshakeGateLimits& limits) const {
    std::lock_guard lock(mutex_);
    std::vector<Place>::const_iterator victim;
    return find_room(source, now, limits, victim);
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
    // The front place is the oldest, so this is the earliest moment any place can become closable.
    return places_.front().since + std::chrono::milliseconds(limits.min_age_ms);
}

std::optional<WaitingLine::Connection> WaitingLine::add(Connection c, const HandshakeGateLimits& limits) {
    auto it = sources_.find(c.source);
    // Checked before any map entry exists, so a newcomer turned away here leaves no empty source
    // behind.
    const size_t from_source = it == sources_.end() ? 0 : it->second.waiting.size();
    if (from_source >= limits.waiting_per_source) {
        ++turned_away_;
        return c;
    }
    if (it == sources_.end()) it = sources_.emplace(c.source, Source{}).first;
    it->second.waiting.push_back({std::move(c.socket), ++arrivals_});
    ++size_;
    // With `waiting` 256, the 257th connection makes size_ 257 and one connection is handed back
    // below.
    if (size_ <= limits.waiting) return std::nullopt;
    // Over the bound: the newest connection of the source with the most waiting.
    auto most = sources_.end();
    for (auto s = sources_.begin(); s != sources_.end(); ++s) {
        const Source& a = s->second;
        // a is skipped when it has fewer waiting; at equal counts when it was given a place longer
        // ago; then when its newest connection came earlier.
        if (most != sources_.end()) {
            const Source& b = most->second;
            if (a.waiting.size() != b.waiting.size()) {
                if (a.waiting.size() < b.waiting.size()) continue;
            } else if (a.last_place != b.last_place) {
                if (a.last_place < b.last_place) continue;
            } else if (a.waiting.back().arrival < b.waiting.back().arrival) {
                continue;
            }
        }
        most = s;
    }
    Connection dropped{std::move(most->second.waiting.back().socket), most->first};
    most->second.waiting.pop_back();
    --size_;
    ++turned_away_;
    // Dropping the entry resets last_place to 0, so a source whose line empties comes first again
    // when it returns.
    if (most->second.waiting.empty()) sources_.erase(most);
    return dropped;
}

std::optional<WaitingLine::Connection> WaitingLine::next(const std::function<bool(std::string_view source)>& admissible) {
    // Sources in turn: the longest since their last place first (none yet: first of all), then
    // the one whose connections came first.
    struct Candidate {
        uint64_t last_place, first_arrival;
        Sources::iterator it;
    };
    std::vector<Candidate> order;
    order.reserve(sources_.size());
    for (auto it = sources_.begin(); it != sources_.end(); ++it)
        order.push_back({it->second.last_place, it->second.waiting.front().arrival, it});
    std::sort(order.begin(), order.end(), [](const Candidate& a, const Candidate& b) {
        // last_place 0 (no place since known) sorts before any given turn, because turns start at
        // 1.
        return a.last_place != b.last_place ? a.last_place < b.last_place : a.first_arrival < b.first_arrival;
    });
    for (const Candidate& c : order) {
        if (!admissible(c.it->first)) continue;
        Source& s = c.it->second;
        Connection taken{std::move(s.waiting.front().socket), c.it->first};
        s.waiting.pop_front();
        --size_;
        s.last_place = ++turns_;
        if (s.waiting.empty()) sources_.erase(c.it);
        return taken;
    }
    return std::nullopt;
}

size_t WaitingLine::waiting_from(std::string_view source) const {
    auto it = sources_.find(std::string(source));
    return it == sources_.end() ? 0 : it->second.waiting.size();
}

std::string handshake_source(const Socket& socket) {
    sockaddr_storage st{};
    socklen_t len = sizeof st;
    // A peer address that cannot be read gives "?", so all such sockets share one source and its
    // share.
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
            // The last four bytes of ::ffff:a.b.c.d are the IPv4 address, so a client counts as
            // the same source whichever form it arrives in.
            std::memcpy(&v4, a->sin6_addr.s6_addr + 12, 4);
            ::inet_ntop(AF_INET, &v4, text, sizeof text);
            return text;
        }
        in6_addr prefix{};
        // Only the first eight bytes are copied, the rest stay zero: 2001:db8:1:2:a:b:c:d becomes
        // "2001:db8:1:2::/64".
        std::memcpy(prefix.s6_addr, a->sin6_addr.s6_addr, 8);
        ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
        return std::string(text) + "/64";
    }
    return "?";
}

}  // namespace orvo

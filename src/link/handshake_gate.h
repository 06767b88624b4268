#pragma once

// The worker's places for connections in the handshake (accepted, first message not yet
// authenticated), the line of accepted connections waiting for a place, and the rate limit of
// the warnings that rejected handshakes write.
//
// Anyone who can reach a worker's port can open connections that never finish the handshake.
// So that a flood of them cannot lock out the holder of the pairing key, a place is never
// refused for good: when every place is taken, the connection that has waited longest in the
// handshake is closed to make room, provided it has had its fair chance (`min_age_ms`) to
// finish; and one source address holds only a few places, so a flood from one address leaves
// the rest to others. A newcomer for whom no place can be made yet waits in the accept loop's
// line rather than being closed (closing it would only bring it back at once and let a
// reconnecting flood take every place that comes free); only what a source or the whole line
// cannot hold is closed at once. The worker keeps accepting, so no client is left in the listen
// backlog behind a flood, and the sources take turns at the places, so a flood from one address
// or many cannot keep the others waiting.
//
// Threads: `HandshakeGate` and `RejectionLog` are safe to call from any thread (one mutex each);
// a `WaitingLine` belongs to the accept loop's thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "common/net.h"

namespace orvo {

struct HandshakeGateLimits {
    uint32_t places = 16;       // connections in the handshake at once
    uint32_t per_source = 4;    // of them from one source address
    uint64_t min_age_ms = 1000; // a connection younger than this is never closed to make room
    // Accepted connections waiting for a place (each holds a descriptor): at most this many
    // from one source besides its places, and from all sources together.
    uint32_t waiting_per_source = 40;
    uint32_t waiting = 256;
};

class HandshakeGate {
public:
    using Clock = std::chrono::steady_clock;

    // Gives a connection from `source` a place, or none when none can be made at `now`. When
    // `source` holds its share, room is made by closing that source's longest-waiting
    // connection; otherwise, when every place is taken, by closing the longest-waiting of all;
    // in both cases only one at least `min_age_ms` old. Closing one shuts down its socket
    // through the descriptor it was admitted with (`wake`, a duplicate of the connection's
    // socket that the gate takes over only when it gives a place, and owns until the place
    // ends), so its session's reads end at once. The returned ticket ends the place.
    std::optional<uint64_t> admit(std::string_view source, Socket& wake, Clock::time_point now,
                                  const HandshakeGateLimits& limits);
    // Whether `admit` would give a connection from `source` a place at `now`.
    bool can_admit(std::string_view source, Clock::time_point now, const HandshakeGateLimits& limits) const;
    // The connection has left the handshake (authenticated, failed or closed to make room; a
    // ticket already ended is ignored). Call before the session closes its socket.
    void release(uint64_t ticket);

    uint32_t count() const;
    uint64_t closed_to_make_room() const;
    // When the oldest place becomes old enough to be closed to make room (none: no place held).
    std::optional<Clock::time_point> oldest_closable_at(const HandshakeGateLimits& limits) const;

private:
    struct Place {
        uint64_t ticket;
        std::string source;
        Clock::time_point since;
        Socket wake;
    };
    // Under the mutex. Whether a connection from `source` can have a place at `now`, and which
    // place must be closed to make room for it (`places_.end()`: none).
    bool find_room(std::string_view source, Clock::time_point now, const HandshakeGateLimits& limits,
                   std::vector<Place>::const_iterator& victim) const;

    mutable std::mutex mutex_;
    std::vector<Place> places_;  // in admission order, so the first match is the oldest
    uint64_t next_ticket_ = 1;
    uint64_t closed_ = 0;
};

// Accepted connections waiting for a handshake place, by source address. A source may have
// `waiting_per_source` connections waiting, all sources together `waiting` (so the descriptors
// a flood makes the worker hold stay bounded); past either bound a connection is closed at once
// (`add`). Places go round the sources (`next`): of the sources with connections waiting, the
// one whose last place was given longest ago comes first, and one that had none waiting when
// its connections came (so none given since) before all others: a client from an address with
// nothing waiting gets the next place that can be made.
class WaitingLine {
public:
    struct Connection {
        Socket socket;
        std::string source;  // handshake_source of the socket
    };

    // Puts `c` in the line. Returns the connection to close at once to stay within the limits:
    // the newcomer itself when its source already has its allowance waiting; otherwise, when
    // the whole line is over its bound, the newest connection of the source with the most
    // waiting (of those with equally many, the source given a place most recently; then the
    // one whose newest connection came last), which may again be the newcomer. Turning away
    // the newest keeps the line of a source that floods as it is, so a connection already in
    // it is not pushed out by the flood's renewals.
    std::optional<Connection> add(Connection c, const HandshakeGateLimits& limits);
    // Takes the connection to give the next place: of the sources for which `admissible` says
    // yes, the first in turn (above); of that source, the connection that has waited longest.
    // None when no source with a waiting connection is admissible.
    std::optional<Connection> next(const std::function<bool(std::string_view source)>& admissible);

    size_t size() const { return size_; }
    size_t waiting_from(std::string_view source) const;
    uint64_t turned_away() const { return turned_away_; }

private:
    struct Entry {
        Socket socket;
        uint64_t arrival;
    };
    // A source is known while it has connections waiting.
    struct Source {
        std::deque<Entry> waiting;  // in arrival order
        uint64_t last_place = 0;    // turn of the last place given since it is known (0: none)
    };

    using Sources = std::unordered_map<std::string, Source>;

    Sources sources_;
    size_t size_ = 0;
    uint64_t arrivals_ = 0;
    uint64_t turns_ = 0;
    uint64_t turned_away_ = 0;
};

// The source address that shares are counted by: the IPv4 address (also when it comes as an
// IPv4-mapped IPv6 address), or the /64 prefix of an IPv6 address (one host commonly holds a
// whole /64). "?" when the peer's address cannot be read.
std::string handshake_source(const Socket& socket);

// Warning lines of rejected handshakes, at most one per `interval`; the count of those left
// out reads "(N more rejected handshakes not shown)", or "link: N more rejected handshakes not
// shown" on its own.
class RejectionLog : public RateLimitedLog {
public:
    explicit RejectionLog(Sink sink = {}, std::chrono::milliseconds interval = std::chrono::seconds(1))
        : RateLimitedLog("link: ", "rejected handshakes", std::move(sink), interval) {}
};

}  // namespace orvo

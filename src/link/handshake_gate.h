#pragma once

// The worker's places for connections in the handshake (accepted, first message not yet
// authenticated), and the rate limit of the warnings that rejected handshakes write.
//
// Anyone who can reach a worker's port can open connections that never finish the handshake.
// So that a flood of them cannot lock out the holder of the pairing key, a place is never
// refused for good: when every place is taken, the connection that has waited longest in the
// handshake is closed to make room, provided it has had its fair chance (`min_age_ms`) to
// finish; and one source address holds only a few places, so a flood from one address leaves
// the rest to others. A newcomer for whom no place can be made yet waits (the accept loop keeps
// it, and the listen backlog after it) instead of being closed at once: closing it would only
// bring it back at once and let a reconnecting flood take every place that comes free.
//
// Threads: `HandshakeGate` and `RejectionLog` are safe to call from any thread (one mutex each).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/net.h"

namespace orvo {

struct HandshakeGateLimits {
    uint32_t places = 16;       // connections in the handshake at once
    uint32_t per_source = 4;    // of them from one source address
    uint64_t min_age_ms = 1000; // a connection younger than this is never closed to make room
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
    mutable std::mutex mutex_;
    std::vector<Place> places_;  // in admission order, so the first match is the oldest
    uint64_t next_ticket_ = 1;
    uint64_t closed_ = 0;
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

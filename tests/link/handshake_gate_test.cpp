// The handshake places, the line of connections waiting for one, and the rejection warnings,
// with the clock given by the test.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "link/handshake_gate.h"

namespace orvo::test {
namespace {

using Clock = HandshakeGate::Clock;
using std::chrono::milliseconds;

// One side of a socket pair stands for an accepted connection (its session's descriptor, and
// the duplicate the gate is given); the test keeps the other side and sees there whether the
// gate shut the connection down.
struct Pair {
    Socket session_side, gate_side, test_side;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        session_side = Socket(fds[0]);
        gate_side = Socket(::fcntl(fds[0], F_DUPFD_CLOEXEC, 0));
        test_side = Socket(fds[1]);
    }
    bool shut_down() const {
        char c;
        return ::recv(test_side.fd(), &c, 1, MSG_DONTWAIT) == 0;
    }
};

TEST(HandshakeGate, MakesRoomFromTheLongestWaitingOldEnoughPlace) {
    const HandshakeGateLimits limits{.places = 3, .per_source = 2, .min_age_ms = 1000};
    const Clock::time_point t0{};
    struct Step {
        const char* source;
        int at_ms;
        int admitted_as;  // index of this step's connection among the admitted, -1: must wait
        int closed;       // index of the admitted connection closed to make room, -1: none
    } steps[] = {
        {"a", 0, 0, -1},
        {"a", 10, 1, -1},
        {"a", 20, -1, -1},   // a holds its share and its oldest is too young
        {"b", 30, 2, -1},    // the last free place
        {"c", 40, -1, -1},   // full, and nothing old enough
        {"c", 1000, 3, 0},   // full: the longest waiting of all (a, since 0) makes room
        {"b", 1005, -1, -1}, // full; the oldest (a, since 10) is 995 ms old
        {"b", 1010, 4, 1},   // now it is
        {"b", 1020, -1, -1}, // b holds two, its oldest (since 30) is too young for b's own room
        {"b", 1030, 5, 2},   // b makes room from b, though c is in between
    };
    HandshakeGate gate;
    std::vector<Pair> pairs;
    pairs.reserve(std::size(steps));
    std::vector<size_t> admitted;  // pair index of each admitted connection
    for (const Step& s : steps) {
        Pair& p = pairs.emplace_back();
        EXPECT_EQ(gate.can_admit(s.source, t0 + milliseconds(s.at_ms), limits), s.admitted_as >= 0)
            << s.source << "@" << s.at_ms;
        auto ticket = gate.admit(s.source, p.gate_side, t0 + milliseconds(s.at_ms), limits);
        EXPECT_EQ(ticket.has_value(), s.admitted_as >= 0) << s.source << "@" << s.at_ms;
        if (ticket) {
            EXPECT_EQ(static_cast<int>(admitted.size()), s.admitted_as);
            admitted.push_back(pairs.size() - 1);
        }
        if (s.closed >= 0) {
            EXPECT_TRUE(pairs[admitted[static_cast<size_t>(s.closed)]].shut_down()) << s.source << "@" << s.at_ms;
        }
        EXPECT_LE(gate.count(), limits.places);
    }
    EXPECT_EQ(gate.closed_to_make_room(), 3u);
    // Connections never closed for room are still open.
    for (size_t i : {admitted[3], admitted[4], admitted[5]}) EXPECT_FALSE(pairs[i].shut_down()) << i;
    EXPECT_EQ(gate.count(), 3u);
}

// A connection refused a place keeps its socket and can be admitted later (and then closed
// through it); a released place is free at once; an ended ticket is ignored.
TEST(HandshakeGate, RefusedConnectionsWaitAndReleasedPlacesAreFree) {
    const HandshakeGateLimits limits{.places = 2, .per_source = 2, .min_age_ms = 1000};
    const Clock::time_point t0{};
    HandshakeGate gate;
    Pair p1, p2, p3, p4, p5;
    auto first = gate.admit("a", p1.gate_side, t0, limits);
    auto second = gate.admit("a", p2.gate_side, t0, limits);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(p1.gate_side.valid());  // taken over with the place
    EXPECT_FALSE(gate.admit("b", p3.gate_side, t0 + milliseconds(1), limits));
    EXPECT_TRUE(p3.gate_side.valid());  // kept by the caller for the next try
    EXPECT_EQ(gate.oldest_closable_at(limits), t0 + milliseconds(1000));
    gate.release(*first);
    gate.release(*first);  // already ended: nothing more happens
    EXPECT_EQ(gate.count(), 1u);
    ASSERT_TRUE(gate.admit("b", p3.gate_side, t0 + milliseconds(2), limits));
    EXPECT_FALSE(p1.shut_down());  // released, not closed: its session goes on with it
    gate.release(*second);
    ASSERT_TRUE(gate.admit("c", p4.gate_side, t0 + milliseconds(3), limits));
    // Full: the connection admitted on its second try is the oldest and is closed for room.
    EXPECT_FALSE(gate.admit("d", p5.gate_side, t0 + milliseconds(1001), limits));
    ASSERT_TRUE(gate.admit("d", p5.gate_side, t0 + milliseconds(1002), limits));
    EXPECT_TRUE(p3.shut_down());
    EXPECT_FALSE(p4.shut_down());
    EXPECT_FALSE(p2.shut_down());
    EXPECT_EQ(gate.closed_to_make_room(), 1u);
    EXPECT_EQ(gate.count(), 2u);
}

// The line of connections waiting for a place: each source's allowance, the bound of the whole
// line (the newest of the source with the most waiting goes), and the turns of the sources.
TEST(WaitingLine, AllowancesBoundAndTurnsOfTheSources) {
    const HandshakeGateLimits limits{.waiting_per_source = 3, .waiting = 5};
    struct Step {
        char op;             // 'a': add the connection `name` (its source is the first letter); 'n': next
        const char* name;    // 'a' only
        const char* refuse;  // 'n' only: the sources not admissible
        const char* expect;  // 'a': the connection closed at once; 'n': the one taken; "": none
    } steps[] = {
        {'a', "a1", "", ""},
        {'a', "a2", "", ""},
        {'a', "a3", "", ""},
        {'a', "a4", "", "a4"},  // a has its three waiting
        {'n', "", "", "a1"},    // a's longest waiting
        {'a', "b1", "", ""},
        {'a', "b2", "", ""},
        {'a', "c1", "", ""},
        {'a', "c2", "", "a3"},  // six: a, b, c have two each; a had a place most recently
        {'a', "d1", "", "c2"},  // b and c have two, neither had a place: c's newest came last
        {'n', "", "b", "c1"},   // b, c, d had no place (b is refused); a had one
        {'n', "", "", "b1"},
        {'n', "", "", "d1"},    // b has just had its place
        {'n', "", "", "a2"},    // a's place came before b's
        {'n', "", "", "b2"},
        {'n', "", "", ""},
        {'a', "c3", "", ""},
        {'n', "", "c", ""},
    };
    WaitingLine line;
    std::map<int, std::string> names;  // descriptor -> connection name
    auto name_of = [&](const std::optional<WaitingLine::Connection>& c) {
        return c ? names[c->socket.fd()] : std::string();
    };
    int step = 0;
    for (const Step& s : steps) {
        ++step;
        if (s.op == 'a') {
            Socket socket(::eventfd(0, EFD_CLOEXEC));
            ASSERT_TRUE(socket.valid());
            names[socket.fd()] = s.name;
            auto closed = line.add({std::move(socket), std::string(1, s.name[0])}, limits);
            EXPECT_EQ(name_of(closed), s.expect) << "step " << step;
        } else {
            const std::string refuse = s.refuse;
            auto taken = line.next([&](std::string_view source) { return refuse.find(source) == std::string::npos; });
            EXPECT_EQ(name_of(taken), s.expect) << "step " << step;
            if (taken) {
                EXPECT_EQ(taken->source, std::string(1, s.expect[0])) << "step " << step;
            }
        }
        EXPECT_LE(line.size(), limits.waiting);
    }
    EXPECT_EQ(line.size(), 1u);
    EXPECT_EQ(line.waiting_from("c"), 1u);
    EXPECT_EQ(line.turned_away(), 3u);
}

TEST(RejectionLog, AtMostOneLineAnIntervalWithTheCountLeftOut) {
    std::vector<std::string> lines;
    RejectionLog log([&](std::string_view line) { lines.emplace_back(line); }, milliseconds(1000));
    const Clock::time_point t0{};
    log.warn("w1", t0);
    for (int i = 1; i <= 30; ++i) log.warn("w", t0 + milliseconds(i * 10));  // left out
    EXPECT_EQ(log.flush(t0 + milliseconds(500)), t0 + milliseconds(1000));  // not due yet
    log.warn("w2", t0 + milliseconds(1000));
    EXPECT_EQ(log.flush(t0 + milliseconds(1001)), std::nullopt);
    log.warn("x", t0 + milliseconds(1500));  // left out, then written on its own when due
    EXPECT_EQ(log.flush(t0 + milliseconds(1999)), t0 + milliseconds(2000));
    EXPECT_EQ(log.flush(t0 + milliseconds(2000)), std::nullopt);
    log.warn("w3", t0 + milliseconds(2500));  // within the interval of the count's line
    log.warn("w4", t0 + milliseconds(3000));
    const std::vector<std::string> expected = {
        "w1",
        "w2 (30 more rejected handshakes not shown)",
        "link: 1 more rejected handshakes not shown",
        "w4 (1 more rejected handshakes not shown)",
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace orvo::test

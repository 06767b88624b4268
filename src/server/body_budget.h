#pragma once

// One server-wide budget of request-body bytes held in memory. Every connection can hold a
// body of up to its route's limit, and requests queue for the generation lock with their
// bodies read and parsed: without a shared bound, memory grows with the number of connections.
// A body is charged as its buffer grows (an announced length alone costs nothing, so a client
// that announces much and sends little holds little), and given back when its request ends.
//
// Threads: any connection thread may take and give back at the same time (atomics only).

#include <atomic>
#include <cstdint>

namespace orvo {

// 256 MiB: four chat bodies of the largest size, or any number of ordinary ones.
inline constexpr uint64_t kDefaultBodyBudget = 256ull << 20;

// Seconds a client is asked to wait (Retry-After) when the budget is spent.
inline constexpr int kBodyBudgetRetrySeconds = 5;

class BodyBudget {
public:
    explicit BodyBudget(uint64_t limit = kDefaultBodyBudget) : limit_(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Takes `bytes`; false (nothing taken) when the bytes in use would pass the limit.
    bool take(uint64_t bytes);
    void give_back(uint64_t bytes);
    // True when `bytes` more would fit now (nothing is taken).
    bool fits(uint64_t bytes) const;

    uint64_t in_use() const { return in_use_.load(); }
    uint64_t limit() const { return limit_.load(); }
    // Changes the limit (tests set a small one); bytes already taken stay taken.
    void set_limit(uint64_t bytes) { limit_.store(bytes); }

private:
    std::atomic<uint64_t> in_use_{0};
    std::atomic<uint64_t> limit_;
};

// The bytes one request holds of a budget, given back when it is destroyed. A null budget
// holds nothing and never refuses.
class BodyReservation {
public:
    explicit BodyReservation(BodyBudget* budget) : budget_(budget) {}
    ~BodyReservation() { release(); }
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;

    // Holds `total` bytes in all (never fewer than already held); false, holding what it held
    // before, when the budget cannot give the difference.
    bool grow_to(uint64_t total);
    void release();
    uint64_t held() const { return held_; }

private:
    BodyBudget* budget_;
    uint64_t held_ = 0;
};

}  // namespace orvo

#pragma once

// One server-wide budget of request-body bytes held in memory. Every connection can hold a
// body of up to its route's limit, and requests queue for the generation lock with their
// bodies read and parsed: without a shared bound, memory grows with the number of connections.
// A body is charged as its bytes arrive (an announced length alone costs nothing, so a client
// that announces much and sends little holds little), and given back when its request ends.
//
// Part of the budget is kept for small bodies (ordinary requests): large bodies may never take
// it, so however many large uploads are on their way, a chat turn or an API call still fits.
//
// Threads: any connection thread may take and give back at the same time (atomics only).

#include <atomic>
#include <cstdint>

namespace orvo {

// Bodies announced at up to 1 MiB are small: a chat turn, an API call, a small image.
inline constexpr uint64_t kSmallBodyBytes = 1ull << 20;

// 32 MiB of the budget that only small bodies may use.
inline constexpr uint64_t kDefaultBodyReserve = 32ull << 20;

// 256 MiB for large bodies (four chat bodies of the largest size) plus the small bodies' reserve.
inline constexpr uint64_t kDefaultBodyBudget = (256ull << 20) + kDefaultBodyReserve;

// Seconds a client is asked to wait (Retry-After) when the budget is spent.
inline constexpr int kBodyBudgetRetrySeconds = 5;

class BodyBudget {
public:
    explicit BodyBudget(uint64_t limit = kDefaultBodyBudget, uint64_t reserve = kDefaultBodyReserve)
        : limit_(limit), reserve_(reserve) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Takes `bytes` for a body announced at `body_length` bytes; false (nothing taken) when the
    // bytes in use would pass what such a body may use: the whole limit for a small body, the
    // limit less the reserve for a large one.
    bool take(uint64_t bytes, uint64_t body_length = 0);
    void give_back(uint64_t bytes);
    // True when a whole body of `body_length` bytes would fit now (nothing is taken).
    bool fits(uint64_t body_length) const;

    uint64_t in_use() const { return in_use_.load(); }
    uint64_t limit() const { return limit_.load(); }
    // Changes the limit or the reserve (tests set small ones); bytes already taken stay taken.
    void set_limit(uint64_t bytes) { limit_.store(bytes); }
    void set_reserve(uint64_t bytes) { reserve_.store(bytes); }

private:
    // The bytes in use that a body announced at `body_length` may bring the budget up to.
    uint64_t room_for(uint64_t body_length) const;

    std::atomic<uint64_t> in_use_{0};
    std::atomic<uint64_t> limit_;
    std::atomic<uint64_t> reserve_;
};

// The bytes one request holds of a budget, given back when it is destroyed. A null budget
// holds nothing and never refuses.
class BodyReservation {
public:
    explicit BodyReservation(BodyBudget* budget) : budget_(budget) {}
    ~BodyReservation() { release(); }
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;

    // Holds `total` bytes in all (never fewer than already held) for a body announced at
    // `body_length` bytes (BodyBudget::take); false, holding what it held before, when the
    // budget cannot give the difference.
    bool grow_to(uint64_t total, uint64_t body_length = 0);
    void release();
    uint64_t held() const { return held_; }

private:
    BodyBudget* budget_;
    uint64_t held_ = 0;
};

}  // namespace orvo

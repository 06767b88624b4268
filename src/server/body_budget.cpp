/*
 * Implements the shared body budget with atomics only: take and give_back move in_use_, fits only
 * looks, and BodyReservation tracks one request's share, charging only the growth and returning
 * all of it on release.
 */
#include "server/body_budget.h"

#include <algorithm>

namespace orvo {

uint64_t BodyBudget::room_for(uint64_t body_length) const {
    const uint64_t limit = limit_.load();
    if (body_length <= kSmallBodyBytes) return limit;
    // A large body loses the reserve: with the defaults, 288 MiB less 32 MiB leaves 256 MiB. The
    // min keeps a reserve larger than the limit from wrapping around.
    return limit - std::min(limit, reserve_.load());
}

bool BodyBudget::take(uint64_t bytes, uint64_t body_length) {
    uint64_t used = in_use_.load();
    for (;;) {
        const uint64_t room = room_for(body_length);
        // used is compared with room before subtracting, so the sum cannot overflow. A failed
        // compare_exchange_weak reloads used, and the loop retries with the current total.
        if (used > room || bytes > room - used) return false;
        if (in_use_.compare_exchange_weak(used, used + bytes)) return true;
    }
}

void BodyBudget::give_back(uint64_t bytes) { in_use_.fetch_sub(bytes); }

bool BodyBudget::fits(uint64_t body_length) const {
    const uint64_t used = in_use_.load();
    const uint64_t room = room_for(body_length);
    return used <= room && body_length <= room - used;
}

bool BodyReservation::grow_to(uint64_t total, uint64_t body_length) {
    if (budget_ == nullptr || total <= held_) return true;
    if (!budget_->take(total - held_, body_length)) return false;
    held_ = total;
    return true;
}

void BodyReservation::release() {
    if (budget_ != nullptr && held_ != 0) budget_->give_back(held_);
    held_ = 0;
}

}  // namespace orvo

#include "server/body_budget.h"

namespace orvo {

bool BodyBudget::take(uint64_t bytes) {
    uint64_t used = in_use_.load();
    for (;;) {
        const uint64_t limit = limit_.load();
        if (used > limit || bytes > limit - used) return false;
        if (in_use_.compare_exchange_weak(used, used + bytes)) return true;
    }
}

void BodyBudget::give_back(uint64_t bytes) { in_use_.fetch_sub(bytes); }

bool BodyBudget::fits(uint64_t bytes) const {
    const uint64_t used = in_use_.load();
    const uint64_t limit = limit_.load();
    return used <= limit && bytes <= limit - used;
}

bool BodyReservation::grow_to(uint64_t total) {
    if (budget_ == nullptr || total <= held_) return true;
    if (!budget_->take(total - held_)) return false;
    held_ = total;
    return true;
}

void BodyReservation::release() {
    if (budget_ != nullptr && held_ != 0) budget_->give_back(held_);
    held_ = 0;
}

}  // namespace orvo

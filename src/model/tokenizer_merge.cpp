// The compact merger's pair tree and symbol-start bit set (merge_long, for long pieces).

#include <algorithm>
#include <bit>

#include "model/tokenizer_encoders.h"

namespace orvo {

// Lays all levels out in one vector, leaves first; each level has ceil(size / 16) nodes of the
// level below, down to a single root. For n = 1000 the sizes are 1000, 63, 4, 1, for 1068 entries
// in all. n = 0 still gets one leaf so that a root exists. Ten levels cover up to 16^9 leaves.
PairTree::PairTree(std::vector<uint32_t>& storage, size_t n) {
    size_t total = 0;
    for (size_t size = std::max<size_t>(n, 1);; size = (size + kFan - 1) / kFan) {
        offset_[levels_] = total;
        size_[levels_] = size;
        total += size;
        ++levels_;
        if (size == 1) break;
    }
    storage.assign(total, kNone);
    base_ = storage.data();
}

void PairTree::build() {
    for (size_t k = 1; k < levels_; ++k) {
        const uint32_t* below = level(k - 1);
        uint32_t* here = level(k);
        for (size_t j = 0; j < size_[k]; ++j) {
            const size_t first = j * kFan, last = std::min(first + kFan, size_[k - 1]);
            here[j] = *std::min_element(below + first, below + last);
        }
    }
}

void PairTree::set(size_t i, uint32_t value) {
    uint32_t* leaf = level(0);
    // If the leaf does not change, no minimum above it changes either, so the walk up is skipped.
    if (leaf[i] == value) return;
    leaf[i] = value;
    for (size_t k = 1; k < levels_; ++k) {
        const uint32_t* below = level(k - 1);
        const size_t j = i / kFan, first = j * kFan, last = std::min(first + kFan, size_[k - 1]);
        const uint32_t m = *std::min_element(below + first, below + last);
        if (level(k)[j] == m) return;  // nothing above changes
        level(k)[j] = m;
        i = j;
    }
}

std::pair<size_t, uint32_t> PairTree::smallest() const {
    const uint32_t value = level(levels_ - 1)[0];
    if (value == kNone) return {0, kNone};
    // Down from the root, always into the leftmost child that holds the smallest value.
    size_t i = 0;
    // Visits the levels from just below the root down to the leaves. The scan cannot run past the
    // children, because the parent's value is the minimum of one of them.
    for (size_t k = levels_ - 1; k-- > 0;) {
        const uint32_t* here = level(k);
        size_t c = i * kFan;
        while (here[c] != value) ++c;
        i = c;
    }
    return {i, value};
}

size_t SymbolStarts::next(size_t p) const {
    const size_t q = p + 1;
    if (q >= n) return n;
    size_t w = q >> 6;
    // The mask drops the bits below q, so only starts at q or later count; the final min caps the
    // result at n.
    uint64_t word = bits[w] & (~uint64_t(0) << (q & 63));
    const size_t words = bits.size();
    while (word == 0) {
        if (++w >= words) return n;
        word = bits[w];
    }
    return std::min(n, (w << 6) + size_t(std::countr_zero(word)));
}

size_t SymbolStarts::prev(size_t p) const {
    const size_t q = p - 1;
    size_t w = q >> 6;
    const unsigned b = unsigned(q & 63);
    // Keeps bits 0 to b, the starts at or before q; b = 63 needs the full mask because a shift by
    // 64 is undefined. The loop needs no lower bound because position 0 is always set.
    uint64_t word = bits[w] & (b == 63 ? ~uint64_t(0) : (uint64_t(1) << (b + 1)) - 1);
    while (word == 0) word = bits[--w];
    return (w << 6) + 63 - size_t(std::countl_zero(word));
}

}  // namespace orvo

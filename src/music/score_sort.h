#pragma once

// Stable in-place sorts of the score's lists by a signed tick key. They use no heap memory
// (only a fixed working area on the calling thread's stack), so they take no allocator and
// cannot fail. Equal keys keep their input order; an element moves ahead of one that preceded
// it only when its key is strictly smaller. An already sorted list costs linear time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "music/midi_score.h"

namespace orvo {

void sort_tempos_by_tick(std::span<TempoChange> tempos);
void sort_pedals_by_tick(std::span<PedalEvent> pedals);
void sort_programs_by_tick(std::span<ProgramChange> programs);
void sort_notes_by_start(std::span<MidiNote> notes);
// Sorts positions into `notes` by the indexed notes' (start, end), lexicographic; the notes
// are only read. Every position must index `notes` (not checked).
void sort_note_order(std::span<uint64_t> positions, std::span<const MidiNote> notes);

namespace detail {

// Bytes of the stack area a sort merges through.
inline constexpr size_t kSortBufferBytes = 8192;

template <class T, class Less>
void insertion_sort(T* a, size_t n, Less& less) {
    for (size_t i = 1; i < n; ++i) {
        if (!less(a[i], a[i - 1])) continue;
        T x = a[i];
        size_t j = i;
        do {
            a[j] = a[j - 1];
            --j;
        } while (j > 0 && less(x, a[j - 1]));
        a[j] = x;
    }
}

// Merges the sorted runs [lo, mid) and [mid, hi) stably. A run that fits `buf` is merged
// through it in linear time; larger merges are split by the symmetric rotation merge until
// the pieces fit.
template <class T, class Less>
void merge_runs(T* a, size_t lo, size_t mid, size_t hi, Less& less, T* buf, size_t cap) {
    if (lo == mid || mid == hi || !less(a[mid], a[mid - 1])) return;
    const size_t left = mid - lo, right = hi - mid;
    if (left <= cap) {
        std::memcpy(static_cast<void*>(buf), a + lo, left * sizeof(T));
        size_t i = 0, j = mid, k = lo;
        while (i < left && j < hi) a[k++] = less(a[j], buf[i]) ? a[j++] : buf[i++];
        while (i < left) a[k++] = buf[i++];
        return;
    }
    if (right <= cap) {
        std::memcpy(static_cast<void*>(buf), a + mid, right * sizeof(T));
        size_t i = right, j = mid, k = hi;
        while (i > 0 && j > lo) a[--k] = less(buf[i - 1], a[j - 1]) ? a[--j] : buf[--i];
        while (i > 0) a[--k] = buf[--i];
        return;
    }
    // Symmetric merge: find the split that exchanges a suffix of the left run with a prefix of
    // the right run around the middle, rotate, and merge the two halves.
    const size_t half = lo + (hi - lo) / 2;
    const size_t n = half + mid;
    size_t start, r;
    if (mid > half) {
        start = n - hi;
        r = half;
    } else {
        start = lo;
        r = mid;
    }
    const size_t p = n - 1;
    while (start < r) {
        size_t c = start + (r - start) / 2;
        if (!less(a[p - c], a[c])) start = c + 1;
        else r = c;
    }
    const size_t end = n - start;
    if (start < mid && mid < end) std::rotate(a + start, a + mid, a + end);
    if (lo < start && start < half) merge_runs(a, lo, start, half, less, buf, cap);
    if (half < end && end < hi) merge_runs(a, half, end, hi, less, buf, cap);
}

}  // namespace detail

// The shared facility: stable, ascending by `less` (a strict weak order), in place. T must be
// trivially copyable and at most a quarter of the stack area.
template <class T, class Less>
void stable_sort_in_place(T* a, size_t n, Less less) {
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(sizeof(T) * 4 <= detail::kSortBufferBytes);
    constexpr size_t kRun = 16;
    if (n < 2) return;
    for (size_t lo = 0; lo < n; lo += kRun) detail::insertion_sort(a + lo, std::min(kRun, n - lo), less);
    if (n <= kRun) return;
    alignas(T) unsigned char area[detail::kSortBufferBytes];
    T* buf = reinterpret_cast<T*>(area);
    const size_t cap = detail::kSortBufferBytes / sizeof(T);
    for (size_t width = kRun; width < n; width *= 2) {
        for (size_t lo = 0; lo + width < n; lo += 2 * width)
            detail::merge_runs(a, lo, lo + width, std::min(lo + 2 * width, n), less, buf, cap);
    }
}

}  // namespace orvo

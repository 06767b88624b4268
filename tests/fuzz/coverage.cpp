// Coverage feedback for libFuzzer from g++-built code.
//
// g++ has no inline 8-bit counters: -fsanitize-coverage=trace-pc makes every basic block call
// __sanitizer_cov_trace_pc instead. Each call's return address (unique per block) is hashed
// into a table of 8-bit counters that is handed to libFuzzer as one more module, with a PC
// table of the same length whose entries are the slot numbers (libFuzzer's "cov" figure then
// counts slots reached). Two blocks that share a slot look alike to the fuzzer; with far fewer
// reachable blocks than slots that costs little.
//
// g++'s -fsanitize-coverage=trace-cmp also reports floating-point comparisons, which libFuzzer
// has no hooks for: they are dropped here. This file itself is built without the coverage
// options (it would call itself).

#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
void __sanitizer_cov_pcs_init(const uintptr_t* begin, const uintptr_t* end);
}

namespace {

constexpr unsigned kSlotBits = 17;
constexpr size_t kSlots = size_t(1) << kSlotBits;

alignas(64) uint8_t counters[kSlots];
uintptr_t pc_table[2 * kSlots];  // pairs of (PC, flags)

struct Registration {
    Registration() {
        for (size_t i = 0; i < kSlots; ++i) pc_table[2 * i] = i + 1;
        __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
        __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kSlots);
    }
};
// Registered before any instrumented code of the program runs its own constructors matters
// not: a counter bumped earlier is simply seen on the first run.
Registration registration;

}  // namespace

extern "C" {

__attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    const uint64_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    ++counters[(pc * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits)];
}

void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"

// The libFuzzer entry of one target; ORVO_FUZZ_TARGET names its function in targets.h.

#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return orvo::fuzz::ORVO_FUZZ_TARGET(data, size);
}

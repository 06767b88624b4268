#include "cuda/kernels/kernel_image.h"

// ORVO_KERNEL_IMAGE_FILE (set by the build when there is a fat binary to embed) names the file
// that the assembler copies into .rodata. The assembler reads it, not the preprocessor, so the
// build also writes the file's digest into a header included here: a compiler cache then sees
// every new image as a new source.
#ifdef ORVO_KERNEL_IMAGE_FILE
#include "orvo_kernel_image_digest.h"
static_assert(sizeof(ORVO_KERNEL_IMAGE_DIGEST) == 65, "sha-256 digest of the embedded image");
asm(".section .rodata.orvo_kernel_image,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl orvo_kernel_image_begin\n"
    ".hidden orvo_kernel_image_begin\n"
    "orvo_kernel_image_begin:\n"
    ".incbin \"" ORVO_KERNEL_IMAGE_FILE "\"\n"
    ".globl orvo_kernel_image_end\n"
    ".hidden orvo_kernel_image_end\n"
    "orvo_kernel_image_end:\n"
    ".previous\n");
extern "C" const uint8_t orvo_kernel_image_begin[];
extern "C" const uint8_t orvo_kernel_image_end[];
#endif

namespace orvo {

std::span<const uint8_t> kernel_image() {
#ifdef ORVO_KERNEL_IMAGE_FILE
    return {orvo_kernel_image_begin, size_t(orvo_kernel_image_end - orvo_kernel_image_begin)};
#else
    return {};
#endif
}

}  // namespace orvo

# Writes the SHA-256 of the file IN as ORVO_KERNEL_IMAGE_DIGEST into the header OUT (only when
# it changed, so that an unchanged image recompiles nothing).
file(SHA256 ${IN} digest)
set(text "#pragma once\n#define ORVO_KERNEL_IMAGE_DIGEST \"${digest}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")

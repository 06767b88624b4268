# The GPU kernel image: nvcc compiles kernels.cu into an sm_90a cubin and compute_80 PTX,
# fatbinary packs both into one fat binary, and kernel_image.cpp embeds that file in the engine.
# Without nvcc the engine is built with an empty image (the GPU engine then has no kernels).
#
#   -DORVO_CUDA_KERNELS=OFF          build without kernels even where nvcc exists
#   -DORVO_KERNEL_IMAGE=/path.fatbin embed an existing fat binary instead of compiling one
#   -DORVO_NVCC=/path/to/nvcc        the compiler to use (default: PATH, CUDA_PATH, /usr/local/cuda)

option(ORVO_CUDA_KERNELS "Compile the GPU kernel image when nvcc is found" ON)
set(ORVO_KERNEL_IMAGE "" CACHE FILEPATH "Prebuilt fat binary to embed instead of compiling the kernels")

set(_kdir ${CMAKE_SOURCE_DIR}/src/cuda/kernels)
set(_kout ${CMAKE_BINARY_DIR}/generated/cuda)
file(MAKE_DIRECTORY ${_kout})
target_include_directories(orvo_engine PUBLIC ${_kout})

set(_image "")
set(_ptx "")
if(ORVO_KERNEL_IMAGE)
  set(_image ${ORVO_KERNEL_IMAGE})
  message(STATUS "GPU kernels: embedding ${ORVO_KERNEL_IMAGE}")
elseif(ORVO_CUDA_KERNELS)
  find_program(ORVO_NVCC nvcc HINTS ENV CUDA_PATH PATH_SUFFIXES bin PATHS /usr/local/cuda/bin)
  if(ORVO_NVCC)
    get_filename_component(_cuda_bin ${ORVO_NVCC} DIRECTORY)
    find_program(ORVO_FATBINARY fatbinary HINTS ${_cuda_bin} NO_DEFAULT_PATH)
    find_program(ORVO_PTXAS ptxas HINTS ${_cuda_bin} NO_DEFAULT_PATH)
  endif()
  if(ORVO_NVCC AND ORVO_FATBINARY AND ORVO_PTXAS)
    message(STATUS "GPU kernels: compiling with ${ORVO_NVCC}")
    file(GLOB _ksrc CONFIGURE_DEPENDS ${_kdir}/*.cu ${_kdir}/*.cuh ${_kdir}/kernel_args.h)
    # -ccbin: the host compiler nvcc preprocesses with (the project's own).
    set(_nvcc_flags -std=c++20 -O3 -lineinfo -ccbin ${CMAKE_CXX_COMPILER} -I${CMAKE_SOURCE_DIR}/src)
    set(_cubin ${_kout}/kernels.sm_90a.cubin)
    set(_ptx ${_kout}/kernels.compute_80.ptx)
    set(_image ${_kout}/kernels.fatbin)
    # The two device compilations are independent steps so that they run in parallel.
    add_custom_command(OUTPUT ${_cubin}
      COMMAND ${ORVO_NVCC} ${_nvcc_flags} -arch=sm_90a -cubin ${_kdir}/kernels.cu -o ${_cubin}
      DEPENDS ${_ksrc} VERBATIM COMMENT "nvcc: kernels.cu for sm_90a")
    # The PTX is declared as ISA 8.4 (drivers of the 12.4 series on can compile it) rather
    # than the toolkit's own newer version; ptxas then assembles it for sm_80 as a check that
    # nothing in it needs more than that ISA and that the sm_80 path assembles at all.
    add_custom_command(OUTPUT ${_ptx}
      COMMAND ${ORVO_NVCC} ${_nvcc_flags} -arch=compute_80 -ptx ${_kdir}/kernels.cu -o ${_ptx}.tmp
      COMMAND ${CMAKE_COMMAND} -DIN=${_ptx}.tmp -DOUT=${_ptx} -P ${_kdir}/ptx_version.cmake
      COMMAND ${ORVO_PTXAS} -O0 -arch=sm_80 ${_ptx} -o ${_ptx}.sm_80.check
      DEPENDS ${_ksrc} ${_kdir}/ptx_version.cmake VERBATIM COMMENT "nvcc: kernels.cu as compute_80 PTX")
    # Both entries under the source name kernels.cu, compressed with LZ4 (fatbinary's "speed"
    # mode; its default is a format only drivers of the 12.8 series on can read).
    add_custom_command(OUTPUT ${_image}
      COMMAND ${ORVO_FATBINARY} --64 --compress-all --compress-mode=speed --ident=kernels.cu
              --create=${_image} --image3=kind=elf,sm=90a,file=${_cubin} --image3=kind=ptx,sm=80,file=${_ptx}
      DEPENDS ${_cubin} ${_ptx} VERBATIM COMMENT "fatbinary: the GPU kernel image")
  else()
    message(STATUS "GPU kernels: nvcc not found; the engine is built without GPU kernels")
  endif()
endif()

set(ORVO_HAVE_KERNEL_IMAGE 0)
if(_image)
  set(ORVO_HAVE_KERNEL_IMAGE 1)
  set(_digest ${_kout}/orvo_kernel_image_digest.h)
  add_custom_command(OUTPUT ${_digest}
    COMMAND ${CMAKE_COMMAND} -DIN=${_image} -DOUT=${_digest} -P ${_kdir}/image_digest.cmake
    DEPENDS ${_image} ${_kdir}/image_digest.cmake VERBATIM)
  set_source_files_properties(${_kdir}/kernel_image.cpp PROPERTIES
    COMPILE_DEFINITIONS "ORVO_KERNEL_IMAGE_FILE=\"${_image}\""
    OBJECT_DEPENDS "${_digest};${_image}")
endif()
# What the tests need to know about this build's kernels.
set(ORVO_KERNEL_PTX_FILE ${_ptx})
configure_file(${_kdir}/orvo_kernel_build.h.in ${_kout}/orvo_kernel_build.h @ONLY)

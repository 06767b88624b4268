# Copies the speech library's two shared objects from FROM to TO when they are installed
# (only files that changed are copied); says once per build when they are not.
set(files libsherpa-onnx-c-api.so libonnxruntime.so)
if(NOT EXISTS ${FROM}/libsherpa-onnx-c-api.so)
  message(STATUS "orvo-speech: the speech library is not installed; run scripts/install-deps "
                 "for transcribe and speak")
  return()
endif()
file(MAKE_DIRECTORY ${TO})
foreach(name ${files})
  file(COPY_FILE ${FROM}/${name} ${TO}/${name} ONLY_IF_DIFFERENT)
endforeach()

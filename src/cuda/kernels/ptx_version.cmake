# Copies the PTX file IN to OUT with its ".version" line set to 8.4.
file(READ ${IN} ptx)
string(REGEX REPLACE "\n\\.version [0-9]+\\.[0-9]+\n" "\n.version 8.4\n" ptx "${ptx}")
if(NOT ptx MATCHES "\n\\.version 8\\.4\n")
  message(FATAL_ERROR "no .version line in ${IN}")
endif()
file(WRITE ${OUT} "${ptx}")

# cmake -P cmake/layer_probe.cmake: compiles `#include "<HEADER>"` with the
# include roots one layer sees (ROOTS, ;-separated) and checks the result
# against EXPECT: "found" (it compiles) or "refused" (the header does not
# resolve, which is how an include that climbs a layer fails the build).
set(probe ${WORK_DIR}/layer_probe_${NAME}.cpp)
file(WRITE ${probe} "#include \"${HEADER}\"\n")
set(args -std=c++20 -fsyntax-only -I${ABI_DIR})
foreach(r ${ROOTS})
  list(APPEND args -I${r})
endforeach()
execute_process(COMMAND ${CXX} ${args} ${probe}
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(EXPECT STREQUAL "found" AND NOT rc EQUAL 0)
  message(FATAL_ERROR "${HEADER} should compile in this layer:\n${err}")
endif()
if(EXPECT STREQUAL "refused")
  if(rc EQUAL 0)
    message(FATAL_ERROR "${HEADER} resolved in a layer below its own")
  endif()
  string(FIND "${err}" "${HEADER}: No such file or directory" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${HEADER} failed for another reason than a missing root:\n${err}")
  endif()
endif()

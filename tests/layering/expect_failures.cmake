# Runs check_layering.cmake over the fixture tree and checks that it fails, naming exactly the
# four planted upward includes of src/low/, the include of low's internal header from high and
# the stale entry of the internal list, and nothing of the allowed ones.
execute_process(
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${FIXTURE} -DTABLE=${FIXTURE}/modules.txt
          -DINTERNAL=${FIXTURE}/internal_headers.txt -P ${CHECKER}
  RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "the checker passed a tree with upward includes:\n${out}${err}")
endif()
foreach(expected
    "src/low/upward.cpp: #include \"high/high.h\": low does not declare high (declares: base)"
    "src/low/relative.cpp: #include \"../high/high.h\": low does not declare high"
    "src/low/angle.cpp:   #  include <high/high.h>: low does not declare high"
    "src/low/macro.cpp: #include HIGH: not a literal path"
    "src/high/detail_user.cpp: #include \"low/detail.h\": low/detail.h is internal to low"
    "low/gone.h: listed as module-internal in ${FIXTURE}/internal_headers.txt but not found")
  string(FIND "${err}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing from the checker's report: ${expected}\n${err}")
  endif()
endforeach()
string(REGEX MATCHALL "src/[a-z]+/[a-z_]+\\.[a-z]+: " lines "${err}")
list(LENGTH lines count)
if(NOT count EQUAL 5)
  message(FATAL_ERROR "expected 5 offending lines, got ${count}:\n${err}")
endif()

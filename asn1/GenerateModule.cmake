# Runs asn1c on MODULE into a scratch directory, checks that it produced exactly the files the
# build compiles (EXPECTED), applies the runtime fixes (FIXES) and puts the result into OUT.
set(scratch ${OUT}.scratch)
file(REMOVE_RECURSE ${scratch})
file(MAKE_DIRECTORY ${scratch})
execute_process(
  COMMAND ${ASN1C} -Werror -fwide-types -fcompound-names -fincludes-quoted ${MODULE}
  WORKING_DIRECTORY ${scratch}
  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "asn1c failed on ${MODULE}:\n${log}")
endif()

# asn1c names in its sample makefile every source the module needs (its lines end in
# backslashes, which CMake lists do not survive: read it as one text).
file(READ ${scratch}/Makefile.am.sample makefile)
string(REGEX MATCHALL "[A-Za-z0-9_-]+\\.c[ \t\n\\]" matches "${makefile}")
set(produced "")
foreach(match IN LISTS matches)
  string(REGEX REPLACE "\\.c.*" "" name "${match}")
  if(NOT name STREQUAL "converter-sample")
    list(APPEND produced ${name})
  endif()
endforeach()
list(REMOVE_DUPLICATES produced)
set(expected ${EXPECTED})
list(SORT produced)
list(SORT expected)
if(NOT produced STREQUAL expected)
  message(FATAL_ERROR "asn1c produced other sources than the build compiles.\n"
                      "produced: ${produced}\nexpected: ${expected}\n"
                      "Adjust asn1_runtime in asn1/CMakeLists.txt.")
endif()

file(REMOVE ${scratch}/converter-sample.c ${scratch}/Makefile.am.sample)
include(${FIXES})

file(REMOVE_RECURSE ${OUT})
file(RENAME ${scratch} ${OUT})

# The Windows places' ADDR, checked as the Linux test checks it in its own
# process: the cross toolchain's addr2line must name, at each place's PATH and
# ADDR, the function the case expects. Runs the place test under the
# emulator and reads the places it prints.
#   cmake -DEMULATOR=<a|b|c> -DPROGRAM=<exe> -DADDR2LINE=<addr2line> -P windows_addr2line.cmake
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
execute_process(COMMAND ${EMULATOR} ${PROGRAM} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed (${rc}):\n${out}${err}")
endif()
string(REPLACE "\r" "" out "${out}")

set(cases
  "an exported function of a library=probe_direct"
  "a function the library does not export=probe_hidden"
  "a function of the program=host_direct")
if(out MATCHES "a block through a skipped wrapper: ")
  list(APPEND cases "a block through a skipped wrapper=probe_through_wrapper"
                    "a block through six skipped wrappers=probe_through_chain")
endif()
foreach(case IN LISTS cases)
  string(REGEX REPLACE "=.*" "" what "${case}")
  string(REGEX REPLACE ".*=" "" function "${case}")
  if(NOT out MATCHES "${what}: [^\n]* \\[([^]\n]*)\\+0x([0-9a-f]+)\\]")
    message(FATAL_ERROR "${what}: no place in the output:\n${out}")
  endif()
  set(path "${CMAKE_MATCH_1}")
  set(address "0x${CMAKE_MATCH_2}")
  # Wine's drive Z: is the root of the host's file system.
  string(REGEX REPLACE "^[Zz]:" "" path "${path}")
  string(REPLACE "\\" "/" path "${path}")
  execute_process(COMMAND ${ADDR2LINE} -f -e ${path} ${address} OUTPUT_VARIABLE named RESULT_VARIABLE rc)
  string(REGEX REPLACE "\n.*" "" named "${named}")
  if(NOT rc EQUAL 0 OR NOT named STREQUAL function)
    message(FATAL_ERROR "${what}: addr2line names '${named}' at ${path} ${address}, not ${function}")
  endif()
  message(STATUS "${what}: ${function} at ${path} ${address}")
endforeach()

# Checks a built library: it exports exactly the public names, each at the
# library's version node NODE as its default, needs only the C library at run
# time, and carries no code that runs at load. GNU ld also writes the node's
# own name as an absolute symbol of value 0 (nothing to call); lld does not.
# That one is allowed, nothing else.
set(expected
  SetZembrixAnticipateFreeProc SetZembrixLogProc SetZembrixWarnProc ZembrixCheckAndFree
  set_zbx_calloc set_zbx_free set_zbx_malloc set_zbx_memcpy set_zbx_realloc set_zbx_strcpy
  set_zbx_strlen xz_calloc xz_free xz_malloc xz_realloc xz_strdup)

execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${nm_out}")
set(exported)
foreach(line IN LISTS lines)
  if(line MATCHES "^0+ A ${NODE}$")
    continue()
  endif()
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
  if(NOT name MATCHES "@@${NODE}$")
    message(FATAL_ERROR "${name} is not exported at version ${NODE} as its default")
  endif()
  string(REGEX REPLACE "@@${NODE}$" "" name "${name}")
  list(APPEND exported ${name})
endforeach()
list(SORT exported)
list(SORT expected)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exports differ.\n  expected: ${expected}\n  found:    ${exported}")
endif()

if(NOT SANITIZED)
  execute_process(COMMAND readelf -d ${LIBRARY} OUTPUT_VARIABLE dyn)
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dyn}")
  foreach(entry IN LISTS needed)
    if(NOT entry MATCHES "\\[libc\\.so\\.[0-9]+\\]")
      message(FATAL_ERROR "unexpected run-time dependency: ${entry}")
    endif()
  endforeach()
  string(REPLACE "|" ";" objects "${OBJECTS}")
  foreach(object IN LISTS objects)
    execute_process(COMMAND objdump -h ${object} OUTPUT_VARIABLE sections)
    if(sections MATCHES "init_array|\\.ctors|fini_array|\\.dtors")
      message(FATAL_ERROR "${object} runs code at load or unload")
    endif()
  endforeach()
endif()
message(STATUS "${LIBRARY}: 16 exports, run-time needs and load behaviour as expected")

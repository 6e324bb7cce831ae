# cmake -DCC=<C compiler> -DINCLUDE=<include dir> -DBARE=<ZembrixBare> -DSITE=<ZembrixSite>
#       -DWORK_DIR=<scratch> -P check_located_mismatch.cmake
#
# Code compiled for one library must not link with the other: without the
# define, the located library would read garbage for file and line. Each row:
# compile flags, the library, and either the versioned name the link must
# fail on or "runs" (links, and the program passes).
file(MAKE_DIRECTORY ${WORK_DIR})
set(rows
  "plain|${BARE}|runs"
  "located|${SITE}|runs"
  "plain|${SITE}|xz_malloc@ZEMBRIX_BARE_1"
  "located|${BARE}|xz_malloc@ZEMBRIX_SITE_1"
  # A host built before the libraries had versions refers to bare names,
  # which still bind to the library's default.
  "located-unversioned|${SITE}|runs"
  "plain-unversioned|${BARE}|runs")
set(failures "")
set(n 0)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 kind)
  list(GET row 1 library)
  list(GET row 2 expect)
  set(flags "")
  if(kind MATCHES "^located")
    list(APPEND flags -DZEMBRIX_LOCATED)
  endif()
  if(kind MATCHES "unversioned$")
    list(APPEND flags -DZEMBRIX_NO_SYMBOL_VERSIONS)
  endif()
  math(EXPR n "${n} + 1")
  get_filename_component(libdir ${library} DIRECTORY)
  set(program ${WORK_DIR}/host${n})
  execute_process(
    COMMAND ${CC} -I${INCLUDE} ${flags} ${CMAKE_CURRENT_LIST_DIR}/located_host.c ${library}
            -Wl,-rpath,${libdir} -o ${program}
    RESULT_VARIABLE linked OUTPUT_VARIABLE text ERROR_VARIABLE text)
  get_filename_component(libname ${library} NAME)
  set(what "${kind} host with ${libname}")
  if(expect STREQUAL "runs")
    if(NOT linked EQUAL 0)
      string(APPEND failures "${what}: did not build:\n${text}\n")
      continue()
    endif()
    execute_process(COMMAND ${program} RESULT_VARIABLE ran OUTPUT_QUIET ERROR_QUIET)
    if(NOT ran EQUAL 0)
      string(APPEND failures "${what}: built, but the program failed (${ran})\n")
    endif()
  elseif(linked EQUAL 0)
    string(APPEND failures "${what}: linked; it must fail on ${expect}\n")
  elseif(NOT text MATCHES "${expect}")
    string(APPEND failures "${what}: failed, but not on ${expect}:\n${text}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "mismatched hosts stop at the link; matched and unversioned ones run")

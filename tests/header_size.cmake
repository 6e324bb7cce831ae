# ZEMBRIX_HEADER_SIZE depends on the platform alone: every compiler and
# language standard that reads the public header for one platform must see
# the same value, or a host and a library disagree about where a block's
# header starts. Compiles the header with GCC and Clang, as C and as C++, in
# several standards, for each platform, and reads the value back out of the
# generated assembly. SOURCE_DIR and WORK_DIR are given.
cmake_policy(VERSION 3.25)

# platform | GCC driver (C, C++) | extra GCC flags | Clang target | plain | located
set(platforms
  "x86_64-linux|gcc|g++|-m64|x86_64-linux-gnu|16|32"
  "i686-linux|gcc|g++|-m32|i386-linux-gnu|16|16"
  "x86_64-mingw|x86_64-w64-mingw32-gcc|x86_64-w64-mingw32-g++||x86_64-w64-mingw32|16|32"
  "i686-mingw|i686-w64-mingw32-gcc|i686-w64-mingw32-g++||i686-w64-mingw32|8|16")
set(c_standards c99 c11 c17)
set(cxx_standards c++11 c++17 c++20)

file(MAKE_DIRECTORY ${WORK_DIR})
set(probe ${WORK_DIR}/header_size_probe.c)
file(WRITE ${probe} [=[
#include <zembrix.h>
#ifdef __cplusplus
extern "C"
#endif
const unsigned zbx_header_size_probe = (unsigned)ZEMBRIX_HEADER_SIZE;
]=])

set(missing)
foreach(tool gcc g++ clang clang++ x86_64-w64-mingw32-gcc x86_64-w64-mingw32-g++
             i686-w64-mingw32-gcc i686-w64-mingw32-g++)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    list(APPEND missing ${tool})
  endif()
endforeach()
if(missing)
  message("header sizes: skipped, compilers missing: ${missing} (tools/install-deps.sh installs them)")
  return()
endif()

# Prints the value one compiler sees; fails the test if it cannot compile.
function(probe_value out_var)
  execute_process(COMMAND ${ARGN} -I${SOURCE_DIR}/include -O0 -S -o - ${probe}
    OUTPUT_VARIABLE assembly ERROR_VARIABLE errors RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not compile the header: ${ARGN}\n${errors}")
  endif()
  if(NOT assembly MATCHES "zbx_header_size_probe:[^\n]*\n[ \t]*\\.(long|int)[ \t]+([0-9]+)")
    message(FATAL_ERROR "no value in the assembly of: ${ARGN}")
  endif()
  set(${out_var} ${CMAKE_MATCH_2} PARENT_SCOPE)
endfunction()

set(failures)
foreach(row IN LISTS platforms)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 platform)
  list(GET row 1 gcc)
  list(GET row 2 gxx)
  list(GET row 3 gcc_flags)
  list(GET row 4 clang_target)
  list(GET row 5 want_plain)
  list(GET row 6 want_located)
  foreach(config plain located)
    set(defines)
    if(config STREQUAL "located")
      set(defines -DZEMBRIX_LOCATED)
    endif()
    set(seen)
    foreach(std IN LISTS c_standards cxx_standards)
      if(std MATCHES "^c\\+\\+")
        set(compilers "${gxx} ${gcc_flags}" "clang++ --target=${clang_target}")
        set(language c++)
      else()
        set(compilers "${gcc} ${gcc_flags}" "clang --target=${clang_target}")
        set(language c)
      endif()
      foreach(compiler IN LISTS compilers)
        separate_arguments(command UNIX_COMMAND "${compiler}")
        probe_value(value ${command} -x ${language} -std=${std} ${defines})
        list(APPEND seen "${value} (${compiler} -std=${std})")
        if(NOT value EQUAL want_${config})
          list(APPEND failures "${platform} ${config}: ${value} from ${compiler} -std=${std}, expected ${want_${config}}")
        endif()
      endforeach()
    endforeach()
    list(LENGTH seen n)
    message(STATUS "${platform} ${config}: ${want_${config}} expected; ${n} compilations: ${seen}")
  endforeach()
endforeach()
if(failures)
  list(JOIN failures "\n  " failures)
  message(FATAL_ERROR "header sizes differ:\n  ${failures}")
endif()

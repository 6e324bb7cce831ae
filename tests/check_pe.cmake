# Checks a built DLL by its PE tables: it exports exactly the public names,
# undecorated and each by name; it imports from the kernel and the C runtime
# only (no libstdc++, libgcc or winpthread DLL); its objects carry no code
# that runs at load, nor calls msvcrt.dll's printf. LIBRARY, OBJECTS
# ("|"-separated), OBJDUMP and NM are given.
cmake_policy(VERSION 3.25)
set(expected
  SetZembrixAnticipateFreeProc SetZembrixLogProc SetZembrixWarnProc ZembrixCheckAndFree
  set_zbx_calloc set_zbx_free set_zbx_malloc set_zbx_memcpy set_zbx_realloc set_zbx_strcpy
  set_zbx_strlen xz_calloc xz_free xz_malloc xz_realloc xz_strdup)
# The DLLs link against msvcrt.dll, the C runtime of Debian's MinGW-w64.
set(allowed_imports kernel32.dll msvcrt.dll)

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${LIBRARY}")
endif()

# Every entry of the export address table must have a name: an export by
# ordinal alone would show as an address without a name.
string(REGEX MATCH "Export Address Table[ \t]+([0-9a-fA-F]+)" _ "${dump}")
set(addresses ${CMAKE_MATCH_1})
string(REGEX MATCH "\\[Name Pointer/Ordinal\\] Table[ \t]+([0-9a-fA-F]+)" _ "${dump}")
set(names ${CMAKE_MATCH_1})
if(NOT addresses OR NOT names)
  message(FATAL_ERROR "${LIBRARY}: no export table found")
endif()
math(EXPR addresses "0x${addresses}")
math(EXPR names "0x${names}")

string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\][^\n]*\n)*)" _ "${dump}")
# The names, with their "[  n]" positions taken out first: brackets in a
# CMake list would stop it from splitting at ";".
string(REGEX REPLACE "\\[[ 0-9]+\\]" " " table "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "[^ \t\n]+" exported "${table}")
list(SORT exported)
list(SORT expected)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exports differ.\n  expected: ${expected}\n  found:    ${exported}")
endif()
if(NOT addresses EQUAL 16 OR NOT names EQUAL 16)
  message(FATAL_ERROR "${LIBRARY}: ${addresses} exported addresses, ${names} names; expected 16 of each")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
set(imported)
foreach(entry IN LISTS imports)
  string(REGEX REPLACE "DLL Name: " "" dll "${entry}")
  string(TOLOWER "${dll}" dll)
  list(APPEND imported ${dll})
  if(NOT dll IN_LIST allowed_imports)
    message(FATAL_ERROR "${LIBRARY} imports from ${dll}; only ${allowed_imports} are allowed")
  endif()
endforeach()
if(NOT "kernel32.dll" IN_LIST imported)
  message(FATAL_ERROR "${LIBRARY} imports nothing from KERNEL32.dll")
endif()
# The lock's yield is the kernel's own call.
if(NOT dump MATCHES "[ \t]Sleep\n")
  message(FATAL_ERROR "${LIBRARY} does not import Sleep")
endif()

# Sections whose code the C runtime runs when the DLL is loaded or unloaded:
# C++ constructors and destructors, CRT initialiser tables, TLS callbacks.
string(REPLACE "|" ";" objects "${OBJECTS}")
foreach(object IN LISTS objects)
  if(object MATCHES "\\.def$")
    continue()
  endif()
  execute_process(COMMAND ${OBJDUMP} -h ${object} OUTPUT_VARIABLE sections)
  if(sections MATCHES "\\.ctors|\\.dtors|\\.CRT\\$X|\\.tls")
    message(FATAL_ERROR "${object} runs code at load or unload")
  endif()
  # The texts are formatted by MinGW-w64's C99 printf (__mingw_*), never by
  # msvcrt.dll's own, which formats %zu and %g differently from glibc.
  execute_process(COMMAND ${NM} -u ${object} OUTPUT_VARIABLE undefined)
  string(REGEX MATCHALL "[ \t]_*(__ms_)?(v?s?n?f?printf)[\n]" msvcrt_printf "${undefined}")
  if(msvcrt_printf)
    message(FATAL_ERROR "${object} calls the C runtime's own printf: ${msvcrt_printf}")
  endif()
endforeach()
list(JOIN imported ", " imported)
message(STATUS "${LIBRARY}: 16 exports by name; imports ${imported}; nothing run at load")

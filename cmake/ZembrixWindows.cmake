# Windows builds (MinGW-w64 cross builds from Debian; MSVC where marked):
# DLL names and .def files, the C runtime the DLLs may import, and Wine as
# the emulator that runs the tests of a cross build.
#
# Included by the top-level CMakeLists.txt after both library targets exist
# and before the tests and examples are added.

# Executables and DLLs side by side, as Windows finds a program's DLLs in
# the program's own directory.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# The DLLs are linked by the C driver, and CMake appends the C++ compiler's
# implicit libraries for their C++ objects: with MinGW-w64 those name
# libgcc_s, GCC's runtime as a DLL, ahead of the static libgcc, so any
# helper the code needs from it (64-bit division on i686, wherever the
# optimiser leaves a call) would be imported from libgcc_s_dw2-1.dll, which
# a user's machine need not have. The objects need nothing from libstdc++
# either. (Directory scope: a project that brings Zembrix in keeps its own.)
if(MINGW)
  list(REMOVE_ITEM CMAKE_CXX_IMPLICIT_LINK_LIBRARIES gcc_s stdc++)
endif()

# The installed DLLs and the test build of them (where there is one): the
# same names, places and runtime.
foreach(ZEMBRIX_DLL ZembrixBare ZembrixSite ZembrixBareTesting ZembrixSiteTesting)
  if(NOT TARGET ${ZEMBRIX_DLL})
    continue()
  endif()
  set_target_properties(${ZEMBRIX_DLL} PROPERTIES
    PREFIX ""
    IMPORT_PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  if(MINGW)
    # The C99 printf of the MinGW-w64 runtime (see src/platform_win32.h),
    # and GCC's own runtime linked in rather than needed as a DLL.
    target_compile_definitions(${ZEMBRIX_DLL} PRIVATE __USE_MINGW_ANSI_STDIO=1)
    target_link_options(${ZEMBRIX_DLL} PRIVATE -static-libgcc -Wl,--no-undefined)
  endif()
endforeach()

# One .def file per installed DLL, next to it: what the linker exports, and
# what an MSVC host turns into an import library. The test build has none,
# so it exports what the sources mark (the public names and the hook).
foreach(ZEMBRIX_DLL ZembrixBare ZembrixSite)
  set(def ${CMAKE_BINARY_DIR}/bin/${ZEMBRIX_DLL}.def)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/zembrix.def.in ${def} @ONLY)
  target_sources(${ZEMBRIX_DLL} PRIVATE ${def})
endforeach()

if(MINGW)
  # Test programs and the demo need no MinGW DLL beside them.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -static")
endif()

# Cross builds run their tests under wine64 in a prefix of the build's own,
# started once here: a fresh prefix takes a while to set up, and no test
# should pay for it or time out on it.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64" AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  # Debian's wine64 package keeps both programs out of PATH.
  find_program(ZEMBRIX_WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  find_program(ZEMBRIX_WINESERVER wineserver PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  if(ZEMBRIX_WINE64 AND ZEMBRIX_WINESERVER)
    set(ZEMBRIX_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
    # WINEDEBUG=-all keeps Wine's own diagnostics out of the test output;
    # the overrides stop it offering to install .NET and HTML support.
    set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env
      WINEPREFIX=${ZEMBRIX_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
      ZEMBRIX_WINE64=${ZEMBRIX_WINE64} ZEMBRIX_WINESERVER=${ZEMBRIX_WINESERVER}
      sh ${CMAKE_CURRENT_SOURCE_DIR}/cmake/wine-run.sh)
    if(NOT EXISTS ${ZEMBRIX_WINEPREFIX}/system.reg)
      message(STATUS "Starting a Wine prefix in ${ZEMBRIX_WINEPREFIX}")
      execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
        RESULT_VARIABLE wineboot_rc OUTPUT_QUIET ERROR_QUIET)
      if(NOT wineboot_rc EQUAL 0 OR NOT EXISTS ${ZEMBRIX_WINEPREFIX}/system.reg)
        message(FATAL_ERROR "wineboot could not set up ${ZEMBRIX_WINEPREFIX} (${wineboot_rc})")
      endif()
    endif()
  endif()
endif()

# What the DLLs export and import, checked by reading their tables: this
# needs no Windows, so every Windows build registers it, 32-bit included.
enable_testing()
foreach(lib ZembrixBare ZembrixSite)
  if(NOT CMAKE_OBJDUMP)
    break()  # MSVC: no objdump to read the tables with
  endif()
  add_test(NAME ${lib}.abi
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${lib}>
            -DOBJECTS=$<JOIN:$<TARGET_OBJECTS:${lib}>,|>
            -DOBJDUMP=${CMAKE_OBJDUMP}
            -DNM=${CMAKE_NM}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/check_pe.cmake)
  set_tests_properties(${lib}.abi PROPERTIES LABELS "unit;abi")
endforeach()

# A host that finds every name with GetProcAddress, linking no import library.
if(ZEMBRIX_BUILD_TESTS)
  add_executable(zembrix_load_by_name tests/load_by_name.c)
  add_dependencies(zembrix_load_by_name ZembrixBare ZembrixSite)
  add_test(NAME zembrix_load_by_name.bare COMMAND zembrix_load_by_name ZembrixBare.dll plain
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  add_test(NAME zembrix_load_by_name.site COMMAND zembrix_load_by_name ZembrixSite.dll located
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(zembrix_load_by_name.bare zembrix_load_by_name.site PROPERTIES LABELS "unit")
endif()

# The C host again, linked through an import library made from the .def file
# alone, as an MSVC host's `lib /def:` would make one: the .def file must name
# the DLL and every export right.
if(ZEMBRIX_BUILD_TESTS AND CMAKE_DLLTOOL)
  foreach(flavour Bare Site)
    string(TOLOWER ${flavour} lower)
    set(def ${CMAKE_BINARY_DIR}/bin/Zembrix${flavour}.def)
    set(implib ${CMAKE_BINARY_DIR}/lib/Zembrix${flavour}-from-def.a)
    add_custom_command(OUTPUT ${implib}
      COMMAND ${CMAKE_DLLTOOL} -d ${def} -l ${implib}
      DEPENDS ${def}
      COMMENT "Import library for Zembrix${flavour}.dll from its .def file")
    add_executable(zembrix_c_${lower}_def tests/c_host.c ${implib})
    target_link_libraries(zembrix_c_${lower}_def PRIVATE ${implib})
    target_include_directories(zembrix_c_${lower}_def PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    if(flavour STREQUAL "Site")
      target_compile_definitions(zembrix_c_${lower}_def PRIVATE ZEMBRIX_LOCATED)
    endif()
    add_dependencies(zembrix_c_${lower}_def Zembrix${flavour})
    add_test(NAME zembrix_c_${lower}_def COMMAND zembrix_c_${lower}_def)
    set_tests_properties(zembrix_c_${lower}_def PROPERTIES LABELS "unit")
  endforeach()
endif()

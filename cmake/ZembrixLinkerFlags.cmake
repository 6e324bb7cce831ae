# Link options for the two libraries, each used only where the linker takes
# it: GNU ld, gold, lld and mold take all three; Apple's ld and MSVC's link
# take none (their export control is the visibility preset and dllexport).
include(CheckLinkerFlag)

set(ZEMBRIX_EXPORT_MAP ${CMAKE_CURRENT_LIST_DIR}/zembrix.map.in)
set(ZEMBRIX_VERSION_NODE ZEMBRIX_PROBE_1)
configure_file(${ZEMBRIX_EXPORT_MAP} ${CMAKE_CURRENT_BINARY_DIR}/zembrix-probe.map @ONLY)
check_linker_flag(C "LINKER:--version-script=${CMAKE_CURRENT_BINARY_DIR}/zembrix-probe.map"
  ZEMBRIX_LINKER_VERSION_SCRIPT)
# On ELF the header refers to the five allocation calls at the version of the
# library it was compiled for, so a library without versions would link no
# host: stop here rather than build one.
if(NOT WIN32 AND NOT APPLE AND NOT ZEMBRIX_LINKER_VERSION_SCRIPT)
  message(FATAL_ERROR "Zembrix: the linker does not take --version-script, which the libraries need"
    " on ELF platforms (GNU ld, gold, lld and mold all take it)")
endif()
check_linker_flag(C "LINKER:--as-needed" ZEMBRIX_LINKER_AS_NEEDED)
check_linker_flag(C "LINKER:--no-undefined" ZEMBRIX_LINKER_NO_UNDEFINED)

# The version script's template names the version node
# (@ZEMBRIX_VERSION_NODE@); a second argument names another template (the test
# build's, which also exports its hooks). ZEMBRIX_SITE_<major> or
# ZEMBRIX_BARE_<major>, after the library the target builds: the header's
# references name the same.
function(zembrix_library_link_options target)
  set(template ${ZEMBRIX_EXPORT_MAP})
  if(ARGC GREATER 1)
    set(template ${ARGV1})
  endif()
  if(target MATCHES "Site")
    set(ZEMBRIX_VERSION_NODE ZEMBRIX_SITE_${PROJECT_VERSION_MAJOR})
  else()
    set(ZEMBRIX_VERSION_NODE ZEMBRIX_BARE_${PROJECT_VERSION_MAJOR})
  endif()
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  configure_file(${template} ${map} @ONLY)
  # A DLL's exports are its .def file's (ZembrixWindows.cmake), and PE
  # linking has no undefined names to allow or forbid.
  if(WIN32)
    return()
  endif()
  if(ZEMBRIX_LINKER_VERSION_SCRIPT)
    # Exactly the public names leave the library, whatever the compiler
    # marks visible.
    target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map} ${template})
  endif()
  if(ZEMBRIX_LINKER_AS_NEEDED)
    target_link_options(${target} PRIVATE "LINKER:--as-needed")
  endif()
  # The sanitizers' run-time symbols are resolved by the executable, so an
  # instrumented library has undefined names by design.
  if(ZEMBRIX_LINKER_NO_UNDEFINED AND NOT ZEMBRIX_SANITIZE)
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
endfunction()

# Link options for the two libraries, each used only where the linker takes
# it: GNU ld, gold, lld and mold take all three; Apple's ld and MSVC's link
# take none (their export control is the visibility preset and dllexport).
include(CheckLinkerFlag)

set(ZEMBRIX_EXPORT_MAP ${CMAKE_CURRENT_LIST_DIR}/zembrix.map)
check_linker_flag(C "LINKER:--version-script=${ZEMBRIX_EXPORT_MAP}" ZEMBRIX_LINKER_VERSION_SCRIPT)
check_linker_flag(C "LINKER:--as-needed" ZEMBRIX_LINKER_AS_NEEDED)
check_linker_flag(C "LINKER:--no-undefined" ZEMBRIX_LINKER_NO_UNDEFINED)

# A second argument names another version script (the test build's, which
# also exports its hook).
function(zembrix_library_link_options target)
  set(map ${ZEMBRIX_EXPORT_MAP})
  if(ARGC GREATER 1)
    set(map ${ARGV1})
  endif()
  # A DLL's exports are its .def file's (ZembrixWindows.cmake), and PE
  # linking has no undefined names to allow or forbid.
  if(WIN32)
    return()
  endif()
  if(ZEMBRIX_LINKER_VERSION_SCRIPT)
    # Exactly the public names leave the library, whatever the compiler
    # marks visible.
    target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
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

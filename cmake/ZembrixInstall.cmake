# Install rules: headers, both libraries with their SONAME links (DLLs in
# bin/ and import libraries in lib/ on Windows), a CMake package with the
# exported targets Zembrix::Bare and Zembrix::Site, pkg-config files, and the
# licence and README, and the zembrix-report program.
include(CMakePackageConfigHelpers)

set(ZEMBRIX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Zembrix
  CACHE STRING "Where ZembrixConfig.cmake goes, relative to the prefix")
set(ZEMBRIX_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  CACHE STRING "Where the pkg-config files go, relative to the prefix")

install(TARGETS ZembrixBare ZembrixSite
  EXPORT ZembrixTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Zembrix_Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Zembrix_Runtime
    NAMELINK_COMPONENT Zembrix_Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Zembrix_Development)
# The report tool, where it was built (it needs nlohmann-json).
if(TARGET zembrix-report)
  install(TARGETS zembrix-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Zembrix_Development)
endif()
install(FILES include/zembrix.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Zembrix_Development)
install(DIRECTORY include/zembrix
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Zembrix_Development
  FILES_MATCHING PATTERN "*.h")

install(EXPORT ZembrixTargets
  NAMESPACE Zembrix::
  FILE ZembrixTargets.cmake
  DESTINATION ${ZEMBRIX_INSTALL_CMAKEDIR}
  COMPONENT Zembrix_Development)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/ZembrixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZembrixConfig.cmake
  INSTALL_DESTINATION ${ZEMBRIX_INSTALL_CMAKEDIR})
# A new major version may change the calls' argument lists.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/ZembrixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/ZembrixConfig.cmake
  ${PROJECT_BINARY_DIR}/ZembrixConfigVersion.cmake
  DESTINATION ${ZEMBRIX_INSTALL_CMAKEDIR}
  COMPONENT Zembrix_Development)

# pkg-config: paths relative to the .pc file's own place, so that
# `cmake --install --prefix` elsewhere still gives a working file.
function(zembrix_pkgconfig_dir var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${ZEMBRIX_INSTALL_PKGCONFIGDIR}")
  set(ZEMBRIX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _zbx_up "/zbx/${ZEMBRIX_INSTALL_PKGCONFIGDIR}" "/zbx")
  string(REGEX REPLACE "/$" "" _zbx_up "${_zbx_up}")
  set(ZEMBRIX_PC_PREFIX "\${pcfiledir}/${_zbx_up}")
endif()
zembrix_pkgconfig_dir(ZEMBRIX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
zembrix_pkgconfig_dir(ZEMBRIX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
foreach(flavour Bare Site)
  string(TOLOWER ${flavour} lower)
  set(ZEMBRIX_PC_LIBRARY Zembrix${flavour})
  if(flavour STREQUAL "Site")
    set(ZEMBRIX_PC_DESCRIPTION "Leak-checking allocation library, calls with file and line and a leak report")
    set(ZEMBRIX_PC_CFLAGS " -DZEMBRIX_LOCATED")
  else()
    set(ZEMBRIX_PC_DESCRIPTION "Leak-checking allocation library, the C library's argument lists")
    set(ZEMBRIX_PC_CFLAGS "")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/zembrix.pc.in
    ${PROJECT_BINARY_DIR}/zembrix-${lower}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/zembrix-${lower}.pc
    DESTINATION ${ZEMBRIX_INSTALL_PKGCONFIGDIR} COMPONENT Zembrix_Development)
endforeach()

install(FILES LICENSE README.md CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Zembrix_Development)

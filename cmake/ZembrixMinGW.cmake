# Shared by the two MinGW-w64 toolchain files, which set ZEMBRIX_MINGW_TRIPLE.
#
# The "posix" thread model of Debian's compilers: GCC 12's "win32" model has
# no std::thread or std::mutex, which the tests use. The libraries use
# neither, and import nothing from it (tests/check_pe.cmake checks).
set(CMAKE_C_COMPILER ${ZEMBRIX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZEMBRIX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZEMBRIX_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZEMBRIX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# No Windows GoogleTest on the build machine: build it from its sources.
set(ZEMBRIX_GTEST_FROM_SOURCE ON CACHE BOOL "" FORCE)

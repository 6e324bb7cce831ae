# 64-bit Windows DLLs from Debian's MinGW-w64 (g++-mingw-w64-x86-64); the
# tests run under wine64. See cmake/ZembrixMinGW.cmake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZEMBRIX_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/ZembrixMinGW.cmake)

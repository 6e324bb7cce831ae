# 32-bit Windows DLLs from Debian's MinGW-w64 (g++-mingw-w64-i686). Built and
# their export tables checked, never run here: see cmake/ZembrixMinGW.cmake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZEMBRIX_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/ZembrixMinGW.cmake)

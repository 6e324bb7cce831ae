# 32-bit x86 build on an x86_64 Debian host (needs g++-multilib).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
# The host's GoogleTest is 64-bit: build it from its sources instead.
set(ZEMBRIX_GTEST_FROM_SOURCE ON CACHE BOOL "" FORCE)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# Kernels without 32-bit support (common in VMs) run the tests under qemu-user.
find_program(ZEMBRIX_QEMU_I386 qemu-i386)
if(ZEMBRIX_QEMU_I386)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEMBRIX_QEMU_I386})
endif()

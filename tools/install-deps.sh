#!/usr/bin/env bash
# Installs what building and testing need, on a Debian machine, if missing.
#   tools/install-deps.sh [PACKAGE...]   also installs the packages named
set -euo pipefail
need=("$@")
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
command -v clang++ >/dev/null || need+=(clang)
command -v valgrind >/dev/null || need+=(valgrind)
command -v pkg-config >/dev/null || need+=(pkg-config)
[ -e /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -e /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
[ -e /usr/include/lua5.4/lua.h ] || need+=(liblua5.4-dev)  # the benchmarks' real client
# Real libraries under the fault sweep, and the SARIF check.
[ -e /usr/include/zlib.h ] || need+=(zlib1g-dev)
[ -e /usr/include/sqlite3.h ] || need+=(libsqlite3-dev)
python3 -c 'import jsonschema' 2>/dev/null || need+=(python3-jsonschema)
[ -e /usr/lib32/libstdc++.so.6 ] && [ -e /usr/lib/gcc/x86_64-linux-gnu/12/32/libstdc++.so ] || need+=(g++-multilib)
command -v qemu-i386 >/dev/null || need+=(qemu-user)
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null || need+=(libclang-rt-dev)
# Windows: MinGW-w64 cross compilers (the "posix" thread model, for the
# tests' std::thread) and wine64 to run the 64-bit tests.
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64)
command -v i686-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-i686)
[ -x /usr/lib/wine/wine64 ] || need+=(wine64)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  # Another install may be running: wait for its lock rather than give up.
  apt=(apt-get -o DPkg::Lock::Timeout=600)
  $SUDO "${apt[@]}" update -q
  DEBIAN_FRONTEND=noninteractive $SUDO "${apt[@]}" install -y -q "${need[@]}"
fi

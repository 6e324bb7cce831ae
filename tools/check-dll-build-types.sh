#!/usr/bin/env bash
# Builds both DLLs for 64- and 32-bit Windows in every build type and checks
# their export and import tables (tests/check_pe.cmake): what a DLL imports
# can change with the optimisation level, since a helper the compiler calls
# at one level may be inlined at another.
#   tools/check-dll-build-types.sh [BUILD-TYPE...]   default: all four
set -euo pipefail
cd "$(dirname "$0")/.."
types=("$@")
[ ${#types[@]} -gt 0 ] || types=(Debug Release RelWithDebInfo MinSizeRel)
for arch in x86_64 i686; do
  for type in "${types[@]}"; do
    dir=build/dll-$arch-$type
    cmake -S . -B "$dir" -G Ninja --toolchain "cmake/toolchain-$arch-w64-mingw32.cmake" \
      -DCMAKE_BUILD_TYPE="$type" -DZEMBRIX_BUILD_TESTS=OFF -DZEMBRIX_BUILD_EXAMPLES=OFF >"$dir.log" 2>&1 ||
      { cat "$dir.log"; exit 1; }
    cmake --build "$dir" --target ZembrixBare ZembrixSite >>"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
    (cd "$dir" && ctest -R '\.abi$' --output-on-failure >>"../$(basename "$dir").log" 2>&1) ||
      { cat "$dir.log"; exit 1; }
    echo "$arch $type: both DLLs export the sixteen names and import from KERNEL32.dll and msvcrt.dll only"
  done
done

#!/usr/bin/env bash
# Installs what building and testing need, on a Debian machine, if missing.
#   tools/install-deps.sh [--for STAGE,...] [PACKAGE...]
#       installs what the named stages of tools/test-all.sh need (default:
#       every stage), and the packages named
#   tools/install-deps.sh --list [--for STAGE,...]
#       prints the packages, the stages that need each and why; installs
#       nothing
set -euo pipefail

# The one list of packages: package | stages that need it ("all": every
# stage) | why | a shell test that says it is installed. The contributing guide shows the
# output of --list, and tests/tools_test.sh fails when the two differ.
table=(
  "cmake|all|the build|command -v cmake"
  "ninja-build|all|the presets' generator|command -v ninja"
  "g++|all|the native compiler (GCC)|command -v g++"
  "libgtest-dev|native,valgrind,asan,tsan,i686,mingw64,headers|GoogleTest|[ -e /usr/include/gtest/gtest.h ]"
  "valgrind|valgrind|memcheck|command -v valgrind"
  "clang|headers,fuzz|the second compiler|command -v clang++"
  "clang-format|headers|the code's layout|command -v clang-format"
  "libclang-rt-dev|fuzz|libFuzzer's runtime|compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a'"
  "g++-multilib|i686|the 32-bit x86 build|[ -e /usr/lib32/libstdc++.so.6 ] && [ -e /usr/lib/gcc/x86_64-linux-gnu/12/32/libstdc++.so ]"
  "qemu-user|i686|runs the 32-bit tests|command -v qemu-i386"
  # MinGW-w64 with the "posix" thread model, for the tests' std::thread.
  "g++-mingw-w64-x86-64|mingw64,wine-demo,dll-build-types|the 64-bit Windows DLLs|command -v x86_64-w64-mingw32-g++-posix"
  "g++-mingw-w64-i686|mingw32,dll-build-types|the 32-bit Windows DLLs|command -v i686-w64-mingw32-g++-posix"
  "wine64|mingw64,wine-demo|runs the Windows tests|[ -x /usr/lib/wine/wine64 ]"
  "pkg-config|consumers|the pkg-config hosts|command -v pkg-config"
  "libbenchmark-dev|bench|Google Benchmark|[ -e /usr/include/benchmark/benchmark.h ]"
  # Only its header: the unwinder benchmarks open libunwind at run time.
  "libunwind-dev|bench|a candidate unwinder|[ -e /usr/include/x86_64-linux-gnu/libunwind.h ] || [ -e /usr/include/libunwind.h ]"
  "liblua5.4-dev|native,valgrind,asan,tsan,bench|Lua: benchmarks, a sweep|[ -e /usr/include/lua5.4/lua.h ]"
  # Real libraries under the fault sweep, and the SARIF check of the reports.
  "zlib1g-dev|native,valgrind,asan,tsan|zlib, for a fault sweep|[ -e /usr/include/zlib.h ]"
  "libsqlite3-dev|native,valgrind,asan,tsan|SQLite, for a fault sweep|[ -e /usr/include/sqlite3.h ]"
  "libxml2-dev|native,valgrind,asan,tsan,bench|libxml2, for a fault sweep|[ -e /usr/include/libxml2/libxml/parser.h ]"
  "libexpat1-dev|native,valgrind,asan,tsan|expat, for a fault sweep|[ -e /usr/include/expat.h ]"
  "libpcre2-dev|native,valgrind,asan,tsan|PCRE2, for a fault sweep|[ -e /usr/include/pcre2.h ]"
  "libfreetype-dev|native,valgrind,asan,tsan|FreeType, for a fault sweep|[ -e /usr/include/freetype2/ft2build.h ]"
  "fonts-dejavu-core|native,valgrind,asan,tsan|the FreeType sweep's font|[ -e /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ]"
  "libuv1-dev|native,valgrind,asan,tsan|libuv, for a fault sweep|[ -e /usr/include/uv.h ]"
  "libjansson-dev|native,valgrind,asan,tsan|jansson, for a fault sweep|[ -e /usr/include/jansson.h ]"
  "libssl-dev|native,valgrind,asan,tsan|OpenSSL 3, a real client|[ -e /usr/include/openssl/crypto.h ]"
  # libcurl's OpenSSL flavour: the TLS library already tested beside it.
  "libcurl4-openssl-dev|native,valgrind,asan,tsan|libcurl, for a fault sweep|[ -e /usr/include/x86_64-linux-gnu/curl/curl.h ] || [ -e /usr/include/curl/curl.h ]"
  "python3-jsonschema|native,asan,tsan|the SARIF report's check|python3 -c 'import jsonschema'"
  # zembrix-report: its JSON library, and its tests' SARIF schema (from npm)
  # and browser (Debian's python3 sees Debian's selenium).
  "nlohmann-json3-dev|native,asan|zembrix-report's JSON|[ -e /usr/include/nlohmann/json.hpp ]"
  "npm|native|SARIF schema for a test|command -v npm"
  "chromium|native|the report page's test|command -v chromium"
  "chromium-driver|native|drives Chromium in a test|command -v chromedriver"
  "python3-selenium|native|drives Chromium in a test|/usr/bin/python3 -c 'import selenium'"
)

usage() {
  echo usage: >&2
  sed -n '3,8s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

list=0
for_stages=""
need=()
while [ $# -gt 0 ]; do
  case $1 in
    --list) list=1 ;;
    --for) [ $# -ge 2 ] || usage; for_stages=$2; shift ;;
    --for=*) for_stages=${1#--for=} ;;
    -h|--help) usage ;;
    -*) echo "install-deps.sh: unknown option $1" >&2; usage ;;
    *) need+=("$1") ;;
  esac
  shift
done

# A stage name that is not one of test-all.sh's would otherwise quietly
# install only the common packages.
if [ -n "$for_stages" ]; then
  known=$(bash "$(dirname "$0")/test-all.sh" --list | awk '{ print $1 }')
  IFS=, read -ra chosen_stages <<<"$for_stages"
  for chosen in "${chosen_stages[@]}"; do
    grep -qx -- "$chosen" <<<"$known" || {
      echo "install-deps.sh: no stage named '$chosen' (stages: ${known//$'\n'/ })" >&2
      exit 2
    }
  done
fi

# Whether the row's stages meet the chosen ones (every row when none chosen).
wanted() { # ROW-STAGES
  [ -z "$for_stages" ] || [ "$1" = all ] && return 0
  local chosen
  for chosen in "${chosen_stages[@]}"; do
    case ",$1," in *",$chosen,"*) return 0 ;; esac
  done
  return 1
}

if [ $list = 1 ]; then
  printf '%-21s %-28s %s\n' package why "stages that need it"
  for row in "${table[@]}"; do
    IFS='|' read -r package stages why _ <<<"$row"
    wanted "$stages" || continue
    printf '%-21s %-28s %s\n' "$package" "$why" "${stages//,/ }"
  done
  exit 0
fi

for row in "${table[@]}"; do
  IFS='|' read -r package stages _ present <<<"$row"
  wanted "$stages" || continue
  eval "$present" >/dev/null 2>&1 || need+=("$package")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  # Another install may be running: wait for its lock rather than give up.
  apt=(apt-get -o DPkg::Lock::Timeout=600)
  $SUDO "${apt[@]}" update -q
  DEBIAN_FRONTEND=noninteractive $SUDO "${apt[@]}" install -y -q "${need[@]}"
fi

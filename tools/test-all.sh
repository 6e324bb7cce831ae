#!/usr/bin/env bash
# Builds and runs every test: the native suites, then the sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake --workflow --preset test
cmake --workflow --preset asan
cmake --workflow --preset tsan
cmake --workflow --preset i686

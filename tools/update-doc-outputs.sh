#!/usr/bin/env bash
# Rewrites the program outputs README.md and docs/*.md show from a fresh
# run of each program, in the native build (configured if missing).
#   tools/update-doc-outputs.sh [BUILD-DIR]    (default build/native)
# Review the change with `git diff` before committing it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/native}
[ -e "$build/CMakeCache.txt" ] || cmake --preset native
cmake --build "$build" --target zembrix_doc_programs
bash tools/doc-outputs.sh --update "$build"

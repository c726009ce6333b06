#!/usr/bin/env bash
# Configures the checking build into build-sanitize/ (or $TELVO_BUILD_DIR):
# clang with the sanitizers and the fuzzer's coverage instrumentation, the
# test binaries and the fuzz targets. scripts/sanitize.sh and
# scripts/fuzz.sh both build from it. A folder configured before with
# another compiler is configured afresh.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TELVO_BUILD_DIR:-$here/build-sanitize}"
cache="$build_dir/CMakeCache.txt"
if [[ -f "$cache" ]] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$cache"; then
  rm -rf "$cache" "$build_dir/CMakeFiles"
fi
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTELVO_SANITIZE=ON -DTELVO_BUILD_FUZZ=ON >/dev/null

#!/usr/bin/env bash
# Command three: installs what is missing, builds the project with clang,
# AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer into
# build-sanitize/ (or $TELVO_BUILD_DIR), and runs every test there; any
# finding fails its test. Arguments go to ctest (e.g. -R <regex>, -j3).
#
# The same build makes the fuzz targets (scripts/fuzz.sh uses this folder
# too), so the libraries carry the fuzzer's coverage instrumentation.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TELVO_BUILD_DIR:-$here/build-sanitize}"
"$here/scripts/install-deps.sh"
TELVO_BUILD_DIR="$build_dir" "$here/scripts/configure-checking-build.sh"
cmake --build "$build_dir"

# The order of static initializers is checked once per test binary (its
# StaticInitializationOrder test adds check_initialization_order and
# strict_init_order), since it is the same in every test of that binary.
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
if symbolizer="$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer)"; then
  export ASAN_SYMBOLIZER_PATH="$symbolizer"
fi
# Three test processes per core: the cluster tests spend most of their time
# waiting for heartbeats, elections and their children, not computing; at
# two a core the run takes about a sixth longer for the same processor time.
jobs="$((3 * $(nproc 2>/dev/null || echo 2)))"
ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" "$@"

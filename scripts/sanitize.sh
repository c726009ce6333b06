#!/usr/bin/env bash
# Command three: installs what is missing, builds the project with
# AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer into
# build-sanitize/ (or $TELVO_BUILD_DIR), and runs every test there; any
# finding fails its test. Arguments go to ctest (e.g. -R <regex>, -j3).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TELVO_BUILD_DIR:-$here/build-sanitize}"
"$here/scripts/install-deps.sh"
TELVO_BUILD_DIR="$build_dir" "$here/scripts/build.sh" \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DTELVO_SANITIZE=ON

export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1:detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
jobs="$(nproc 2>/dev/null || echo 2)"
ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" "$@"

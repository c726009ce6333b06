#!/usr/bin/env bash
# ThreadSanitizer over the test binaries of the areas that run threads
# (operation, util, storage with the journal, net, client, and text search,
# the catalog, the query planner, the execution stages and the runners that
# sit on them):
# installs what is missing, builds those binaries alone with -DTELVO_TSAN=ON
# into build-tsan/ (or $TELVO_BUILD_DIR) and runs every test of them in a
# process of its own, so that each report belongs to one test, with the
# working directory inside the build directory ($build_dir/src/telvo). The
# tests run $TELVO_TSAN_JOBS at a time (default: nproc); each has 300
# seconds. A failing test, or any data race, lock-order inversion or other
# ThreadSanitizer report, fails the script; the output of each such test is
# kept as tsan-logs/<binary>/<test>.log in the build directory (a / of the
# name as _), their list as tsan-logs/<binary>.failures (the logs of
# the tests that passed cleanly are not kept). Arguments go to every test
# binary, both when its tests are listed and when each one runs (e.g.
# --gtest_filter=... chooses the tests). Reports that belong to code outside
# these areas or to uninstrumented libraries are suppressed in
# scripts/tsan.supp, each with its reason.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TELVO_BUILD_DIR:-$here/build-tsan}"
jobs="${TELVO_TSAN_JOBS:-$(nproc)}"
binaries=(telvo_operation_test telvo_util_test telvo_storage_test telvo_net_test telvo_client_test
          telvo_fts_test telvo_catalog_test telvo_query_test telvo_exec_test telvo_runner_test)
started=$SECONDS

"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DTELVO_TSAN=ON >/dev/null
cmake --build "$build_dir" --target "${binaries[@]}"

export TSAN_OPTIONS="suppressions=$here/scripts/tsan.supp second_deadlock_stack=1 halt_on_error=0 exitcode=66${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
# This runtime expects the address-space layout of a kernel that randomises
# fewer bits than recent ones do: without randomisation it always finds it.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  no_aslr=(setarch "$(uname -m)" -R)
fi

bin_dir="$build_dir/src/telvo"
log_dir="$build_dir/tsan-logs"
rm -rf "$log_dir"
mkdir -p "$log_dir"
cd "$bin_dir"

# The full names of a binary's tests, one a line, disabled ones left out.
list_tests() {
  local bin="$1"
  shift
  "${no_aslr[@]}" "./$bin" "$@" --gtest_list_tests |
    awk '/^[^ ]/ { suite = $1; next }
         /^  [^ ]/ { name = suite $1; if (name !~ /(^|[.\/])DISABLED_/) print name }'
}

# Runs one test in its own process; prints a line and fails when the test
# fails or ThreadSanitizer reports anything, and keeps its log then.
run_one() {
  local bin="$1" test="$2"
  shift 2
  local log="$log_dir/$bin/${test//\//_}.log"
  local status=0
  timeout --kill-after=10 300 "${no_aslr[@]}" "./$bin" "$@" "--gtest_filter=$test" >"$log" 2>&1 || status=$?
  local reports
  reports="$(grep -c '^WARNING: ThreadSanitizer' "$log" || true)"
  if [[ $status -ne 0 || $reports -ne 0 ]]; then
    echo "$bin $test: exit status $status, $reports ThreadSanitizer report(s); see $log"
    return 1
  fi
  rm -f "$log"
}
export -f run_one
export log_dir
export no_aslr_text="${no_aslr[*]}"

failed=0
total=0
for bin in "${binaries[@]}"; do
  mkdir -p "$log_dir/$bin"
  if ! tests="$(list_tests "$bin" "$@")"; then
    echo "$bin: could not list its tests"
    failed=1
    continue
  fi
  count="$(grep -c . <<<"$tests" || true)"
  if [[ $count -eq 0 ]]; then
    echo "$bin: no test chosen"
    continue
  fi
  total=$((total + count))
  status=0
  # Each line of input is one test; bash -c takes the binary, the test and
  # the arguments as its positional parameters.
  grep . <<<"$tests" |
    xargs -d '\n' -P "$jobs" -I{} bash -c 'no_aslr=($no_aslr_text); run_one "$@"' run_one "$bin" {} "$@" |
    tee "$log_dir/$bin.failures" || status=$?
  if [[ $status -ne 0 ]]; then
    echo "$bin: $(grep -c . "$log_dir/$bin.failures" || true) of $count tests failed or were reported;" \
         "logs in $log_dir/$bin"
    failed=1
  else
    echo "$bin: $count tests passed, no ThreadSanitizer report"
  fi
done

# Only what failed stays.
find "$log_dir" -mindepth 1 -empty -delete
elapsed=$((SECONDS - started))
if [[ $failed -ne 0 ]]; then
  echo "tsan: FAILED ($total tests of ${#binaries[@]} binaries, ${elapsed}s); logs in $log_dir"
else
  echo "tsan: all $total tests of ${#binaries[@]} binaries passed, no ThreadSanitizer report (${elapsed}s)"
fi
exit "$failed"

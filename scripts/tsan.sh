#!/usr/bin/env bash
# ThreadSanitizer over the test binaries of the areas that run threads
# (operation, util, storage with the journal, net, client, text search, the
# catalog, the query planner, the execution stages, the runners, the
# pipeline with its cursor merging and spills, the commands with their
# monitors, replication, sharding, the script engine with its threads and
# deadlines, the commands that run scripts, and the tools with their
# end-to-end tests): installs what is missing, builds those binaries alone
# with clang and -DTELVO_TSAN=ON into build-tsan/ (or $TELVO_BUILD_DIR) and
# runs every test of them, with the working directory inside the build
# directory ($build_dir/src/telvo). The end-to-end tests run the programs of
# that build as their children (the test server, the tool, the data
# directory maker), so that those are checked as they serve the tests.
#
# The tests of a binary run in groups of $TELVO_TSAN_TESTS_PER_PROCESS
# (default 32; those of the tools 4 at most), one process per group,
# $TELVO_TSAN_JOBS groups at a time (default: three per processor, since the
# tests of replication and sharding and the end-to-end tests spend much of
# their time waiting on heartbeats, elections and their children: at two a
# processor a quarter of the processors' time goes idle) from the groups of
# all binaries; a group has 600 seconds. When a group fails or ThreadSanitizer
# reports anything in it, each of its tests runs again in a process of its
# own, 300 seconds each, so that each report is named by the test it belongs
# to. The reports of every process of a run (the test binary's, and those of
# the children its tests start, whose own output the tests keep or drop) go to
# files of their own and then to the run's output. A failing test, or any data
# race, lock-order inversion or other ThreadSanitizer report, fails the
# script; the output of each such test is kept as
# tsan-logs/<binary>/<test>.log in the build directory (a / of the name as _),
# of a group that fails only as a group as tsan-logs/<binary>/group-<n>.log,
# and their list as tsan-logs/<binary>.failures (the logs of what passed
# cleanly are not kept). Arguments go to every test binary, both when its
# tests are listed and when they run (e.g. --gtest_filter=... chooses the
# tests). The forked child of a death test may start threads though earlier
# tests of its process left threads running (die_after_fork=0), as it may
# without the sanitizer.
#
# scripts/tsan.supp holds the suppressions, each with its reason: only
# races inside the JavaScript engine's own library, which is not
# instrumented; no lock-order report is suppressed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TELVO_BUILD_DIR:-$here/build-tsan}"
jobs="${TELVO_TSAN_JOBS:-$((3 * $(nproc 2>/dev/null || echo 2)))}"
per_process="${TELVO_TSAN_TESTS_PER_PROCESS:-32}"
tools_per_process=4
binaries=(telvo_operation_test telvo_util_test telvo_storage_test telvo_net_test telvo_client_test
          telvo_fts_test telvo_catalog_test telvo_query_test telvo_exec_test telvo_runner_test
          telvo_pipeline_test telvo_commands_test telvo_repl_test telvo_sharding_test
          telvo_scripting_test telvo_scriptcommands_test telvo_tools_test)
started=$SECONDS

"$here/scripts/install-deps.sh"
# clang: it compiles this build in about two thirds of g++'s processor time
# (its test files in little more than half), and the tests it instruments
# run in about two thirds of theirs. A folder configured before with another
# compiler is configured afresh.
cache="$build_dir/CMakeCache.txt"
if [[ -f "$cache" ]] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$cache"; then
  rm -rf "$cache" "$build_dir/CMakeFiles"
fi
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTELVO_TSAN=ON >/dev/null
cmake --build "$build_dir" --target "${binaries[@]}"

export TSAN_OPTIONS="suppressions=$here/scripts/tsan.supp second_deadlock_stack=1 halt_on_error=0 exitcode=66 die_after_fork=0${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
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

# Runs the tests named by <filter> in one process within <seconds>, its
# output to <log>; fails when the process fails or ThreadSanitizer reports
# anything in it or in a child it started, and then prints what it saw. The
# reports of each process go to <log>.tsan.<pid> and then to the end of
# <log>; those of another process of the test binary itself, a death test's
# child, are left out, as they are without the files: GoogleTest judges how
# that child ends, and it may provoke on purpose what the runtime reports
# (a lock let go on the wrong thread, threads left running at an exit).
run_filter() {
  local bin="$1" seconds="$2" log="$3" filter="$4"
  shift 4
  local status=0 reports_file pid main_pid
  rm -f "$log".tsan.* "$log.pid"
  # The shell that writes its process number becomes the test binary.
  TSAN_OPTIONS="$TSAN_OPTIONS log_path=$log.tsan" \
    timeout --kill-after=10 "$seconds" bash -c 'echo $$ >"$0"; exec "$@"' "$log.pid" \
      "${no_aslr[@]}" "./$bin" "$@" "--gtest_filter=$filter" >"$log" 2>&1 ||
    status=$?
  main_pid="$(cat "$log.pid" 2>/dev/null || true)"
  rm -f "$log.pid"
  for reports_file in "$log".tsan.*; do
    [[ -e "$reports_file" ]] || continue
    pid="${reports_file##*.}"
    # The runtime's own frames name the program that holds them.
    if [[ "$pid" == "$main_pid" ]] || ! grep -q "($bin+0x" "$reports_file"; then
      echo "ThreadSanitizer's reports of process $pid:" >>"$log"
      cat "$reports_file" >>"$log"
    fi
    rm -f "$reports_file"
  done
  local reports
  reports="$(grep -c '^WARNING: ThreadSanitizer' "$log" || true)"
  if [[ $status -ne 0 || $reports -ne 0 ]]; then
    echo "exit status $status, $reports ThreadSanitizer report(s)"
    return 1
  fi
}

# Runs one group of tests (one name a line in the file <group>) in one
# process; when that fails, each of them alone. Prints a line for each test
# that fails alone, or one for the group when each passes alone, and fails
# then; keeps the logs of what failed.
run_group() {
  local bin="$1" group="$2"
  shift 2
  local number="${group##*-}"
  local log="$log_dir/$bin/group-$number.log" group_seen seen
  if group_seen="$(run_filter "$bin" 600 "$log" "$(paste -sd: "$group")" "$@")"; then
    rm -f "$log" "$group"
    return 0
  fi
  local named=0 test test_log
  while IFS= read -r test; do
    test_log="$log_dir/$bin/${test//\//_}.log"
    if seen="$(run_filter "$bin" 300 "$test_log" "$test" "$@")"; then
      rm -f "$test_log"
    else
      echo "$bin $test: $seen; see $test_log"
      named=1
    fi
  done <"$group"
  if [[ $named -eq 0 ]]; then
    echo "$bin group $number: $group_seen in one process, though each of its tests passes alone;" \
         "see $log (its tests: $group)"
  else
    rm -f "$log" "$group"
  fi
  return 1
}
export -f run_filter run_group
export log_dir
export no_aslr_text="${no_aslr[*]}"

failed=0
total=0
declare -A counts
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
  counts[$bin]=$count
  total=$((total + count))
  # Groups of like size, the tests dealt out in turn as GoogleTest's shards
  # do, so that the slow tests of one suite spread over the groups.
  size="$per_process"
  # The tools' end-to-end tests each run servers for seconds to a minute,
  # waiting on them more than they compute: a few to a process, as ctest
  # runs them, so that they spread over the pool.
  if [[ $bin == telvo_tools_test && $size -gt $tools_per_process ]]; then
    size="$tools_per_process"
  fi
  groups=$(( (count + size - 1) / size ))
  grep . <<<"$tests" |
    awk -v groups="$groups" -v prefix="$log_dir/$bin/tests-" \
        '{ print > (prefix ((NR - 1) % groups)) }'
  : >"$log_dir/$bin.failures"
done

# The groups of every binary share one pool of $jobs processes, so that no
# binary's last group runs alone while the others wait for it. Each line of
# input is one group, "<binary> <group file>"; bash -c takes the binary, the
# group and the arguments as its positional parameters, and a group's
# failures go to its binary's list as well as to the output.
#
# The binaries with the longest groups go in first (the tools', whose
# end-to-end tests run clusters of servers, the script engine's, whose
# groups start engines, and the runners', whose differential check over
# generated data takes a group's longest test), so that the pool does not
# end waiting on one of their groups started last.
pool_order=(telvo_tools_test telvo_runner_test telvo_scripting_test telvo_scriptcommands_test)
for bin in "${binaries[@]}"; do
  [[ " ${pool_order[*]} " == *" $bin "* ]] || pool_order+=("$bin")
done
pool_status=0
for bin in "${pool_order[@]}"; do
  [[ -n "${counts[$bin]:-}" ]] || continue
  find "$log_dir/$bin" -name 'tests-*' | sort -t- -k2 -n | sed "s|^|$bin |"
done |
  xargs -d '\n' -P "$jobs" -I{} bash -c \
    'no_aslr=($no_aslr_text); bin="${1%% *}"; group="${1#* }"; shift
     run_group "$bin" "$group" "$@" | tee -a "$log_dir/$bin.failures"
     exit "${PIPESTATUS[0]}"' run_group {} "$@" ||
  pool_status=$?

for bin in "${binaries[@]}"; do
  [[ -n "${counts[$bin]:-}" ]] || continue
  count="${counts[$bin]}"
  if [[ -s "$log_dir/$bin.failures" ]]; then
    echo "$bin: $(grep -c . "$log_dir/$bin.failures" || true) of $count tests (or groups) failed or were" \
         "reported; logs in $log_dir/$bin"
    failed=1
  else
    echo "$bin: $count tests passed, no ThreadSanitizer report"
  fi
done
if [[ $pool_status -ne 0 && $failed -eq 0 ]]; then
  echo "tsan: a group ended without naming its failure (status $pool_status)"
  failed=1
fi

# Only what failed stays.
find "$log_dir" -mindepth 1 -empty -delete
elapsed=$((SECONDS - started))
if [[ $failed -ne 0 ]]; then
  echo "tsan: FAILED ($total tests of ${#binaries[@]} binaries, ${elapsed}s); logs in $log_dir"
else
  echo "tsan: all $total tests of ${#binaries[@]} binaries passed, no ThreadSanitizer report (${elapsed}s)"
fi
exit "$failed"

#!/usr/bin/env bash
# ThreadSanitizer over the test binaries of the areas that run threads
# (operation, util, storage with the journal, net, client, catalog):
# installs what is missing, builds those binaries alone with -DTELVO_TSAN=ON
# into build-tsan/ (or $TELVO_BUILD_DIR) and runs each of them. A failing
# test, or any data race, lock-order inversion or other ThreadSanitizer
# report, fails the script; each binary's output is kept beside it as
# <binary>.tsan.log. Arguments go to every test binary (e.g.
# --gtest_filter=...). Reports that belong to code outside these areas or to
# uninstrumented libraries are suppressed in scripts/tsan.supp, each with
# its reason.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TELVO_BUILD_DIR:-$here/build-tsan}"
binaries=(telvo_operation_test telvo_util_test telvo_storage_test telvo_net_test telvo_client_test
          telvo_catalog_test)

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

failed=0
for bin in "${binaries[@]}"; do
  log="$build_dir/$bin.tsan.log"
  status=0
  "${no_aslr[@]}" "$build_dir/src/telvo/$bin" "$@" >"$log" 2>&1 || status=$?
  reports="$(grep -c '^WARNING: ThreadSanitizer' "$log" || true)"
  if [[ $status -ne 0 || $reports -ne 0 ]]; then
    echo "$bin: exit status $status, $reports ThreadSanitizer report(s); see $log"
    failed=1
  else
    echo "$bin: passed, no ThreadSanitizer report"
  fi
done
exit "$failed"

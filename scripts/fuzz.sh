#!/usr/bin/env bash
# Installs what is missing, builds the libFuzzer targets in the checking
# build (scripts/configure-checking-build.sh: build-sanitize/, or
# $TELVO_FUZZ_BUILD_DIR), runs every target over each input of its committed
# corpus (fuzz/corpus/<target>/: seeds and regression inputs), then fuzzes
# each target for $TELVO_FUZZ_SECONDS seconds (10 by default) into a scratch
# copy of its corpus, as many targets at once as there are processors.
# Exits non-zero when any input crashes, hangs, leaks or hits undefined
# behaviour; the logs and the inputs that failed are under
# <build dir>/findings/<target>/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TELVO_FUZZ_BUILD_DIR:-$here/build-sanitize}"
seconds="${TELVO_FUZZ_SECONDS:-10}"
# Longest time one input may take before it counts as a hang.
input_timeout=10
# The targets are those fuzz/CMakeLists.txt builds (its TELVO_FUZZ_TARGETS).
read -r -a targets < <(sed -n 's/^set(TELVO_FUZZ_TARGETS \(.*\))$/\1/p' "$here/fuzz/CMakeLists.txt")
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "fuzz: no TELVO_FUZZ_TARGETS in fuzz/CMakeLists.txt" >&2
  exit 2
fi

"$here/scripts/install-deps.sh"
TELVO_BUILD_DIR="$build_dir" "$here/scripts/configure-checking-build.sh"
cmake --build "$build_dir" --target telvo_fuzz_all

# Undefined behaviour ends the input as a crash does.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="detect_leaks=1"
if symbolizer="$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer)"; then
  export ASAN_SYMBOLIZER_PATH="$symbolizer"
fi
# The targets make their scratch directories here, so that a crashed run
# leaves nothing behind elsewhere.
export TMPDIR="$build_dir/fuzz-tmp"
rm -rf "$TMPDIR" "$build_dir/findings" "$build_dir/fuzz-corpus"
mkdir -p "$TMPDIR"

# One target: its corpus, then its fuzzing; its messages go to
# <findings>/summary and its result (0 or 1) to <findings>/status.
check_target() {
  local target="$1"
  local binary="$build_dir/fuzz/fuzz_$target"
  local findings="$build_dir/findings/$target"
  local summary="$findings/summary"
  local failed=0
  mkdir -p "$findings" "$TMPDIR/$target"
  export TMPDIR="$TMPDIR/$target"
  : >"$summary"
  rm -f "$findings/status"

  # Every input of the corpus in one process; when that fails, each input
  # in a process of its own, so that the failing ones are named.
  local inputs=("$here/fuzz/corpus/$target"/*)
  if "$binary" -timeout="$input_timeout" -runs=0 "${inputs[@]}" >"$findings/corpus.log" 2>&1; then
    rm -f "$findings/corpus.log"
  else
    local named=0 input name
    for input in "${inputs[@]}"; do
      name="$(basename "$input")"
      if "$binary" -timeout="$input_timeout" -runs=0 "$input" >"$findings/$name.log" 2>&1; then
        rm -f "$findings/$name.log"
      else
        echo "fuzz: $target: input $name FAILED (log: $findings/$name.log)" >>"$summary"
        named=1
      fi
    done
    if [[ $named -eq 0 ]]; then
      echo "fuzz: $target: the corpus FAILED in one process though each input passes alone (log: $findings/corpus.log)" >>"$summary"
    fi
    failed=1
  fi

  local scratch="$build_dir/fuzz-corpus/$target"
  mkdir -p "$scratch"
  cp "$here/fuzz/corpus/$target"/* "$scratch"/
  if "$binary" -max_total_time="$seconds" -timeout="$input_timeout" -print_final_stats=1 \
       -artifact_prefix="$findings/" "$scratch" >"$findings/fuzzing.log" 2>&1; then
    echo "fuzz: $target: ${seconds}s of fuzzing found nothing" >>"$summary"
  else
    echo "fuzz: $target: fuzzing FAILED (log: $findings/fuzzing.log; inputs: $findings/)" >>"$summary"
    failed=1
  fi
  echo "$failed" >"$findings/status"
}

# The targets run side by side, one per processor; their messages are
# printed in the list's order once all have ended.
parallel="$(nproc 2>/dev/null || echo 2)"
for target in "${targets[@]}"; do
  while (( $(jobs -rp | wc -l) >= parallel )); do
    wait -n || true
  done
  check_target "$target" &
done
wait || true

failed=0
for target in "${targets[@]}"; do
  findings="$build_dir/findings/$target"
  cat "$findings/summary" 2>/dev/null || true
  if [[ "$(cat "$findings/status" 2>/dev/null)" != 0 ]]; then
    [[ -f "$findings/status" ]] || echo "fuzz: $target: its check ended before reporting a result"
    failed=1
  fi
done

exit "$failed"

#!/usr/bin/env bash
# Installs what is missing, builds the libFuzzer targets with clang into
# build-fuzz/ (or $TELVO_FUZZ_BUILD_DIR), runs every target over each input
# of its committed corpus (fuzz/corpus/<target>/: seeds and regression
# inputs), then fuzzes each target for $TELVO_FUZZ_SECONDS seconds (30 by
# default) into a scratch copy of its corpus. Exits non-zero when any input
# crashes, hangs, leaks or hits undefined behaviour; the logs and the inputs
# that failed are under <build dir>/findings/<target>/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TELVO_FUZZ_BUILD_DIR:-$here/build-fuzz}"
seconds="${TELVO_FUZZ_SECONDS:-30}"
# Longest time one input may take before it counts as a hang.
input_timeout=10
# The targets are those fuzz/CMakeLists.txt builds (its TELVO_FUZZ_TARGETS).
read -r -a targets < <(sed -n 's/^set(TELVO_FUZZ_TARGETS \(.*\))$/\1/p' "$here/fuzz/CMakeLists.txt")
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "fuzz: no TELVO_FUZZ_TARGETS in fuzz/CMakeLists.txt" >&2
  exit 2
fi

"$here/scripts/install-deps.sh"
CC=clang CXX=clang++ cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTELVO_BUILD_FUZZ=ON >/dev/null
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

failed=0
for target in "${targets[@]}"; do
  binary="$build_dir/fuzz/fuzz_$target"
  findings="$build_dir/findings/$target"
  mkdir -p "$findings"

  for input in "$here/fuzz/corpus/$target"/*; do
    name="$(basename "$input")"
    if "$binary" -timeout="$input_timeout" -runs=0 "$input" >"$findings/$name.log" 2>&1; then
      rm -f "$findings/$name.log"
    else
      echo "fuzz: $target: input $name FAILED (log: $findings/$name.log)"
      failed=1
    fi
  done

  scratch="$build_dir/fuzz-corpus/$target"
  mkdir -p "$scratch"
  cp "$here/fuzz/corpus/$target"/* "$scratch"/
  if "$binary" -max_total_time="$seconds" -timeout="$input_timeout" -print_final_stats=1 \
       -artifact_prefix="$findings/" "$scratch" >"$findings/fuzzing.log" 2>&1; then
    echo "fuzz: $target: ${seconds}s of fuzzing found nothing"
  else
    echo "fuzz: $target: fuzzing FAILED (log: $findings/fuzzing.log; inputs: $findings/)"
    failed=1
  fi
done

exit "$failed"

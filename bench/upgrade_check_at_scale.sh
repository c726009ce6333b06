#!/usr/bin/env bash
# The upgrade check over many generated databases, beside `cat` of their
# namespace files: wall time and peak resident memory (GNU time), medians of
# several runs, warm page cache.
#
#   bench/upgrade_check_at_scale.sh [BUILD_DIR] [DATABASES ...]
#
# BUILD_DIR defaults to build/; DATABASES to "1 100 1000". Each database has
# $COLLECTIONS collections (default 20; COLLECTIONS=10000 with DATABASES 1
# is the case of one large database) with their _id indexes, made by
# telvo_make_datadir; its
# data file is made sparse after it is written so that 1000 databases take
# about 0.6 GB of disk, and its namespace file is kept whole so that `cat`
# reads real blocks. The directories are made under $TMPDIR (or /tmp) and
# removed at the end.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
shift || true
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(1 100 1000)

tool="$build/src/telvo/tools/telvoadmin"
make_datadir="$build/src/telvo/tools/telvo_make_datadir"
for program in "$tool" "$make_datadir"; do
  [[ -x "$program" ]] || { echo "missing $program: build first" >&2; exit 2; }
done
[[ -x /usr/bin/time ]] || { echo "needs GNU time (/usr/bin/time, Debian package time)" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/telvo_upgrade_check.XXXXXX")"
trap 'rm -rf "$work"' EXIT

collections="${COLLECTIONS:-20}"
runs=5

generate() {
  local dir="$1" databases="$2" first=0
  mkdir -p "$dir"
  while (( first < databases )); do
    local names=() last=$(( first + 25 < databases ? first + 25 : databases ))
    for (( d = first; d < last; d++ )); do
      for (( c = 1; c <= collections; c++ )); do names+=("db$d.coll$c"); done
    done
    "$make_datadir" "$dir" "${names[@]}" >/dev/null 2>&1
    for (( d = first; d < last; d++ )); do
      cp --sparse=always "$dir/db$d.0" "$dir/db$d.0.sparse"
      mv "$dir/db$d.0.sparse" "$dir/db$d.0"
    done
    first=$last
  done
}

# Prints "seconds peak_kb" of one run of the command (GNU time's own
# seconds have two decimals only).
measure() {
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$work/time.txt" "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  awk -v ns=$(( end - start )) -v kb="$(cat "$work/time.txt")" 'BEGIN { printf "%.4f %s\n", ns / 1e9, kb }'
}

median() {
  sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

printf "%-10s %11s %12s %12s %8s %14s %12s\n" databases collections check_s cat_s ratio check_peak_MB cat_peak_MB
for databases in "${counts[@]}"; do
  dir="$work/db$databases"
  generate "$dir" "$databases"
  cat "$dir"/*.ns >/dev/null
  : >"$work/check.txt"
  : >"$work/cat.txt"
  for (( r = 0; r < runs; r++ )); do
    measure "$tool" --upgradeCheck --quiet --dbpath "$dir" >>"$work/check.txt"
    measure sh -c "cat '$dir'/*.ns >/dev/null" >>"$work/cat.txt"
  done
  check_s=$(awk '{ print $1 }' "$work/check.txt" | median)
  cat_s=$(awk '{ print $1 }' "$work/cat.txt" | median)
  check_mb=$(awk '{ print $2 / 1024 }' "$work/check.txt" | median)
  cat_mb=$(awk '{ print $2 / 1024 }' "$work/cat.txt" | median)
  ratio=$(awk -v a="$check_s" -v b="$cat_s" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
  printf "%-10s %11s %12s %12s %8s %14.1f %12.1f\n" "$databases" "$collections" "$check_s" "$cat_s" "$ratio" "$check_mb" "$cat_mb"
  rm -rf "$dir"
done

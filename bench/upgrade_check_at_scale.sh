#!/usr/bin/env bash
# The upgrade check over many generated databases, beside `cat` of their
# namespace files: wall time and peak resident memory, warm page cache.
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
#
# A time is that of the process alone: the shell's clock read on each side
# of starting and reaping it, with nothing else started in between; `cat`
# is started by itself on the namespace files, its output thrown away.
# Both write to /dev/null: cat's output read back through a pipe would
# copy each namespace file twice more and slow the cat two- to threefold,
# which says nothing about the check.
# Each command runs once before the counted runs, which take turns (check,
# cat, check, ...); the ratio is the median of the ratios of the check to
# the cat beside it, so that it holds when the machine's speed drifts. The
# peak memory of each is measured by GNU time in runs of their own, whose
# start the times above do not carry. Pin the script (taskset) for figures
# that can be compared.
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
runs=11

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

# Appends the wall seconds of one run of the command to the file $1.
# EPOCHREALTIME is read by the shell itself, so the interval holds the
# command's process and nothing that starts another.
time_run() {
  local out="$1" start end
  shift
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || true
  end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f\n", e - s }' >>"$out"
}

# Appends the peak resident kilobytes of one run of the command to $1.
peak_run() {
  local out="$1"
  shift
  /usr/bin/time -f "%M" -o "$work/time.txt" "$@" >/dev/null 2>&1 || true
  cat "$work/time.txt" >>"$out"
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

printf "%-10s %11s %12s %12s %8s %14s %12s\n" databases collections check_s cat_s ratio check_peak_MB cat_peak_MB
for databases in "${counts[@]}"; do
  dir="$work/db$databases"
  generate "$dir" "$databases"
  namespace_files=("$dir"/*.ns)
  check=("$tool" --upgradeCheck --quiet --dbpath "$dir")
  read_files=(cat "${namespace_files[@]}")
  for file in check cat ratio check_peak cat_peak; do : >"$work/$file.txt"; done
  "${read_files[@]}" >/dev/null
  "${check[@]}" >/dev/null 2>&1 || true
  for (( r = 0; r < runs; r++ )); do
    time_run "$work/check.txt" "${check[@]}"
    time_run "$work/cat.txt" "${read_files[@]}"
  done
  for (( r = 0; r < 3; r++ )); do
    peak_run "$work/check_peak.txt" "${check[@]}"
    peak_run "$work/cat_peak.txt" "${read_files[@]}"
  done
  paste "$work/check.txt" "$work/cat.txt" | awk '$2 > 0 { print $1 / $2 }' >"$work/ratio.txt"
  check_s=$(median <"$work/check.txt")
  cat_s=$(median <"$work/cat.txt")
  ratio=$(median <"$work/ratio.txt")
  check_mb=$(awk '{ print $1 / 1024 }' "$work/check_peak.txt" | median)
  cat_mb=$(awk '{ print $1 / 1024 }' "$work/cat_peak.txt" | median)
  printf "%-10s %11s %12.4f %12.4f %8.2f %14.1f %12.1f\n" "$databases" "$collections" "$check_s" "$cat_s" "$ratio" "$check_mb" "$cat_mb"
  rm -rf "$dir"
done

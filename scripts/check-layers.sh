#!/usr/bin/env bash
# The layer check: every #include "telvo/..." of the library's code and of
# its test support (*_test_support.h, *_test_fixture.h and the rest beside
# the code, and unittest/) goes to a file of its own area or of a lower one;
# only tests (*_test.cpp) may include any area. The areas and their order
# come from src/telvo/CMakeLists.txt, where each telvo_area(...) call lists
# its folders (DIRS), lowest area first. unittest/ belongs to no area: each
# header there stands at the highest area it includes, directly or through
# other headers of unittest/, and an include of it counts as an include of
# that area.
#
#   scripts/check-layers.sh [ROOT]      ROOT is the checkout (default: this one)
#
# Prints one line per upward include, "file:line: area -> area (include)",
# and exits 1 when there is one; an include on the allowlist below is
# accepted.
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
src="$root/src/telvo"
table="$src/CMakeLists.txt"

# Accepted upward includes, one per line: "<file relative to src/telvo> <included
# path relative to src/telvo> <reason>". A new line needs a reason a hook cannot answer.
allowlist=$(cat <<'LIST'
LIST
)

# The allowlist names files of this checkout; another tree is checked without it.
own_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
if [[ "$(cd "$root" && pwd -P)" != "$own_root" ]]; then
  allowlist=""
fi

if [[ ! -f "$table" ]]; then
  echo "check-layers: no area table at $table" >&2
  exit 2
fi

# folder -> "rank area", from the order of the telvo_area calls.
folders=$(awk '
  { text = text " " $0 }
  END {
    rank = 0
    while (match(text, /telvo_area\([^)]*\)/)) {
      call = substr(text, RSTART + 11, RLENGTH - 12)
      text = substr(text, RSTART + RLENGTH)
      n = split(call, word, /[ \t]+/)
      name = ""; indirs = 0; listed = 0
      for (i = 1; i <= n; i++) {
        if (word[i] == "") continue
        if (name == "") { name = word[i]; continue }
        if (word[i] == "DIRS") { indirs = 1; continue }
        if (word[i] ~ /^[A-Z_]+$/) { indirs = 0; continue }
        if (indirs) { print word[i], rank, name; listed = 1 }
      }
      if (!listed) print name, rank, name
      rank++
    }
  }' "$table")

status=0
cd "$src"

# unittest/ header -> "rank area": the highest area it reaches.
unittest_levels=""
if [[ -d unittest ]]; then
  mapfile -t unittest_headers < <(find unittest -name '*.h' | sort)
  if [[ ${#unittest_headers[@]} -gt 0 ]]; then
    unittest_levels=$(FOLDERS="$folders" awk '
      function rankOfPath(path,   dir) {
        if (path in level) return level[path]
        dir = path
        while (sub(/\/[^\/]*$/, "", dir))
          if (dir in rankOf) return rankOf[dir]
        return -1
      }
      BEGIN {
        n = split(ENVIRON["FOLDERS"], line, "\n")
        for (i = 1; i <= n; i++) {
          split(line[i], word, " ")
          rankOf[word[1]] = word[2]; nameOfRank[word[2]] = word[3]
        }
        for (i = 1; i < ARGC; i++) { level[ARGV[i]] = -1; files[++nfiles] = ARGV[i] }
      }
      match($0, /^[ \t]*#[ \t]*include[ \t]*"telvo\/[^"]+"/) {
        inc = $0; sub(/^[^"]*"telvo\//, "", inc); sub(/".*$/, "", inc)
        includes[FILENAME] = includes[FILENAME] " " inc
      }
      END {
        # Levels only rise, so passes until none changes end, cycles included.
        do {
          changed = 0
          for (i = 1; i <= nfiles; i++) {
            f = files[i]
            m = split(includes[f], included, " ")
            for (j = 1; j <= m; j++) {
              r = rankOfPath(included[j])
              if (r > level[f]) { level[f] = r; changed = 1 }
            }
          }
        } while (changed)
        for (i = 1; i <= nfiles; i++) {
          f = files[i]
          r = level[f] < 0 ? 0 : level[f]
          print f, r, nameOfRank[r]
        }
      }' "${unittest_headers[@]}")
  fi
fi
layers="$folders"
if [[ -n "$unittest_levels" ]]; then layers+=$'\n'"$unittest_levels"; fi

# Every file in one process, in the order of their names: a process per file
# spent more time starting than reading.
find . -name '*.cpp' -o -name '*.h' | sed 's|^\./||' | sort |
  FOLDERS="$layers" ALLOW="$allowlist" awk '
    function areaOf(path,   dir) {
      if (path in rankOf) return path
      dir = path
      while (1) {
        if (!sub(/\/[^\/]*$/, "", dir)) return ""
        if (dir in rankOf) return dir
      }
    }
    BEGIN {
      n = split(ENVIRON["FOLDERS"], line, "\n")
      for (i = 1; i <= n; i++) {
        split(line[i], f, " ")
        rankOf[f[1]] = f[2]; nameOf[f[1]] = f[3]
      }
      m = split(ENVIRON["ALLOW"], a, "\n")
      for (i = 1; i <= m; i++) {
        split(a[i], w, " ")
        if (w[1] != "") allowed[w[1] " " w[2]] = 1
      }
      bad = 0
      while ((getline file < "/dev/stdin") > 0) {
        if (file ~ /_test\.cpp$/) continue
        from = areaOf(file)
        if (from == "") { printf "%s:1: the file is in no area\n", file; bad = 1; continue }
        lineNumber = 0
        while ((getline text < file) > 0) {
          lineNumber++
          if (!match(text, /^[ \t]*#[ \t]*include[ \t]*"telvo\/[^"]+"/)) continue
          inc = text; sub(/^[^"]*"telvo\//, "", inc); sub(/".*$/, "", inc)
          to = areaOf(inc)
          if (to == "") { printf "%s:%d: %s is in no area\n", file, lineNumber, inc; bad = 1; continue }
          if (rankOf[to] > rankOf[from] && !((file " " inc) in allowed)) {
            printf "%s:%d: %s -> %s (%s)\n", file, lineNumber, nameOf[from], nameOf[to], inc
            bad = 1
          }
        }
        close(file)
      }
      exit bad
    }' || status=1
# An allowlist line whose include is gone is stale: it would hide the next one.
while read -r allowed_file allowed_include _; do
  [[ -n "$allowed_file" ]] || continue
  if ! grep -q "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"telvo/$allowed_include\"" "$allowed_file" 2>/dev/null; then
    echo "$allowed_file: the allowlist names an include it no longer has ($allowed_include)"
    status=1
  fi
done <<<"$allowlist"
if [[ $status -ne 0 ]]; then
  echo "check-layers: failed; the areas and their order are in src/telvo/CMakeLists.txt" >&2
fi
exit $status

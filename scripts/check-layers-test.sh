#!/usr/bin/env bash
# Tests of check-layers.sh on a small tree of two areas, "low" below "high".
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
fail() { echo "check-layers-test: $*" >&2; exit 1; }

src="$tree/src/telvo"
mkdir -p "$src/low/sub" "$src/high" "$src/loose" "$src/unittest"
cat > "$src/CMakeLists.txt" <<'CMAKE'
telvo_area(low DIRS low low/sub DEPS telvo_base)
telvo_area(high
           DIRS high
           DEPS telvo_low)
CMAKE
printf '#pragma once\n#include "telvo/low/sub/c.h"\n' > "$src/low/a.h"
printf '#pragma once\n' > "$src/low/sub/c.h"
printf '#pragma once\n#include "telvo/low/a.h"\n#include "telvo/high/d.h"\n' > "$src/high/b.h"
printf '#pragma once\n' > "$src/high/d.h"
printf '#include "telvo/high/b.h"\n' > "$src/low/a_test.cpp"
# unittest/: low.h stands at low, high.h at high, and mid.h at high through
# high.h.
printf '#pragma once\n#include "telvo/low/a.h"\n' > "$src/unittest/low.h"
printf '#pragma once\n#include "telvo/unittest/high.h"\n' > "$src/unittest/mid.h"
printf '#pragma once\n#include "telvo/unittest/low.h"\n#include "telvo/high/d.h"\n' > "$src/unittest/high.h"
printf '#pragma once\n#include "telvo/unittest/low.h"\n' > "$src/low/a_test_support.h"
printf '#include "telvo/unittest/mid.h"\n' > "$src/low/b_test.cpp"

# Downward and same-area includes pass, test support and unittest/ included;
# a test may include any area.
out="$("$here/check-layers.sh" "$tree" 2>&1)" || fail "a sound tree was refused: $out"

# An upward include fails, naming the file, the line and both areas.
printf '#pragma once\n#include <string>\n#include "telvo/high/d.h"\n' > "$src/low/sub/c.h"
if out="$("$here/check-layers.sh" "$tree" 2>&1)"; then fail "an upward include passed"; fi
grep -qx 'low/sub/c.h:3: low -> high (high/d.h)' <<<"$out" || fail "unexpected report: $out"
printf '#pragma once\n' > "$src/low/sub/c.h"

# Test support is held to its area like the code it supports: an upward
# include, directly or through a header of unittest/, fails.
for row in "low/c_test_support.h|telvo/high/d.h|low -> high (high/d.h)" \
           "low/sub/c_test_fixture.h|telvo/high/d.h|low -> high (high/d.h)" \
           "low/c_test_support.h|telvo/unittest/high.h|low -> high (unittest/high.h)" \
           "low/c_test_support.h|telvo/unittest/mid.h|low -> high (unittest/mid.h)" \
           "low/c.h|telvo/unittest/mid.h|low -> high (unittest/mid.h)"; do
  IFS='|' read -r file include report <<<"$row"
  printf '#pragma once\n#include "%s"\n' "$include" > "$src/$file"
  if out="$("$here/check-layers.sh" "$tree" 2>&1)"; then fail "$file including $include passed"; fi
  grep -qx "$file:2: $report" <<<"$out" || fail "unexpected report for $file: $out"
  rm "$src/$file"
done

# A file in a folder that no area lists is reported.
printf '#include "telvo/low/a.h"\n' > "$src/loose/e.cpp"
if out="$("$here/check-layers.sh" "$tree" 2>&1)"; then fail "a file outside every area passed"; fi
grep -q '^loose/e.cpp:1: the file is in no area' <<<"$out" || fail "unexpected report: $out"
rm "$src/loose/e.cpp"

# An include of a path in no area is reported.
printf '#include "telvo/nowhere/f.h"\n' > "$src/high/g.cpp"
if out="$("$here/check-layers.sh" "$tree" 2>&1)"; then fail "an include outside every area passed"; fi
grep -q '^high/g.cpp:1: nowhere/f.h is in no area' <<<"$out" || fail "unexpected report: $out"

# The project's own table: the catalog (with the B-tree and the index access
# methods) includes neither the query planner, nor the execution stages, nor
# the runners and request handling.
own="$tree/own/src/telvo"
mkdir -p "$own/db/catalog" "$own/db/index"
cp "$here/../src/telvo/CMakeLists.txt" "$own/CMakeLists.txt"
for upper in query:db/query/plan_cache.h exec:db/exec/plan_stage.h runner:db/runner/get_runner.h \
             runner:db/ops/update.h; do
  area="${upper%%:*}" include="${upper#*:}"
  for file in db/catalog/collection.cpp db/index/btree_access_method.cpp; do
    printf '#include "telvo/%s"\n' "$include" > "$own/$file"
    if out="$("$here/check-layers.sh" "$tree/own" 2>&1)"; then fail "$file including $include passed"; fi
    grep -qx "$file:1: catalog -> $area ($include)" <<<"$out" || fail "unexpected report: $out"
    rm "$own/$file"
  done
done

echo "check-layers-test: ok"

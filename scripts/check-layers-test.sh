#!/usr/bin/env bash
# Tests of check-layers.sh on a small tree of two areas, "low" below "high".
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
fail() { echo "check-layers-test: $*" >&2; exit 1; }

src="$tree/src/telvo"
mkdir -p "$src/low/sub" "$src/high" "$src/loose"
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

# Downward and same-area includes pass; a test may include any area.
out="$("$here/check-layers.sh" "$tree" 2>&1)" || fail "a sound tree was refused: $out"

# An upward include fails, naming the file, the line and both areas.
printf '#pragma once\n#include <string>\n#include "telvo/high/d.h"\n' > "$src/low/sub/c.h"
if out="$("$here/check-layers.sh" "$tree" 2>&1)"; then fail "an upward include passed"; fi
grep -qx 'low/sub/c.h:3: low -> high (high/d.h)' <<<"$out" || fail "unexpected report: $out"
printf '#pragma once\n' > "$src/low/sub/c.h"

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

#!/usr/bin/env bash
# Command one: installs what is missing and builds. Without arguments it then
# makes a demo data directory with the project's own library (a few
# databases and collections, one of them without an _id index) and runs the
# upgrade check on it; with arguments it runs telvoadmin with them (for
# example: --upgradeCheck --dbpath /data/db).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TELVO_BUILD_DIR:-$here/build}"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
tools="$build_dir/src/telvo/tools"
if [ "$#" -gt 0 ]; then
  exec "$tools/telvoadmin" "$@"
fi
demo="$build_dir/demo-datadir"
rm -rf "$demo"
# Its own progress lines go to standard output; errors still show.
"$tools/telvo_make_datadir" "$demo" >/dev/null
echo "Demo data directory: $demo"
exec "$tools/telvoadmin" --upgradeCheck --dbpath "$demo"

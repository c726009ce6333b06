#!/usr/bin/env bash
# Command two: installs what is missing, builds, and runs every test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
# Four test processes per core: the cluster tests spend most of their time
# waiting for heartbeats, elections and their children, not computing: at
# two a core, a third of the cores' time goes idle.
jobs="$((4 * $(nproc 2>/dev/null || echo 2)))"
ctest --test-dir "${TELVO_BUILD_DIR:-$here/build}" --output-on-failure -j"$jobs"

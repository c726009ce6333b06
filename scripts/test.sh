#!/usr/bin/env bash
# Command two: installs what is missing, builds, and runs every test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
# Six test processes per core: the cluster tests spend most of their time
# waiting for heartbeats, elections and their children, not computing: at
# four a core, a fifth of the cores' time goes idle while their longest
# shards wait for a slot.
jobs="$((6 * $(nproc 2>/dev/null || echo 2)))"
ctest --test-dir "${TELVO_BUILD_DIR:-$here/build}" --output-on-failure -j"$jobs"

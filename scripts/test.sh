#!/usr/bin/env bash
# Command two: installs what is missing, builds, and runs every test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
jobs="$(nproc 2>/dev/null || echo 2)"
ctest --test-dir "${TELVO_BUILD_DIR:-$here/build}" --output-on-failure -j"$jobs"

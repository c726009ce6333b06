#!/usr/bin/env bash
# Command one: installs what is missing, builds, and runs telvoadmin with the
# arguments given (for example: --upgradeCheck --dbpath /data/db).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
exec "${TELVO_BUILD_DIR:-$here/build}/src/telvo/tools/telvoadmin" "$@"

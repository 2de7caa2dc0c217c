#!/usr/bin/env bash
# Sets everything up, builds the desktop program and runs it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
QUENVALE_BUILD_DIR="${QUENVALE_BUILD_DIR:-$here/build-release}" \
  bash "$here/scripts/build.sh" -DQUENVALE_TESTS=OFF -DQUENVALE_AUTOMATION=OFF -DCMAKE_BUILD_TYPE=Release
exec "${QUENVALE_BUILD_DIR:-$here/build-release}/src/quenvale-desktop" "$@"

#!/usr/bin/env bash
# Sets everything up, builds with tests and runs every test suite.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" -DQUENVALE_TESTS=ON -DQUENVALE_AUTOMATION=ON
build="${QUENVALE_BUILD_DIR:-$here/build}"
ctest --test-dir "$build" --output-on-failure --parallel "${QUENVALE_JOBS:-$(nproc)}" --timeout 600

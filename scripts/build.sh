#!/usr/bin/env bash
# Configures and builds into build/ (or $QUENVALE_BUILD_DIR). Extra arguments go to CMake.
# QUENVALE_JOBS caps the parallel jobs (default: every core).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUENVALE_BUILD_DIR:-$here/build}"
cmake -S "$here" -B "$build" -G Ninja "$@"
cmake --build "$build" --parallel "${QUENVALE_JOBS:-$(nproc)}"

#!/usr/bin/env bash
# Configures and builds into build/ (or $QUENVALE_BUILD_DIR). Extra arguments go to CMake.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUENVALE_BUILD_DIR:-$here/build}"
cmake -S "$here" -B "$build" -G Ninja "$@"
cmake --build "$build" --parallel "$(nproc)"

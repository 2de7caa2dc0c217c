#!/usr/bin/env bash
# The workbench's actions in quenvale-desktop with a small store beside a
# large one, at a wide window and at 960 px (actions.mjs): Star, Edit save,
# Move, Delete and next, switching views, Insights, and the web process's memory.
# Runs itself under xvfb-run with a session bus of its own.
#
# usage: bench/desktop/actions.sh [-n RUNS] [-b BUILD_DIR] [--baseline PROGRAM]
# --baseline names another quenvale-desktop (say a copy of the one before a
# change): every run then launches both in turn and each figure adds the ratio.
# BENCH_SIZES (100,10000) and BENCH_WIDTHS (1600,960) choose the stores and widths;
# BENCH_FIXTURES names a folder that keeps the seeded stores for later runs.
# The build folder needs -DQUENVALE_TESTS=ON -DQUENVALE_AUTOMATION=ON (the
# seeding goes through its tests/qv-invoke).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
runs="${BENCH_RUNS:-3}"
build="${QUENVALE_BUILD_DIR:-$repo/build}"
baseline=""
while (($#)); do
  case "$1" in
    -n) runs="$2"; shift 2 ;;
    -b) build="$2"; shift 2 ;;
    --baseline) baseline="$(realpath "$2")"; shift 2 ;;
    *) echo "usage: $0 [-n RUNS] [-b BUILD_DIR] [--baseline PROGRAM]" >&2; exit 2 ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "RUNS must be a positive number" >&2; exit 2; }
build="$(cd "$build" && pwd)"
for need in "$build/src/quenvale-desktop" "$build/tests/qv-invoke"; do
  [[ -x "$need" ]] || { echo "missing $need (build with -DQUENVALE_TESTS=ON -DQUENVALE_AUTOMATION=ON)" >&2; exit 1; }
done
[[ -z "$baseline" || -x "$baseline" ]] || { echo "missing the baseline program $baseline" >&2; exit 1; }

if [[ -z "${QV_BENCH_INSIDE:-}" ]]; then
  export QV_BENCH_INSIDE=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$0" -n "$runs" -b "$build" \
    ${baseline:+--baseline "$baseline"}
fi

# The program chooses its web renderer itself, as it does for a user.
export NO_AT_BRIDGE=1
BENCH_RUNS="$runs" exec node "$here/actions.mjs" "$build/src/quenvale-desktop" "$build/tests/qv-invoke" ${baseline:+"$baseline"}

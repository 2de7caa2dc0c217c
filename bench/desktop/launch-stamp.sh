#!/usr/bin/env bash
# Records "<launch time in ns> <pid>" in $QV_BENCH_STAMP, then becomes
# $QV_BENCH_PROGRAM with the arguments given (same pid, so the figure starts
# at the program's own exec).
set -euo pipefail
printf '%s %s\n' "$(date +%s%N)" "$$" > "$QV_BENCH_STAMP"
exec "$QV_BENCH_PROGRAM" "$@"

#!/usr/bin/env bash
# Desktop start-up figures of quenvale-desktop beside a bare WebKitGTK window
# (bench/desktop/bare_webview.cpp) loading the same front-end files:
#   - cold start to the main window's first frame with content (target ratio
#     <= 1.25), and to the window mapped. Both are taken the same way, from
#     outside (bench/desktop/first_frame.cpp watches the X server), with
#     neither program under WebDriver.
#   - resident memory of the program and its WebKit processes after an idle
#     start-up (target ratio <= 1.3)
#   - quick-capture shortcut press (XTest) to its window mapped (target < 100 ms)
# Runs itself under xvfb-run with a session bus of its own; every launch gets
# a fresh temporary HOME and QUENVALE_DB.
#
# What the bare window leaves out: it has no host, so its page's calls fail
# at once and it shows the empty shell with "Spaces unavailable"; the
# program's page waits for its host's answers from a fresh, empty store
# (no items), and the program also opens that store, its tray, the hidden
# quick-capture window and the shortcut before its event loop runs.
#
# usage: bench/desktop/run.sh [-n RUNS] [-b BUILD_DIR] [--program PATH]
# The build folder needs -DQUENVALE_BENCH=ON.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
runs=5
build="${QUENVALE_BUILD_DIR:-$repo/build}"
program=""
idle_seconds="${QV_BENCH_IDLE_SECONDS:-5}"
while (($#)); do
  case "$1" in
    -n) runs="$2"; shift 2 ;;
    -b) build="$2"; shift 2 ;;
    --program) program="$2"; shift 2 ;;
    *) echo "usage: $0 [-n RUNS] [-b BUILD_DIR] [--program PATH]" >&2; exit 2 ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "RUNS must be a positive number" >&2; exit 2; }
program="${program:-$build/src/quenvale-desktop}"
bare="$build/bench/desktop/bare_webview"
latency="$build/bench/desktop/shortcut_latency"
first_frame="$build/bench/desktop/first_frame"
dist="$build/generated/frontend/dist"
for need in "$program" "$bare" "$latency" "$first_frame"; do
  [[ -x "$need" ]] || { echo "missing $need (build with -DQUENVALE_BENCH=ON)" >&2; exit 1; }
done
[[ -f "$dist/index.html" ]] || { echo "missing the built front end in $dist" >&2; exit 1; }

if [[ -z "${QV_BENCH_INSIDE:-}" ]]; then
  export QV_BENCH_INSIDE=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
    "$0" -n "$runs" -b "$build" --program "$program"
fi

export WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1
work="$(mktemp -d "${TMPDIR:-/tmp}/qv-desktop-bench-XXXXXX")"
current=""  # the one launch still running, ended on the way out
cleanup() {
  [[ -z "$current" ]] || stop_pid "$current"
  rm -rf "$work"
}
trap cleanup EXIT

# The bare window loads a copy of the program's front end, as files.
cp -r "$dist" "$work/page"

now_ns() { date +%s%N; }

median() { sort -n | awk 'NF { v[++n] = $1 } END { if (n == 0) print "nan"; else if (n % 2) print v[(n + 1) / 2]; else print (v[n / 2] + v[n / 2 + 1]) / 2 }'; }

value_of() { sed -n "s/^$1=//p" "$2" | head -n1; }

# A fresh HOME, runtime folder and database for one launch; prints its folder.
fresh_home() {
  local dir
  dir="$(mktemp -d "$work/run-XXXXXX")"
  mkdir -p "$dir/home" "$dir/runtime" "$dir/data"
  chmod 700 "$dir/runtime"
  echo "$dir"
}

# Milliseconds from the launch stamp to a key=epoch_ms line of a file.
since_launch() {
  local stamp="$1" key="$2" file="$3" launch at
  launch="$(cut -d' ' -f1 "$stamp")"
  at="$(value_of "$key" "$file")"
  [[ -n "$at" && -n "$launch" ]] || return 1
  awk -v a="$at" -v l="$launch" 'BEGIN { printf "%.1f\n", a - l / 1e6 }'
}

# One cold start watched from outside: the watcher is ready before the launch,
# the launch goes through launch-stamp.sh (same pid), and the program is ended
# once its first frame with content came. Leaves map_epoch_ms/frame_epoch_ms
# in <dir>/frame.
cold_start() {
  local dir="$1" name="$2" watcher
  shift 2
  "$first_frame" "$name" 60 >"$dir/frame" 2>>"$dir/err" &
  watcher=$!
  for ((i = 0; i < 500; i++)); do grep -q '^watching$' "$dir/frame" 2>/dev/null && break; sleep 0.01; done
  # A plain command, so $! is the program's own pid (launch-stamp.sh execs it).
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" QUENVALE_DB="$dir/data/quenvale.sqlite" \
    QV_BENCH_STAMP="$dir/stamp" QV_BENCH_PROGRAM="$1" "$here/launch-stamp.sh" "${@:2}" >"$dir/out" 2>>"$dir/err" &
  current=$!
  wait "$watcher" || true
  stop_pid "$current"
  current=""
}

# A process and all its descendants (the WebKit network and web processes).
tree_pids() {
  local root="$1"
  local -A parent=()
  local stat pid ppid
  for stat in /proc/[0-9]*/stat; do
    pid="${stat#/proc/}"
    pid="${pid%/stat}"
    # The command name may hold spaces; the parent id follows the last ')'.
    ppid="$(sed 's/.*) [A-Za-z] \([0-9]*\).*/\1/' "$stat" 2>/dev/null)" || continue
    parent[$pid]="$ppid"
  done
  local -a tree=("$root")
  local changed=1
  while ((changed)); do
    changed=0
    for pid in "${!parent[@]}"; do
      [[ " ${tree[*]} " == *" $pid "* ]] && continue
      [[ " ${tree[*]} " == *" ${parent[$pid]} "* ]] && { tree+=("$pid"); changed=1; }
    done
  done
  echo "${tree[*]}"
}

# Resident memory (kB) summed over the tree; shared pages count once per
# process, as the targets are set.
tree_rss_kb() {
  local pid rss total=0
  for pid in $(tree_pids "$1"); do
    rss="$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)" || rss=0
    total=$((total + ${rss:-0}))
  done
  echo "$total"
}

wait_visible() {
  local name="$1" tries="${2:-600}"
  for ((i = 0; i < tries; i++)); do
    xdotool search --onlyvisible --name "$name" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}

stop_pid() {
  local pid="$1"
  kill "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}

ours_start=() bare_start=() ours_map=() bare_map=() ours_rss=() bare_rss=() ours_procs=0 bare_procs=0 shortcut=() shortcut_again=()

echo "measuring $runs runs (idle ${idle_seconds}s before memory)..." >&2
for ((run = 1; run <= runs; run++)); do
  # Cold start, bare window, then the program.
  dir="$(fresh_home)"
  cold_start "$dir" 'Bare WebView' "$bare" "$work/page" --stay
  if ms="$(since_launch "$dir/stamp" frame_epoch_ms "$dir/frame")"; then bare_start+=("$ms"); else
    echo "bare run $run showed no frame: $(tail -n2 "$dir/err")" >&2
  fi
  ms="$(since_launch "$dir/stamp" map_epoch_ms "$dir/frame")" && bare_map+=("$ms")

  dir="$(fresh_home)"
  cold_start "$dir" 'Quenvale' "$program"
  if ms="$(since_launch "$dir/stamp" frame_epoch_ms "$dir/frame")"; then ours_start+=("$ms"); else
    echo "program run $run showed no frame: $(tail -n3 "$dir/err")" >&2
  fi
  ms="$(since_launch "$dir/stamp" map_epoch_ms "$dir/frame")" && ours_map+=("$ms")

  # Memory after an idle start-up, bare window.
  dir="$(fresh_home)"
  # A plain command, so $! is the window's own pid and not a subshell's.
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" QUENVALE_DB="$dir/data/quenvale.sqlite" \
    "$bare" "$work/page" --stay >"$dir/out" 2>"$dir/err" &
  pid=$!
  current="$pid"
  if wait_visible '^Bare WebView$'; then
    sleep "$idle_seconds"
    bare_rss+=("$(tree_rss_kb "$pid")")
    bare_procs="$(tree_pids "$pid" | wc -w)"
  else
    echo "bare window never mapped" >&2
  fi
  stop_pid "$pid"
  current=""

  # Memory after an idle start-up, the program; the shortcut figure on the
  # same launch once memory is taken.
  dir="$(fresh_home)"
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" QUENVALE_DB="$dir/data/quenvale.sqlite" \
    QUENVALE_ENABLE_GLOBAL_SHORTCUTS=1 "$program" >"$dir/out" 2>"$dir/err" &
  pid=$!
  current="$pid"
  if wait_visible '^Quenvale$'; then
    sleep "$idle_seconds"
    ours_rss+=("$(tree_rss_kb "$pid")")
    ours_procs="$(tree_pids "$pid" | wc -w)"
    if ! grep -q "global shortcut registration failed" "$dir/err"; then
      # The first press of a launch and the later ones (shown again after
      # Escape hid it) are kept apart.
      "$latency" 'Quenvale Quick Capture' 3 >"$dir/presses" 2>>"$dir/err" ||
        echo "quick capture: $(tail -n1 "$dir/err")" >&2
      mapfile -t presses < <(sed -n 's/^press_ms=//p' "$dir/presses")
      ((${#presses[@]} > 0)) && shortcut+=("${presses[0]}")
      ((${#presses[@]} > 1)) && shortcut_again+=("${presses[@]:1}")
    else
      echo "the program could not register its shortcut: $(grep -m1 'shortcut' "$dir/err")" >&2
    fi
  else
    echo "program window never mapped: $(tail -n3 "$dir/err")" >&2
  fi
  stop_pid "$pid"
  current=""
  echo "  run $run done" >&2
done

show() { printf '%s\n' "$@" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0 || a == "nan" || b == "nan") print "n/a"; else printf "%.2f\n", a / b }'; }

os="$(show "${ours_start[@]}")" bs="$(show "${bare_start[@]}")"
ol="$(show "${ours_map[@]}")" bl="$(show "${bare_map[@]}")"
om="$(show "${ours_rss[@]}")" bm="$(show "${bare_rss[@]}")"
sc="$(show "${shortcut[@]}")" sa="$(show "${shortcut_again[@]}")"
mib() { awk -v k="$1" 'BEGIN { if (k == "nan") print k; else printf "%.1f", k / 1024 }'; }

row() { printf '%-46s %10s %10s %7s %7s\n' "$@"; }
echo
row "median of $runs" quenvale bare ratio target
row "cold start to first frame with content (ms)" "$os" "$bs" "$(ratio "$os" "$bs")" "<=1.25"
row "  cold start to window mapped (ms)" "$ol" "$bl" "$(ratio "$ol" "$bl")" "-"
row "resident memory after idle start-up (MiB)" "$(mib "$om")" "$(mib "$bm")" "$(ratio "$om" "$bm")" "<=1.3"
row "shortcut to quick capture mapped, 1st (ms)" "$sc" "-" "-" "<100"
row "shortcut to quick capture mapped, again (ms)" "$sa" "-" "-" "<100"
echo
echo "samples: start ours [${ours_start[*]}] bare [${bare_start[*]}]"
echo "         mapped ours [${ours_map[*]}] bare [${bare_map[*]}]"
echo "         rss kB ours [${ours_rss[*]}] bare [${bare_rss[*]}] over ${ours_procs} and ${bare_procs} processes"
echo "         shortcut 1st [${shortcut[*]}] again [${shortcut_again[*]}]"

#!/usr/bin/env bash
# Desktop start-up figures of quenvale-desktop beside a bare WebKitGTK window
# (bench/desktop/bare_webview.cpp) loading the same front-end files:
#   - cold start to the main page's first paint (target ratio <= 1.25)
#   - resident memory of the program and its WebKit processes after an idle
#     start-up (target ratio <= 1.3)
#   - quick-capture shortcut press to its window mapped (target < 100 ms)
# Runs itself under xvfb-run with a session bus of its own; every launch gets
# a fresh temporary HOME and QUENVALE_DB.
#
# usage: bench/desktop/run.sh [-n RUNS] [-b BUILD_DIR] [--program PATH]
# The build folder needs -DQUENVALE_BENCH=ON -DQUENVALE_AUTOMATION=ON.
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
dist="$build/generated/frontend/dist"
for need in "$program" "$bare"; do
  [[ -x "$need" ]] || { echo "missing $need (build with -DQUENVALE_BENCH=ON -DQUENVALE_AUTOMATION=ON)" >&2; exit 1; }
done
[[ -f "$dist/index.html" ]] || { echo "missing the built front end in $dist" >&2; exit 1; }

if [[ -z "${QV_BENCH_INSIDE:-}" ]]; then
  export QV_BENCH_INSIDE=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
    "$0" -n "$runs" -b "$build" --program "$program"
fi

export WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1
work="$(mktemp -d "${TMPDIR:-/tmp}/qv-desktop-bench-XXXXXX")"
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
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

with_home() {
  local dir="$1"
  shift
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" QUENVALE_DB="$dir/data/quenvale.sqlite" "$@"
}

# Milliseconds from the launch stamp to the page's first-contentful-paint.
start_ms() {
  local stamp="$1" out="$2" launch paint
  launch="$(cut -d' ' -f1 "$stamp")"
  paint="$(value_of fcp_epoch_ms "$out")"
  [[ -n "$paint" ]] || paint="$(value_of paint_epoch_ms "$out")"
  [[ -n "$paint" && -n "$launch" ]] || return 1
  awk -v p="$paint" -v l="$launch" 'BEGIN { printf "%.1f\n", p - l / 1e6 }'
}

# Memory (kB) of a process and all its descendants: VmRSS counts shared
# pages once per process, Pss splits them among the sharers.
tree_memory_kb() {
  local root="$1" field="$2"
  local -A parent=()
  local stat pid ppid total=0 rss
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
  for pid in "${tree[@]}"; do
    if [[ "$field" == VmRSS ]]; then
      rss="$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)" || rss=0
    else
      rss="$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null)" || rss=0
    fi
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

ours_start=() bare_start=() ours_rss=() bare_rss=() ours_pss=() bare_pss=() shortcut=() shortcut_again=()

echo "measuring $runs runs (idle ${idle_seconds}s before memory)..." >&2
for ((run = 1; run <= runs; run++)); do
  # Cold start, bare window.
  dir="$(fresh_home)"
  with_home "$dir" env QV_BENCH_STAMP="$dir/stamp" QV_BENCH_PROGRAM="$bare" \
    "$here/launch-stamp.sh" "$work/page" >"$dir/out" 2>"$dir/err" || true
  if ms="$(start_ms "$dir/stamp" "$dir/out")"; then bare_start+=("$ms"); else echo "bare run $run gave no paint" >&2; fi

  # Cold start, the program, through its automation mode.
  dir="$(fresh_home)"
  with_home "$dir" env QV_BENCH_STAMP="$dir/stamp" QV_BENCH_PROGRAM="$program" \
    node "$here/first_paint.mjs" "$here/launch-stamp.sh" >"$dir/out" 2>"$dir/err" || true
  if ms="$(start_ms "$dir/stamp" "$dir/out")"; then ours_start+=("$ms"); else
    echo "program run $run gave no paint: $(tail -n3 "$dir/err")" >&2
  fi

  # Memory after an idle start-up, bare window.
  dir="$(fresh_home)"
  with_home "$dir" "$bare" "$work/page" --stay >"$dir/out" 2>"$dir/err" &
  pid=$!
  started+=("$pid")
  if wait_visible '^Bare WebView$'; then
    sleep "$idle_seconds"
    bare_rss+=("$(tree_memory_kb "$pid" VmRSS)")
    bare_pss+=("$(tree_memory_kb "$pid" Pss)")
  else
    echo "bare window never mapped" >&2
  fi
  stop_pid "$pid"

  # Memory after an idle start-up, the program; the shortcut figure on the
  # same launch once memory is taken.
  dir="$(fresh_home)"
  with_home "$dir" env QUENVALE_ENABLE_GLOBAL_SHORTCUTS=1 "$program" >"$dir/out" 2>"$dir/err" &
  pid=$!
  started+=("$pid")
  if wait_visible '^Quenvale$'; then
    sleep "$idle_seconds"
    ours_rss+=("$(tree_memory_kb "$pid" VmRSS)")
    ours_pss+=("$(tree_memory_kb "$pid" Pss)")
    if ! grep -q "global shortcut registration failed" "$dir/err"; then
      # The first press of a launch and the later ones (window shown again
      # after Escape hid it) are kept apart.
      for ((press = 1; press <= 3; press++)); do
        t0="$(now_ns)"
        xdotool key ctrl+shift+space
        if ! wait_visible '^Quenvale Quick Capture$' 200; then
          echo "quick-capture window never mapped after the shortcut" >&2
          break
        fi
        t1="$(now_ns)"
        ms="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", (b - a) / 1e6 }')"
        if ((press == 1)); then shortcut+=("$ms"); else shortcut_again+=("$ms"); fi
        sleep 0.5
        window="$(xdotool search --onlyvisible --name '^Quenvale Quick Capture$' | head -n1)"
        xdotool windowfocus --sync "$window" key Escape 2>/dev/null || true
        for ((i = 0; i < 100; i++)); do
          xdotool search --onlyvisible --name '^Quenvale Quick Capture$' >/dev/null 2>&1 || break
          sleep 0.05
        done
        sleep 0.5
      done
    else
      echo "the program could not register its shortcut: $(grep -m1 'shortcut' "$dir/err")" >&2
    fi
  else
    echo "program window never mapped: $(tail -n3 "$dir/err")" >&2
  fi
  stop_pid "$pid"
  echo "  run $run done" >&2
done

show() { printf '%s\n' "$@" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0 || a == "nan" || b == "nan") print "n/a"; else printf "%.2f\n", a / b }'; }

os="$(show "${ours_start[@]}")" bs="$(show "${bare_start[@]}")"
om="$(show "${ours_rss[@]}")" bm="$(show "${bare_rss[@]}")"
op="$(show "${ours_pss[@]}")" bp="$(show "${bare_pss[@]}")"
sc="$(show "${shortcut[@]}")" sa="$(show "${shortcut_again[@]}")"
mib() { awk -v k="$1" 'BEGIN { if (k == "nan") print k; else printf "%.1f", k / 1024 }'; }

# One xdotool look-up is the resolution of the shortcut figures.
t0="$(now_ns)"
xdotool search --name '^no such window$' >/dev/null 2>&1 || true
poll="$(awk -v a="$t0" -v b="$(now_ns)" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')"

row() { printf '%-46s %10s %10s %7s %7s\n' "$@"; }
echo
row "median of $runs" quenvale bare ratio target
row "cold start to first paint (ms)" "$os" "$bs" "$(ratio "$os" "$bs")" "<=1.25"
row "resident memory after idle start-up (MiB)" "$(mib "$om")" "$(mib "$bm")" "$(ratio "$om" "$bm")" "<=1.3"
row "  proportional share of it, Pss (MiB)" "$(mib "$op")" "$(mib "$bp")" "$(ratio "$op" "$bp")" "-"
row "shortcut to quick capture mapped, 1st (ms)" "$sc" "-" "-" "<100"
row "shortcut to quick capture mapped, again (ms)" "$sa" "-" "-" "<100"
echo
echo "one window look-up (the shortcut figures' resolution): ${poll} ms"
echo "samples: start ours [${ours_start[*]}] bare [${bare_start[*]}]"
echo "         rss kB ours [${ours_rss[*]}] bare [${bare_rss[*]}]"
echo "         shortcut 1st [${shortcut[*]}] again [${shortcut_again[*]}]"

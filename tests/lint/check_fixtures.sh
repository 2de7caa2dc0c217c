#!/usr/bin/env bash
# Runs the format check and the linters, as scripts/lint.sh runs them, over the fixtures beside this
# script: each faulty fixture must fail with the tool's own message, its sound twin must pass.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
fixtures="$here/tests/lint"
# shellcheck source=../../scripts/lint-common.sh
source "$here/scripts/lint-common.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# expect <name> <message the output must hold> <fixture it must not name> -- <command...>
expect() {
  local name="$1" message="$2" sound="$3" out status=0
  shift 4
  out="$("$@" 2>&1)" || status=$?
  # Tools colour their output when they see a CI variable; the messages are matched without it.
  out="$(sed $'s/\x1b\\[[0-9;]*m//g' <<<"$out")"
  if [[ $status -eq 0 ]]; then
    echo "FAIL $name: the check passed; it should have failed with: $message"
    failures=$((failures + 1))
  elif ! grep -qF -- "$message" <<<"$out"; then
    echo "FAIL $name: the output lacks: $message"
    failures=$((failures + 1))
  elif grep -qF -- "$sound" <<<"$out"; then
    echo "FAIL $name: the sound fixture $sound was reported too"
    failures=$((failures + 1))
  else
    echo "ok   $name"
    return 0
  fi
  printf '%s\n' "$out" | sed 's/^/     | /'
}

# clang-tidy through the tidy stage itself, over a compile database of the two fixtures.
mkdir -p "$work/build"
{
  echo "["
  for unit in use_after_move moved_once; do
    [[ $unit == use_after_move ]] || echo ","
    printf '{\n  "directory": "%s",\n  "command": "c++ -std=c++20 -c %s -o %s.o",\n  "file": "%s"\n}\n' \
      "$work/build" "$fixtures/$unit.cpp" "$unit" "$fixtures/$unit.cpp"
  done
  echo "]"
} >"$work/build/compile_commands.json"
expect "clang-tidy finds a use after move" \
  "use_after_move.cpp:8:10: error: 'text' used after it was moved [bugprone-use-after-move" moved_once.cpp -- \
  env QUENVALE_BUILD_DIR="$work/build" QUENVALE_JOBS=2 bash "$here/scripts/lint.sh" tidy

expect "clang-format finds a misformatted line" \
  "misformatted.cpp:2:36: error: code should be clang-formatted [-Wclang-format-violations]" moved_once.cpp -- \
  clang-format "${clang_format_check[@]}" "$fixtures/misformatted.cpp" "$fixtures/moved_once.cpp"

expect "prettier finds a misformatted line" \
  "[warn] ../tests/lint/misformatted.ts" listed_hook_dependency.tsx -- \
  bash -c 'cd "$1/frontend" && shift && npx --no-install prettier "$@"' _ "$here" "${prettier_check[@]}" \
  ../tests/lint/misformatted.ts ../tests/lint/listed_hook_dependency.tsx

# ESLint with the front end's own config and tsconfig, in a folder of its own: the config only
# lints files below its folder, and the type-aware rules need each file in a TypeScript program.
mkdir -p "$work/web"
ln -s "$here/frontend/node_modules" "$work/web/node_modules"
printf 'export { default } from "%s";\n' "$here/frontend/eslint.config.js" >"$work/web/eslint.config.js"
printf '{ "extends": "%s", "include": ["*.tsx"] }\n' "$here/frontend/tsconfig.json" >"$work/web/tsconfig.json"
cp "$fixtures/missing_hook_dependency.tsx" "$fixtures/listed_hook_dependency.tsx" "$work/web/"
expect "ESLint finds a missing hook dependency" \
  "React Hook useEffect has a missing dependency: 'step'" listed_hook_dependency.tsx -- \
  bash -c 'cd "$1" && shift && node_modules/.bin/eslint "$@"' _ "$work/web" "${eslint_check[@]}" \
  missing_hook_dependency.tsx listed_hook_dependency.tsx

[[ $failures -eq 0 ]]

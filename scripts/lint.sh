#!/usr/bin/env bash
# Checks formatting and runs the linters; fails on the first stage with a finding and prints the
# tools' own messages. Stages (default format, eslint, tidy, in this order): format (clang-format
# over the C++ sources, prettier over the front end), eslint, tidy (clang-tidy over every project
# source in the build's compile_commands.json, QUENVALE_JOBS in parallel), and tidy-changed (only
# the units changed since the branch left main, or QUENVALE_LINT_BASE), and tidy-bounded (those
# changed units plus one in QUENVALE_TIDY_SHARE (8) of the others, a different share for each
# commit, so that a run on a small machine stays short and every unit is checked over a few
# commits; the test command runs this one). The tidy stages need a
# configured build (scripts/build.sh; QUENVALE_BUILD_DIR names another folder than build/).
# scripts/format.sh rewrites the sources in place instead.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lint-common.sh
source "$here/scripts/lint-common.sh"

stages=("$@")
[[ ${#stages[@]} -gt 0 ]] || stages=(format eslint tidy)

for stage in "${stages[@]}"; do
  case "$stage" in
    format)
      echo "lint: clang-format"
      cpp_sources | xargs -0 clang-format "${clang_format_check[@]}"
      echo "lint: prettier"
      (cd "$here/frontend" && npx --no-install prettier "${prettier_check[@]}" .)
      ;;
    eslint)
      echo "lint: eslint"
      (cd "$here/frontend" && npx --no-install eslint "${eslint_check[@]}" .)
      ;;
    tidy | tidy-changed | tidy-bounded)
      list="$(mktemp)"
      trap 'rm -f "$list"' EXIT
      case "$stage" in
        tidy) tidy_units >"$list" ;;
        tidy-changed) changed_tidy_units >"$list" ;;
        tidy-bounded) bounded_tidy_units >"$list" ;;
      esac
      echo "lint: clang-tidy, $(tr -cd '\0' <"$list" | wc -c) files, ${jobs} at a time"
      run_tidy <"$list"
      ;;
    *)
      echo "lint: unknown stage $stage (format, eslint, tidy, tidy-changed, tidy-bounded)" >&2
      exit 2
      ;;
  esac
done
echo "lint: clean"

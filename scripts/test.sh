#!/usr/bin/env bash
# Sets everything up, builds with tests, checks the formatting and runs the linters
# (scripts/lint.sh: clang-format, prettier, ESLint, clang-tidy; QUENVALE_TIDY=0 leaves clang-tidy
# out, which takes about 20 minutes on two cores) and runs every test suite; then runs each fuzz
# target for a bounded time (QUENVALE_FUZZ_SECONDS, 30; 0 leaves the stage out). The C++ suites
# are also built under AddressSanitizer and UBSan and run (QUENVALE_SANITIZE_TESTS=0 leaves that
# stage out; on two cores its build takes about half an hour on a busy machine, its tests under
# three minutes).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${QUENVALE_JOBS:-$(nproc)}"
bash "$here/scripts/setup.sh"

stage() { echo "== $1 ($(date +%T))"; }

stage "build"
bash "$here/scripts/build.sh" -DQUENVALE_TESTS=ON -DQUENVALE_AUTOMATION=ON
build="${QUENVALE_BUILD_DIR:-$here/build}"

# Over the compile commands of the build above; a finding ends the run with the tool's message.
stage "format check and linters"
lint_stages=(format eslint tidy)
[[ "${QUENVALE_TIDY:-1}" != 0 ]] || lint_stages=(format eslint)
QUENVALE_BUILD_DIR="$build" bash "$here/scripts/lint.sh" "${lint_stages[@]}"

stage "run every suite"
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600

if [[ "${QUENVALE_SANITIZE_TESTS:-1}" != 0 ]]; then
  stage "C++ suites under AddressSanitizer and UBSan"
  sanitize="${QUENVALE_SANITIZE_BUILD_DIR:-$here/build-sanitize}"
  QUENVALE_BUILD_DIR="$sanitize" bash "$here/scripts/build.sh" -DQUENVALE_TESTS=ON -DQUENVALE_SANITIZE=ON
  # Left out: the front-end suites and the lint fixtures (no C++ of the build in them), and the
  # end-to-end runs, which drive the desktop program through WebKitWebDriver: WebKit's web
  # processes are not instrumented and start from the system's own binaries, and the test-only
  # automation mode they need is not built here.
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$sanitize" --output-on-failure --parallel "$jobs" --timeout 900 \
          --label-exclude 'e2e|lint' --exclude-regex '^frontend_'
fi

if [[ "${QUENVALE_FUZZ_SECONDS:-30}" != 0 ]]; then
  stage "fuzz targets, ${QUENVALE_FUZZ_SECONDS:-30} s each"
  bash "$here/scripts/fuzz.sh"
fi
stage "done"

#!/usr/bin/env bash
# The test command. Sets everything up, then, stopping at the first stage that fails:
#  1. builds with the tests and the end-to-end runs (GCC, -O2 without debug information: the
#     suites do not need it, and it costs a third of the build; the tests' own code at -O0, since
#     a suite's time goes to the code under test);
#  2. checks the formatting and runs the linters (scripts/lint.sh): clang-format, prettier,
#     ESLint, and clang-tidy over the units this branch changed plus a share of the others that
#     turns with each commit (QUENVALE_TIDY=full for every unit, 0 to leave it out);
#  3. runs every suite of that build;
#  4. builds once with clang under AddressSanitizer and UBSan, the libraries instrumented for
#     libFuzzer too (build-sanitize/; the tests' own code at -O0 and without the fuzzer's coverage
#     hooks, still under both sanitizers), and runs the C++ suites there (QUENVALE_SANITIZE_TESTS=0
#     leaves this out, and the fuzz stage then builds its own clang folder);
#  5. runs each fuzz target of that build for QUENVALE_FUZZ_SECONDS (30; 0 leaves it out).
# A stage left out, by a setting or a missing tool, says so and why.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${QUENVALE_JOBS:-$(nproc)}"
bash "$here/scripts/setup-tests.sh"

started="$(date +%s)"
stage() { echo "== $1 ($(date +%T), $(($(date +%s) - started)) s in)"; }
skipped() { echo "== SKIPPED: $1"; }

stage "build"
bash "$here/scripts/build.sh" -DQUENVALE_TESTS=ON -DQUENVALE_AUTOMATION=ON -DQUENVALE_TEST_CODE_OPTIONS=-O0 \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
build="${QUENVALE_BUILD_DIR:-$here/build}"

# Over the compile commands of the build above; a finding ends the run with the tool's message.
stage "format check and linters"
case "${QUENVALE_TIDY:-bounded}" in
  0) lint_stages=(format eslint)
     skipped "clang-tidy: QUENVALE_TIDY=0" ;;
  full) lint_stages=(format eslint tidy) ;;
  *) lint_stages=(format eslint tidy-bounded) ;;
esac
QUENVALE_BUILD_DIR="$build" bash "$here/scripts/lint.sh" "${lint_stages[@]}"

stage "run every suite"
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600

sanitize="${QUENVALE_SANITIZE_BUILD_DIR:-$here/build-sanitize}"
fuzz_seconds="${QUENVALE_FUZZ_SECONDS:-30}"
if [[ "${QUENVALE_SANITIZE_TESTS:-1}" != 0 ]]; then
  stage "C++ suites under AddressSanitizer and UBSan (clang, also the fuzz targets' build)"
  # A folder configured with another compiler is configured afresh.
  if [[ -f "$sanitize/CMakeCache.txt" ]] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$sanitize/CMakeCache.txt"; then
    echo "$sanitize was configured with another compiler; configuring it afresh"
    rm -rf "$sanitize/CMakeCache.txt" "$sanitize/CMakeFiles"
  fi
  # The front end's own suites run in the build above; the page here is the placeholder, so the
  # front end is not built a second time. Line tables keep the reports' file:line, and with the
  # linkage names a panic report's backtrace names the inlined functions in full.
  CC=clang CXX=clang++ QUENVALE_BUILD_DIR="$sanitize" bash "$here/scripts/build.sh" \
    -DQUENVALE_TESTS=ON -DQUENVALE_SANITIZE=ON -DQUENVALE_FUZZ=ON -DQUENVALE_AUTOMATION=OFF -DQUENVALE_PCH=ON \
    -DQUENVALE_EMBED_PLACEHOLDER=ON -DQUENVALE_TEST_CODE_OPTIONS="-O0;-fno-sanitize=fuzzer-no-link" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -fdebug-info-for-profiling -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -fdebug-info-for-profiling -DNDEBUG"
  echo "Left out here: the front-end suites and the lint fixtures (no C++ of this build in them),"
  echo "and the end-to-end runs: WebKit's web processes are not instrumented and start from the"
  echo "system's own binaries, and the test-only automation mode they need is not built here."
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$sanitize" --output-on-failure --parallel "$jobs" --timeout 900 \
          --label-exclude 'e2e|lint' --exclude-regex '^frontend_'
  fuzz_build="$sanitize"
else
  skipped "C++ suites under AddressSanitizer and UBSan: QUENVALE_SANITIZE_TESTS=0"
  fuzz_build="${QUENVALE_FUZZ_BUILD_DIR:-$here/build-fuzz}"
fi

if [[ "$fuzz_seconds" != 0 ]]; then
  stage "fuzz targets, ${fuzz_seconds} s each"
  QUENVALE_FUZZ_BUILD_DIR="$fuzz_build" bash "$here/scripts/fuzz.sh"
else
  skipped "fuzz targets: QUENVALE_FUZZ_SECONDS=0"
fi
stage "done"

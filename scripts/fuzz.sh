#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ (or $QUENVALE_FUZZ_BUILD_DIR; a folder
# already configured with -DQUENVALE_FUZZ=ON, such as the test command's build-sanitize/, is built
# as it is configured) and runs each for QUENVALE_FUZZ_SECONDS seconds (default 30), starting from
# its checked-in corpus in tests/fuzz/corpus/NAME. Fails when a target crashes; the crashing input
# is kept in the build folder and named in the output. With QUENVALE_FUZZ_GROW=1 the inputs that
# found new paths are merged into the checked-in corpora afterwards. Extra arguments name the
# targets to run (json_records, command_args, image, zip_reader, backup_records; default all).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUENVALE_FUZZ_BUILD_DIR:-$here/build-fuzz}"
seconds="${QUENVALE_FUZZ_SECONDS:-30}"
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(json_records command_args image zip_reader backup_records)

if ! grep -qx 'QUENVALE_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUENVALE_FUZZ=ON -DQUENVALE_TESTS=OFF -DQUENVALE_DESKTOP=OFF >/dev/null
fi
cmake --build "$build" --parallel "${QUENVALE_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

status=0
for name in "${targets[@]}"; do
  seeds="$here/tests/fuzz/corpus/$name"
  found="$build/corpus-$name"
  artifacts="$build/artifacts-$name/"
  mkdir -p "$found" "$artifacts"
  echo "fuzz $name: ${seconds}s from $(find "$seeds" -type f | wc -l) seeds"
  # New inputs go to the first folder; the checked-in seeds are only read.
  if ! "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts" "$found" "$seeds" \
      >"$build/fuzz-$name.log" 2>&1; then
    echo "fuzz $name: FAILED (inputs in $artifacts); the end of its log:"
    tail -n 40 "$build/fuzz-$name.log"
    status=1
    continue
  fi
  grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$build/fuzz-$name.log" | sed "s/^/fuzz $name: /"
  if [[ "${QUENVALE_FUZZ_GROW:-0}" == 1 ]]; then
    "$build/tests/fuzz/fuzz_$name" -merge=1 "$seeds" "$found" >/dev/null 2>&1
    echo "fuzz $name: corpus now $(find "$seeds" -type f | wc -l) inputs"
  fi
done
exit "$status"

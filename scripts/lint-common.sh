# Shared by scripts/lint.sh and scripts/format.sh: which files are the project's own, and how
# clang-tidy runs over them. Sourced, not run.
here="${here:?}"
build="${QUENVALE_BUILD_DIR:-$here/build}"
jobs="${QUENVALE_JOBS:-$(nproc)}"

# The C++ sources under version control, NUL-separated.
cpp_sources() {
  git -C "$here" ls-files -z -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' \
    'bench/*.cpp' 'bench/*.hpp' | sed -z "s|^|$here/|"
}

# The translation units of the build that are the project's own sources (not the generated ones
# in the build folder), NUL-separated.
tidy_units() {
  if [[ ! -f "$build/compile_commands.json" ]]; then
    echo "lint: no $build/compile_commands.json; configure a build first (scripts/build.sh)" >&2
    return 1
  fi
  sed -n 's/^  "file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
    grep -E "^$here/(src|tests|bench)/" | sort -u | tr '\n' '\0'
}

# clang 14 over GCC 12's standard library: the same stand-in for std::source_location as the
# fuzz build, and GCC's own folder last for the headers only it has. GCC-only warning flags of
# the build are unknown to clang.
tidy_args=(
  --quiet -p "$build"
  --extra-arg=-Wno-unknown-warning-option
  --extra-arg=-include --extra-arg="$here/tests/fuzz/clang_compat.hpp"
  --extra-arg=-idirafter --extra-arg="$(gcc -print-file-name=include)"
)

# One clang-tidy per unit, `jobs` at a time; each unit's messages are printed together.
run_tidy() {
  local list
  list="$(mktemp)"
  tidy_units >"$list"
  export -f tidy_one
  xargs -0 -P "$jobs" -n 1 bash -c 'tidy_one "$@"' _ "${tidy_args[@]}" <"$list" || {
    rm -f "$list"
    echo "lint: clang-tidy found the faults above" >&2
    return 1
  }
  rm -f "$list"
}

tidy_one() {
  local out status=0
  out="$(clang-tidy "$@" 2>&1)" || status=$?
  # clang-tidy reports how many warnings it hid in system headers even when nothing is wrong.
  out="$(grep -vE '^[0-9]+ warnings? (generated|treated as errors)\.$|^Suppressed [0-9]+ warnings|^Use -header-filter=' <<<"$out" || true)"
  [[ -z "$out" ]] || printf '%s\n' "$out"
  return "$status"
}

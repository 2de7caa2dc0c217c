# Shared by scripts/lint.sh and scripts/format.sh: which files are the project's own, and how
# clang-tidy runs over them. Sourced, not run.
here="${here:?}"
build="${QUENVALE_BUILD_DIR:-$here/build}"
jobs="${QUENVALE_JOBS:-$(nproc)}"

# A unity build's compile commands name its batch files; the tidy stages read a copy that names
# each source of a batch, with the batch's command.
tidy_db="$build"
if [[ -f "$build/compile_commands.json" ]] && grep -q '/Unity/unity_[0-9]*_cxx\.cxx"' "$build/compile_commands.json"; then
  tidy_db="$build/per-source"
  python3 "$here/scripts/per-source-compile-db.py" "$build/compile_commands.json" "$tidy_db/compile_commands.json"
fi

# The C++ sources under version control, NUL-separated. tests/lint holds fixtures that are wrong
# on purpose; its own test runs the tools over them.
cpp_sources() {
  git -C "$here" ls-files -z -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' \
    'bench/*.cpp' 'bench/*.hpp' ':(exclude)tests/lint/*' | sed -z "s|^|$here/|"
}

# How each check is run, shared with the test that runs them over the fixtures in tests/lint.
clang_format_check=(--dry-run --Werror)
prettier_check=(--check --log-level warn --config "$here/frontend/prettier.config.js")
eslint_check=(--max-warnings 0)

# The translation units of the build that are the project's own sources (not the generated ones
# in the build folder), NUL-separated.
tidy_units() {
  if [[ ! -f "$build/compile_commands.json" ]]; then
    echo "lint: no $build/compile_commands.json; configure a build first (scripts/build.sh)" >&2
    return 1
  fi
  sed -n 's/^  "file": "\(.*\)",\{0,1\}$/\1/p' "$tidy_db/compile_commands.json" |
    grep -E "^$here/(src|tests|bench)/" | sort -u | tr '\n' '\0'
}

# The units touched since the branch left QUENVALE_LINT_BASE (main), committed or not: each changed
# source, and for each changed header its own source or else the first unit that includes it (the
# header's findings are reported through any unit that reads it). NUL-separated.
changed_tidy_units() {
  local fork units file unit
  fork="$(lint_fork_point)" || return 0
  units="$(tidy_units | tr '\0' '\n')"
  {
    git -C "$here" diff --name-only "$fork" -- 'src/*' 'tests/*' 'bench/*'
    git -C "$here" ls-files --others --exclude-standard -- 'src/*' 'tests/*' 'bench/*'
  } | sort -u | while read -r file; do
    [[ -f "$here/$file" && "$file" != tests/lint/* ]] || continue
    case "$file" in
      *.cpp) unit="$here/$file" ;;
      *.hpp)
        unit="$here/${file%.hpp}.cpp"
        if ! grep -qxF "$unit" <<<"$units"; then
          # Included by its own name from its folder, or by its path below src/ (tests/, bench/).
          unit="$(first_includer "$(grep -F "$here/$(dirname "$file")/" <<<"$units")" "$(basename "$file")")"
          [[ -n "$unit" ]] || unit="$(first_includer "$units" "${file#*/}")"
        fi
        ;;
      *) continue ;;
    esac
    if [[ -n "$unit" ]] && grep -qxF "$unit" <<<"$units"; then printf '%s\0' "$unit"; fi
  done | sort -zu
}

# Where the branch left QUENVALE_LINT_BASE, else main, else the clone's origin/main. Without any,
# says so on standard error and fails.
lint_fork_point() {
  local base
  for base in ${QUENVALE_LINT_BASE:-main origin/main}; do
    if git -C "$here" rev-parse --verify -q "$base^{commit}" >/dev/null; then
      git -C "$here" merge-base "$base" HEAD
      return
    fi
  done
  echo "lint: no ${QUENVALE_LINT_BASE:-main or origin/main} to compare with; no unit counts as changed" >&2
  return 1
}

# The changed units and every QUENVALE_TIDY_SHARE-th of the others, starting at an offset taken
# from the commit, so that successive commits check different shares. NUL-separated.
bounded_tidy_units() {
  local share="${QUENVALE_TIDY_SHARE:-8}" changed offset all
  changed="$(changed_tidy_units | tr '\0' '\n')"
  all="$(tidy_units | tr '\0' '\n')"
  offset=$((16#$(git -C "$here" rev-parse --short=6 HEAD) % share))
  echo "lint: clang-tidy over the $(grep -c . <<<"$changed" || true) changed units and share $((offset + 1)) of $share" \
    "of the other $(grep -cvxF -f <(printf '%s\n' "$changed") <<<"$all" || true) (QUENVALE_TIDY=full checks every unit)" >&2
  {
    printf '%s\n' "$changed"
    grep -vxF -f <(printf '%s\n' "$changed") <<<"$all" | awk -v share="$share" -v offset="$offset" 'NR % share == offset'
  } | grep . | sort -u | tr '\n' '\0'
}

# clang 14 over GCC 12's standard library: the same stand-in for std::source_location as the
# fuzz build, and GCC's own folder last for the headers only it has. GCC-only warning flags of
# the build are unknown to clang; so is the command marker, which the build silences for clang too.
tidy_args=(
  --quiet -p "$tidy_db"
  --extra-arg=-Wno-unknown-warning-option
  --extra-arg=-Wno-unknown-attributes
  --extra-arg=-include --extra-arg="$here/tests/fuzz/clang_compat.hpp"
  --extra-arg=-idirafter --extra-arg="$(gcc -print-file-name=include)"
)

# The first of the units (one a line) that includes "$2".
first_includer() {
  [[ -n "$1" ]] || return 0
  tr '\n' '\0' <<<"$1" | xargs -0 grep -lF "#include \"$2\"" | head -n 1 || true
}

# One clang-tidy per unit of the NUL-separated list on standard input, `jobs` at a time; each
# unit's messages are printed together.
run_tidy() {
  export -f tidy_one
  xargs -0 -r -P "$jobs" -n 1 bash -c 'tidy_one "$@"' _ "${tidy_args[@]}" || {
    echo "lint: clang-tidy found the faults above" >&2
    return 1
  }
}

tidy_one() {
  local out status=0
  out="$(clang-tidy "$@" 2>&1)" || status=$?
  # clang-tidy reports how many warnings it hid in system headers even when nothing is wrong.
  out="$(grep -vE '^[0-9]+ warnings? (generated|treated as errors)\.$|^Suppressed [0-9]+ warnings|^Use -header-filter=' <<<"$out" || true)"
  [[ -z "$out" ]] || printf '%s\n' "$out"
  return "$status"
}

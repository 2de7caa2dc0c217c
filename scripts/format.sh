#!/usr/bin/env bash
# Formats the sources in place (clang-format for the C++ sources, prettier for the front end) and
# applies ESLint's own fixes; what is left is reported as scripts/lint.sh reports it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lint-common.sh
source "$here/scripts/lint-common.sh"

cpp_sources | xargs -0 clang-format -i
(cd "$here/frontend" && npx --no-install prettier --write --log-level warn . && npx --no-install eslint --fix .)

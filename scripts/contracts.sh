#!/usr/bin/env bash
# Writes the front end's generated contracts from a built quenvale-contracts: the shared type
# declarations (frontend/src/contracts.ts), the command table read from the command handlers
# (frontend/src/bridge/commands.generated.ts) and the limits the page shares with the native side
# (frontend/src/bridge/limits.generated.ts) and the kinds a failed command's answer carries
# (frontend/src/bridge/failureKinds.generated.ts). The test suites fail while any differs from the
# tool's output, so run this after changing a record, a command's signature, its answer or a limit.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUENVALE_BUILD_DIR:-$here/build}"
tool="$build/src/quenvale-contracts"
[[ -x "$tool" ]] || cmake --build "$build" --target quenvale-contracts

# The handler sources in a fixed order; the test reads the same list (tests/bin/page_commands_test.cpp).
mapfile -t sources < <(cd "$here" && printf '%s\n' src/command_handlers/*.cpp src/feedback/feedback.cpp | LC_ALL=C sort)
(cd "$here" && "$tool" export-types >frontend/src/contracts.ts)
(cd "$here" && "$tool" export-command-table "${sources[@]}" >frontend/src/bridge/commands.generated.ts)
(cd "$here" && "$tool" export-page-limits >frontend/src/bridge/limits.generated.ts)
(cd "$here" && "$tool" export-failure-kinds >frontend/src/bridge/failureKinds.generated.ts)

/*
 * Builds a TypeScript union type by walking the native list of error kinds, so a kind in that list
 * appears without an edit here.
 */
#include "failure_kinds.hpp"

#include "support/json.hpp"
#include "support/result.hpp"

namespace quenvale::contracts {

std::string render_failure_kinds() {
  std::string out =
      "// Written by `quenvale-contracts export-failure-kinds` from the native error kinds\n"
      "// (scripts/contracts.sh); a test fails while it differs from the tool's output.\n"
      "\n"
      "// The kind of a failed command's cause, which the host sends beside its text.\n"
      "export type FailureKind =";
  // Each kind brings its own line break and bar before it, so nothing needs trimming at the end.
  for (const auto kind : support::kErrorKinds) {
    out += "\n  | ";
    support::json::append_quoted(out, support::error_kind_name(kind));
  }
  out += ";";
  return out;
}

}  // namespace quenvale::contracts

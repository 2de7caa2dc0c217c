#pragma once
// The kinds a failed command's answer carries beside its text, written as the
// page's TypeScript type from the native list.

#include <string>

namespace quenvale::contracts {

// The whole module text, without a final line feed.
std::string render_failure_kinds();

}  // namespace quenvale::contracts
